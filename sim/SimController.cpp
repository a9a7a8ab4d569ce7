#include "sim/SimController.h"

#include "link/Reports.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace halvo::sim {

// ---------------------------------------------------------------------------
// SimHidDevice

SimHidDevice::SimHidDevice(std::shared_ptr<SimAmplifier> amp)
    : HidDevice({amp->manufacturer(), amp->product(), amp->usbSerial(), "simulated", amp->options().port}), amp_(std::move(amp))
{
}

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
    if (amp_->unplugged())
        return OpenFailure{"cannot open the simulated amplifier: it is off the bus", false};
    return std::nullopt;
}

int SimHidDevice::getFeatureReport(std::span<uint8_t> report, std::string& error)
{
    if (offBus(error))
        return -1;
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
    return int(amp_->hostReadInput(buffer));
}

void SimHidDevice::discardInput()
{
    amp_->hostFlushInput();
}

// ---------------------------------------------------------------------------
// SimController

SimController::SimController(std::vector<SimOptions> amplifiers, Scheduler& scheduler, SimAmplifier::Clock clock)
    : scheduler_(scheduler)
    , self_(std::make_shared<SimController*>(this))
{
    if (amplifiers.empty())
        throw std::invalid_argument("a simulated bus needs at least one amplifier");
    std::weak_ptr<SimController*> self = self_;
    for (SimOptions& options : amplifiers) {
        const int k = int(slots_.size()) + 1;
        auto amp = std::make_shared<SimAmplifier>(std::move(options), clock);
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

SimController::Slot& SimController::slot(int k)
{
    if (k < 1 || k > int(slots_.size()))
        throw std::out_of_range("no simulated amplifier " + std::to_string(k));
    return slots_[size_t(k - 1)];
}

const SimController::Slot& SimController::slot(int k) const
{
    return const_cast<SimController*>(this)->slot(k);
}

void SimController::setEvents(Events events) { events_ = std::move(events); }

void SimController::start()
{
    // In port order, as a bus scan finds them; absent ones wait for plug().
    for (int k = 1; k <= amplifierCount(); ++k) {
        Slot& s = slot(k);
        if (s.amp->unplugged())
            continue;
        if (!s.present) {
            s.present = std::make_shared<SimHidDevice>(s.amp);
            arrived_.push_back(k);
        }
        postArrival(k);
    }
}

HidDevicePtr SimController::checkOut(const std::function<bool(const HidDevice&)>& accept)
{
    for (int k : arrived_) {
        Slot& s = slot(k);
        if (s.present && !s.checkedOut && accept(*s.present)) {
            s.checkedOut = true;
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
    for (Slot& s : slots_)
        if (device == s.present)
            s.checkedOut = false;
    device = nullptr;
}

void SimController::unplug(int k) { slot(k).amp->leaveBus(); }

void SimController::plug(int k)
{
    Slot& s = slot(k);
    if (!s.amp->unplugged())
        return;
    s.amp->replug();
    arrive(k);
}

void SimController::arrive(int k)
{
    // A new attachment is a new device object, as with real hot-plug.
    Slot& s = slot(k);
    s.present = std::make_shared<SimHidDevice>(s.amp);
    s.checkedOut = false;
    arrived_.push_back(k);
    postArrival(k);
}

void SimController::postArrival(int k)
{
    std::weak_ptr<SimController*> self = self_;
    HidDevicePtr device = slot(k).present;
    scheduler_.post(0, [self, device] {
        auto c = self.lock();
        if (c && (*c)->events_.arrival)
            (*c)->events_.arrival(device);
    });
}

void SimController::removed(int k, bool restart)
{
    std::weak_ptr<SimController*> self = self_;
    Slot& s = slot(k);
    if (s.present) {
        // The old object stays with whoever holds it, failing every call.
        s.present->markGone();
        HidDevicePtr device = s.present;
        s.present.reset();
        s.checkedOut = false;
        std::erase(arrived_, k);
        scheduler_.post(0, [self, device] {
            auto c = self.lock();
            if (c && (*c)->events_.removal)
                (*c)->events_.removal(device);
        });
    }
    if (restart) {
        scheduler_.post(s.amp->options().restartDelayMs, [self, k] {
            auto c = self.lock();
            // Plugged back by hand in the meantime: it is already there.
            if (!c || !(*c)->slot(k).amp->unplugged())
                return;
            (*c)->slot(k).amp->replug();
            (*c)->arrive(k);
        });
    }
}

} // namespace halvo::sim
