/*
 * Turns a schedule of bus events into device objects that come and go for the host code. Events
 * are appended to a journal, shared through the bus when there is one, and follow() recomputes the
 * view from it, then drops or creates devices until the slots match. Two things drive follow()
 * after start(): a wake-up posted for the next scheduled change, and a periodic look at the shared
 * journal. Arrival and removal events are posted to the scheduler, so host callbacks don't run
 * inside the call that caused them. Nothing is shown before start(), though events are already
 * journaled.
 */
#include "sim/SimController.h"

#include "link/Reports.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

namespace halvo::sim {

// ---------------------------------------------------------------------------
// SimHidDevice

SimHidDevice::SimHidDevice(std::shared_ptr<SimAmplifier> amp)
    : HidDevice({amp->manufacturer(), amp->product(), amp->usbSerial(), "simulated", amp->options().port}), amp_(std::move(amp))
{
}

// Tests the amplifier, which successive device objects share. After a replug this is false again
// even for an old object, so drop() must also mark that object gone. `error` is written only when
// the result is true.
bool SimHidDevice::offBus(std::string& error) const
{
    if (!amp_->unplugged())
        return false;
    error = "the amplifier is off the bus";
    return true;
}

int SimHidDevice::Moved(bool taken, size_t bytes, const char* refusal, std::string& error) const
{
    if (!taken) {
        error = refusal;
        return -1;
    }
    return int(bytes);
}

std::optional<HidDevice::OpenFailure> SimHidDevice::openHandle()
{
    // Opening needs nothing but an amplifier on the bus; an empty result means success.
    if (amp_->unplugged())
        return OpenFailure{"cannot open the simulated amplifier: it is off the bus", false};
    return std::nullopt;
}

int SimHidDevice::getFeatureReport(std::span<uint8_t> report, std::string& error)
{
    if (offBus(error))
        return -1;
    // A buffer longer than a control report still counts as kControlReportSize bytes, not as its
    // own length.
    return Moved(amp_->hostGetFeature(report), std::min(report.size(), kControlReportSize),
                 "the amplifier stalled the request", error);
}

int SimHidDevice::sendFeatureReport(std::span<const uint8_t> report, std::string& error)
{
    if (offBus(error))
        return -1;
    return Moved(amp_->hostSetFeature(report), report.size(), "the amplifier stalled the request", error);
}

int SimHidDevice::writeReport(std::span<const uint8_t> report, std::string& error)
{
    if (offBus(error))
        return -1;
    return Moved(amp_->hostWriteOutput(report), report.size(), "the amplifier took no report", error);
}

int SimHidDevice::readReport(std::span<uint8_t> buffer, int, std::string& error)
{
    if (offBus(error))
        return -1;
    // The timeout is not used: the call hands back what hostReadInput() gives without waiting for
    // input.
    return int(amp_->hostReadInput(buffer));
}

void SimHidDevice::discardInput()
{
    amp_->hostFlushInput();
}

// ---------------------------------------------------------------------------
// SimController

SimController::SimController(std::vector<SimOptions> amplifiers, Scheduler& scheduler, SimAmplifier::Clock clock,
                             std::unique_ptr<SimBus> bus)
    : set_(std::move(amplifiers))
    , scheduler_(scheduler)
    , clock_(clock ? std::move(clock) : SimAmplifier::Clock([] { return std::chrono::steady_clock::now(); }))
    , bus_(std::move(bus))
    , origin_(bus_ ? bus_->origin() : clock_())
    , holder_(SimBus::NewHolderName())
    , self_(std::make_shared<SimController*>(this))
{
    if (set_.empty())
        throw std::invalid_argument("a simulated bus needs at least one amplifier");
    // Devices held by the host can keep an amplifier alive after the controller. The callback
    // therefore locks a weak reference and does nothing when that fails; a strong one would keep
    // only the pointer alive, not the controller it points to.
    std::weak_ptr<SimController*> self = self_;
    for (const SimOptions& options : set_) {
        const int k = int(slots_.size()) + 1;
        auto amp = std::make_shared<SimAmplifier>(options, clock_);
        amp->onRemoved = [self, k](bool restart) {
            if (auto c = self.lock())
                (*c)->removed(k, restart);
        };
        slots_.push_back({std::move(amp), nullptr, false});
    }
}

SimController::SimController(SimOptions options, Scheduler& scheduler, SimAmplifier::Clock clock)
    : SimController(std::vector<SimOptions>{std::move(options)}, scheduler, std::move(clock))
{
}

SimController::~SimController()
{
    // Only other processes would hear of it.
    if (tookAny_ && bus_)
        bus_->append(BusEvent{nowMs(), holder_, BusEvent::Kind::Ended, 0}.text());
}

SimController::Slot& SimController::slot(int k)
{
    if (k < 1 || k > int(slots_.size()))
        throw std::out_of_range("no simulated amplifier " + std::to_string(k));
    return slots_[size_t(k - 1)];
}

const SimController::Slot& SimController::slot(int k) const
{
    // The other overload only checks the range and looks up, so casting const away changes no
    // state.
    return const_cast<SimController*>(this)->slot(k);
}

void SimController::setEvents(Events events) { events_ = std::move(events); }

void SimController::start()
{
    // Only the first call may begin look(), which reposts itself: a second call would leave two
    // polling loops running. Reading the backlog beforehand normally leaves look() nothing new, so
    // the first arrivals come from follow(true) below.
    const bool first = !started_;
    started_ = true;
    if (bus_ && first) {
        readJournal();
        look();
    }
    // Every amplifier there, the ones announced before too, in port order as a
    // bus scan finds them.
    follow(true);
}

int64_t SimController::nowMs() const
{
    // Counted from the bus's own start, so times written by different processes compare. Flooring
    // keeps a moment before the origin negative: -0.5 ms becomes -1, where truncation would give
    // 0.
    return std::chrono::floor<std::chrono::milliseconds>(clock_() - origin_).count();
}

// Changes the journal only; view_ and the devices stay as they are until the next follow().
// Without a bus, or when the append fails, the event is kept in this process alone, so its own
// schedule still goes on.
void SimController::record(BusEvent::Kind kind, int k, const std::string& holder)
{
    const BusEvent event{nowMs(), holder, kind, k};
    // Written to the shared journal, it comes back with everybody's lines in
    // the order every process reads them.
    if (bus_ && bus_->append(event.text())) {
        readJournal();
        return;
    }
    journal_.push_back(event);
}

bool SimController::readJournal()
{
    bool any = false;
    for (const std::string& line : bus_->readNew()) {
        // A line that does not parse is skipped and does not count as news.
        if (auto event = BusEvent::Parse(line)) {
            journal_.push_back(std::move(*event));
            any = true;
        }
    }
    return any;
}

void SimController::follow(bool announceShown)
{
    // The second test stops re-entry: leaveBus() below calls back into removed(), which must
    // neither journal a departure the schedule already knows nor drop the slot itself.
    if (!started_ || following_)
        return;
    following_ = true;
    const int64_t now = nowMs();
    view_ = ViewBus(set_, journal_, now);
    for (int k = 1; k <= amplifierCount(); ++k) {
        Slot& s = slot(k);
        const Presence& p = view_.amps[size_t(k - 1)];
        // The attachment number catches a departure and return that fell between two passes. With
        // attachment 1 shown and 2 now present, the old device is dropped here and a new one
        // arrives below, in the same pass.
        if (s.present && (!p.present || p.attachment != s.attachment)) {
            // Gone for the bus: gone from this process's copy too.
            s.amp->leaveBus();
            drop(k);
        }
        if (p.present && !s.present) {
            if (s.amp->unplugged())
                s.amp->replug();
            s.attachment = p.attachment;
            arrive(k);
        } else if (s.present && announceShown) {
            announce(k);
        }
    }
    following_ = false;
    if (view_.nextChangeMs)
        wake(*view_.nextChangeMs, now);
}

void SimController::wake(int64_t atMs, int64_t nowMs)
{
    // One pending wake-up at or before this time is enough, since its follow() asks for the next
    // change. With 500 pending, a request for 800 is ignored, while one for 200 is posted and
    // becomes the one remembered.
    if (wakeAt_ && *wakeAt_ <= atMs)
        return;
    wakeAt_ = atMs;
    std::weak_ptr<SimController*> self = self_;
    scheduler_.post(int(std::max<int64_t>(atMs - nowMs, 0)), [self, atMs] {
        auto c = self.lock();
        if (!c)
            return;
        SimController& me = **c;
        // Cleared before any re-arming, or wake() would take this spent timer for a pending one
        // and post nothing. A timer overtaken by an earlier request finds another value here and
        // leaves it alone.
        if (me.wakeAt_ == atMs)
            me.wakeAt_.reset();
        // A coarse timer may fire a little early: the change waits for its time.
        if (const int64_t now = me.nowMs(); now < atMs) {
            me.wake(atMs, now);
            return;
        }
        me.follow();
    });
}

void SimController::look()
{
    if (readJournal())
        follow();
    if (endStoppedHolders())
        follow();
    std::weak_ptr<SimController*> self = self_;
    scheduler_.post(kLookMs, [self] {
        if (auto c = self.lock())
            (*c)->look();
    });
}

bool SimController::endStoppedHolders()
{
    // A program that died without a word still holds what it took; the first
    // process to notice says it ended. Only an operator waiting for the job
    // needs to know.
    std::set<std::string> stopped;
    // Works on the view of the last follow(). The set gives a program holding several amplifiers a
    // single Ended line, written with amplifier number 0.
    for (size_t i = 0; i < view_.amps.size(); ++i) {
        if (set_[i].unplugAfterMs == SimOptions::kNever)
            continue;
        for (const std::string& holder : view_.amps[i].holders)
            if (!SimBus::HolderMayBeRunning(holder))
                stopped.insert(holder);
    }
    for (const std::string& holder : stopped)
        record(BusEvent::Kind::Ended, 0, holder);
    return !stopped.empty();
}

HidDevicePtr SimController::checkOut(const std::function<bool(const HidDevice&)>& accept)
{
    // Offers devices in arrival order, and the first one free and accepted wins. record() does not
    // call follow(), so arrived_ is not changed under this loop.
    for (int k : arrived_) {
        Slot& s = slot(k);
        if (s.present && !s.checkedOut && accept(*s.present)) {
            s.checkedOut = true;
            // Once per plug-in: the operator waits until this program has ended.
            const int plugIn = view_.amps[size_t(k - 1)].plugIn;
            // Checking the same device in and out again within one plug-in writes no second line.
            // tookAny_ makes the destructor announce the end of this holder.
            if (s.takenPlugIn != plugIn) {
                s.takenPlugIn = plugIn;
                tookAny_ = true;
                record(BusEvent::Kind::Taken, k, holder_);
            }
            return s.present;
        }
    }
    return nullptr;
}

std::vector<HidDevicePtr> SimController::devices() const
{
    std::vector<HidDevicePtr> out;
    for (int k : arrived_)
        out.push_back(slot(k).present);
    return out;
}

void SimController::checkIn(HidDevicePtr& device)
{
    if (!device)
        return;
    device->close();
    // A device dropped meanwhile matches no slot, so it is closed without freeing the newer device
    // that took its place.
    for (Slot& s : slots_)
        if (device == s.present)
            s.checkedOut = false;
    device = nullptr;
}

void SimController::unplug(int k) { slot(k).amp->leaveBus(); }

void SimController::plug(int k)
{
    if (!slot(k).amp->unplugged())
        return;
    // The amplifier itself is replugged by follow() once the schedule shows it present. Before
    // start() only the journal line is made, and start() acts on it.
    record(BusEvent::Kind::Plugged, k, holder_);
    follow();
}

void SimController::arrive(int k)
{
    // A new attachment is a new device object, as with real hot-plug.
    Slot& s = slot(k);
    s.present = std::make_shared<SimHidDevice>(s.amp);
    s.checkedOut = false;
    arrived_.push_back(k);
    announce(k);
}

void SimController::announce(int k)
{
    std::weak_ptr<SimController*> self = self_;
    // The device is captured now, so the event names this object even if the slot has changed by
    // the time it runs. The handler is looked up only then.
    HidDevicePtr device = slot(k).present;
    scheduler_.post(0, [self, device] {
        auto c = self.lock();
        if (c && (*c)->events_.arrival)
            (*c)->events_.arrival(device);
    });
}

void SimController::removed(int k, bool restart)
{
    // Taken off by follow(): the bus knows already.
    if (following_)
        return;
    record(restart ? BusEvent::Kind::Restart : BusEvent::Kind::Left, k, holder_);
    // Gone at once; what follows (a return, a re-plug) comes through the
    // scheduler, never from inside the amplifier's own call.
    drop(k);
    // Asking for a wake-up at the current time posts follow() with no delay, unless one already
    // due is pending.
    const int64_t now = nowMs();
    wake(now, now);
}

void SimController::drop(int k)
{
    Slot& s = slot(k);
    if (!s.present)
        return;
    // The old object stays with whoever holds it, failing every call.
    s.present->markGone();
    // This copy keeps the object alive until the removal event has run, even if nobody else holds
    // it.
    HidDevicePtr device = s.present;
    s.present.reset();
    s.checkedOut = false;
    std::erase(arrived_, k);
    std::weak_ptr<SimController*> self = self_;
    scheduler_.post(0, [self, device] {
        auto c = self.lock();
        if (c && (*c)->events_.removal)
            (*c)->events_.removal(device);
    });
}

} // namespace halvo::sim
