#pragma once
// The simulated amplifiers as the program sees them: a HidDevice adapter over the
// device side, and a controller that announces each when it is plugged in,
// removes it when it restarts or is unplugged, and announces it again after the
// restart delay. Each amplifier of the set lives on its own: one restarting
// leaves the others, their device objects and whoever holds them alone.
//
// When each amplifier is on the bus follows from its knobs and a journal of what
// happened to it (SimSchedule.h). Given a SimBus, the journal is shared with the
// other processes of the run, and the controller follows it on its scheduler: a
// restart in a worker is a removal and an arrival in the supervisor too.

#include "link/HidDevice.h"
#include "sim/SimAmplifier.h"
#include "sim/SimBus.h"
#include "sim/SimSchedule.h"

#include <memory>
#include <optional>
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
    // `clock` paces the amplifiers' answers (latency knob) and tells the bus's
    // time; the steady clock when empty. One amplifier per entry, amplifier K at
    // [K-1] on the port its options name, as SimOptions::ParseSet gives them; an
    // empty set is refused (invalid_argument). Without a bus the journal stays in
    // this object and the bus starts now.
    SimController(std::vector<SimOptions> amplifiers, Scheduler& scheduler, SimAmplifier::Clock clock = {},
                  std::unique_ptr<SimBus> bus = nullptr);
    // A single amplifier.
    SimController(SimOptions options, Scheduler& scheduler, SimAmplifier::Clock clock = {});
    // What this program took it holds no longer: the bus's operator may come
    // for it.
    ~SimController() override;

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

    // How often a controller on a shared bus looks for what other processes wrote.
    static constexpr int kLookMs = 200;

private:
    struct Slot {
        std::shared_ptr<SimAmplifier> amp;
        std::shared_ptr<SimHidDevice> present;   // null while off the bus
        bool checkedOut = false;
        int attachment = 0;    // the arrival on the bus that `present` stands for
        int takenPlugIn = 0;   // the last plug-in this program said it took
    };
    std::vector<SimOptions> set_;
    std::vector<Slot> slots_;
    // Amplifier numbers of the present devices, in the order they arrived.
    std::vector<int> arrived_;
    Scheduler& scheduler_;
    SimAmplifier::Clock clock_;
    std::unique_ptr<SimBus> bus_;
    SimBus::TimePoint origin_;
    std::string holder_;                  // this program's name in the journal
    std::vector<BusEvent> journal_;
    BusView view_;                        // what the bus showed at the last follow()
    std::optional<int64_t> wakeAt_;       // the next follow() posted for the schedule
    bool started_ = false;
    bool following_ = false;
    bool tookAny_ = false;
    Events events_;
    // Posted work holds only a weak reference, so it does nothing once the
    // controller is gone.
    std::shared_ptr<SimController*> self_;

    Slot& slot(int k);
    const Slot& slot(int k) const;
    int64_t nowMs() const;
    void record(BusEvent::Kind kind, int k, const std::string& holder);
    bool readJournal();
    // Brings the devices shown in line with what the bus shows now; with
    // `announceShown`, those shown already are announced again.
    void follow(bool announceShown = false);
    void wake(int64_t atMs, int64_t nowMs);
    void look();
    bool endStoppedHolders();
    void removed(int k, bool restart);
    void drop(int k);
    void arrive(int k);
    void announce(int k);
};

} // namespace halvo::sim
