#pragma once
// The simulated amplifier as the program sees it: a HidDevice adapter over the
// device side, and a controller that announces it at start, removes it when it
// restarts or is unplugged, and announces it again after the restart delay.

#include "link/HidDevice.h"
#include "sim/SimAmplifier.h"

#include <memory>

namespace halvo::sim {

class SimHidDevice : public HidDevice {
public:
    explicit SimHidDevice(std::shared_ptr<SimAmplifier> amp);

private:
    // A real handle talks only while its device is still on the bus; once the
    // amplifier has left, this object stays gone and a new one is announced on
    // its return.
    std::optional<OpenFailure> openHandle() override;
    void closeHandle() override {}
    int getFeatureReport(std::span<uint8_t> report, std::string& error) override;
    int sendFeatureReport(std::span<const uint8_t> report, std::string& error) override;
    int writeReport(std::span<const uint8_t> report, std::string& error) override;
    int readReport(std::span<uint8_t> buffer, int timeoutMs, std::string& error) override;
    void discardInput() override;

    bool offBus(std::string& error) const;
    // The byte count of a transfer the amplifier took, or -1 with `refusal`.
    int Moved(bool taken, size_t bytes, const char* refusal, std::string& error) const;

    std::shared_ptr<SimAmplifier> amp_;
};

class SimController : public HidController {
public:
    // `clock` paces the amplifier's answers (latency knob); the steady clock when empty.
    SimController(SimOptions options, Scheduler& scheduler, SimAmplifier::Clock clock = {});

    void setEvents(Events events) override;
    void start() override;
    HidDevicePtr checkOut(const std::function<bool(const HidDevice&)>& accept) override;
    void checkIn(HidDevicePtr& device) override;
    std::vector<HidDevicePtr> devices() const override;

    const std::shared_ptr<SimAmplifier>& amplifier() const { return amp_; }
    // Test hooks: take the amplifier off the bus, or put it back, now.
    void unplug();
    void plug();

private:
    std::shared_ptr<SimAmplifier> amp_;
    Scheduler& scheduler_;
    Events events_;
    std::shared_ptr<SimHidDevice> present_;   // null while off the bus
    bool checkedOut_ = false;
    // Posted work holds only a weak reference, so it does nothing once the
    // controller is gone.
    std::shared_ptr<SimController*> self_;

    void removed(bool restart);
    void arrive();
    void postArrival();
};

} // namespace halvo::sim
