#include "sim/SimController.h"

#include "link/Reports.h"

#include <algorithm>

namespace halvo::sim {

// ---------------------------------------------------------------------------
// SimHidDevice

SimHidDevice::SimHidDevice(std::shared_ptr<SimAmplifier> amp)
    : HidDevice({amp->manufacturer(), amp->product(), amp->usbSerial(), "simulated", "sim-1"}), amp_(std::move(amp))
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

SimController::SimController(SimOptions options, Scheduler& scheduler, SimAmplifier::Clock clock)
    : amp_(std::make_shared<SimAmplifier>(std::move(options), std::move(clock)))
    , scheduler_(scheduler)
    , self_(std::make_shared<SimController*>(this))
{
    std::weak_ptr<SimController*> self = self_;
    amp_->onRemoved = [self](bool restart) {
        if (auto c = self.lock())
            (*c)->removed(restart);
    };
}

void SimController::setEvents(Events events) { events_ = std::move(events); }

void SimController::start()
{
    if (amp_->unplugged())
        return;   // absent: nothing to announce until plug()
    if (!present_)
        present_ = std::make_shared<SimHidDevice>(amp_);
    postArrival();
}

HidDevicePtr SimController::checkOut(const std::function<bool(const HidDevice&)>& accept)
{
    if (!present_ || checkedOut_ || !accept(*present_))
        return nullptr;
    checkedOut_ = true;
    return present_;
}

std::vector<HidDevicePtr> SimController::devices() const
{
    if (!present_)
        return {};
    return {present_};
}

void SimController::checkIn(HidDevicePtr& device)
{
    if (!device)
        return;
    device->close();
    if (device == present_)
        checkedOut_ = false;
    device = nullptr;
}

void SimController::unplug() { amp_->leaveBus(); }

void SimController::plug()
{
    if (!amp_->unplugged())
        return;
    amp_->replug();
    arrive();
}

void SimController::arrive()
{
    // A new attachment is a new device object, as with real hot-plug.
    present_ = std::make_shared<SimHidDevice>(amp_);
    checkedOut_ = false;
    postArrival();
}

void SimController::postArrival()
{
    std::weak_ptr<SimController*> self = self_;
    HidDevicePtr device = present_;
    scheduler_.post(0, [self, device] {
        auto c = self.lock();
        if (c && (*c)->events_.arrival)
            (*c)->events_.arrival(device);
    });
}

void SimController::removed(bool restart)
{
    std::weak_ptr<SimController*> self = self_;
    if (present_) {
        // The old object stays with whoever holds it, failing every call.
        present_->markGone();
        HidDevicePtr device = present_;
        present_.reset();
        checkedOut_ = false;
        scheduler_.post(0, [self, device] {
            auto c = self.lock();
            if (c && (*c)->events_.removal)
                (*c)->events_.removal(device);
        });
    }
    if (restart) {
        scheduler_.post(amp_->options().restartDelayMs, [self] {
            auto c = self.lock();
            // Plugged back by hand in the meantime: it is already there.
            if (!c || !(*c)->amp_->unplugged())
                return;
            (*c)->amp_->replug();
            (*c)->arrive();
        });
    }
}

} // namespace halvo::sim
