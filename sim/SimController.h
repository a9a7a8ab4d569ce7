#pragma once
// The simulated amplifiers as the program sees them: a HidDevice adapter over the
// device side, and a controller that announces each at start, removes it when it
// restarts or is unplugged, and announces it again after the restart delay. Each
// amplifier of the set lives on its own: one restarting leaves the others, their
// device objects and whoever holds them alone.

#include "link/HidDevice.h"
#include "sim/SimAmplifier.h"

#include <memory>
#include <vector>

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
    // `clock` paces the amplifiers' answers (latency knob); the steady clock when empty.
    // One amplifier per entry, amplifier K at [K-1] on the port its options name,
    // as SimOptions::ParseSet gives them; an empty set is refused (invalid_argument).
    SimController(std::vector<SimOptions> amplifiers, Scheduler& scheduler, SimAmplifier::Clock clock = {});
    // A single amplifier.
    SimController(SimOptions options, Scheduler& scheduler, SimAmplifier::Clock clock = {});

    void setEvents(Events events) override;
    void start() override;
    HidDevicePtr checkOut(const std::function<bool(const HidDevice&)>& accept) override;
    void checkIn(HidDevicePtr& device) override;
    std::vector<HidDevicePtr> devices() const override;

    int amplifierCount() const { return int(slots_.size()); }
    // Amplifier K (1-based; out_of_range otherwise); without K, amplifier 1.
    const std::shared_ptr<SimAmplifier>& amplifier(int k = 1) const { return slot(k).amp; }
    // Test hooks: take amplifier K off the bus, or put it back, now.
    void unplug(int k = 1);
    void plug(int k = 1);

private:
    struct Slot {
        std::shared_ptr<SimAmplifier> amp;
        std::shared_ptr<SimHidDevice> present;   // null while off the bus
        bool checkedOut = false;
    };
    std::vector<Slot> slots_;
    // Amplifier numbers of the present devices, in the order they arrived.
    std::vector<int> arrived_;
    Scheduler& scheduler_;
    Events events_;
    // Posted work holds only a weak reference, so it does nothing once the
    // controller is gone.
    std::shared_ptr<SimController*> self_;

    Slot& slot(int k);
    const Slot& slot(int k) const;
    void removed(int k, bool restart);
    void arrive(int k);
    void postArrival(int k);
};

} // namespace halvo::sim
