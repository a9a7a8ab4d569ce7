#include "sim/SimController.h"

namespace halvo::sim {

// ---------------------------------------------------------------------------
// SimHidDevice

SimHidDevice::SimHidDevice(std::shared_ptr<SimAmplifier> amp)
    : amp_(std::move(amp))
{
}

std::string SimHidDevice::manufacturer() const { return amp_->manufacturer(); }
std::string SimHidDevice::product() const { return amp_->product(); }
std::string SimHidDevice::serialNumber() const { return amp_->usbSerial(); }
std::string SimHidDevice::location() const { return "simulated"; }

bool SimHidDevice::open()
{
    if (!attached_ || amp_->unplugged())
        return false;
    open_ = true;
    return true;
}

void SimHidDevice::close() { open_ = false; }

bool SimHidDevice::isOpen() const { return open_; }

// A real handle talks only while it is open and its device is still on the bus.
bool SimHidDevice::usable() const { return open_ && attached_ && !amp_->unplugged(); }

bool SimHidDevice::getFeature(std::span<uint8_t> report)
{
    return usable() && amp_->hostGetFeature(report);
}

bool SimHidDevice::setFeature(std::span<const uint8_t> report)
{
    return usable() && amp_->hostSetFeature(report);
}

bool SimHidDevice::write(std::span<const uint8_t> report)
{
    return usable() && amp_->hostWriteOutput(report);
}

ReadResult SimHidDevice::read(std::span<uint8_t> buffer)
{
    if (!usable())
        return ReadResult::Failed;
    return amp_->hostReadInput(buffer) > 0 ? ReadResult::Report : ReadResult::NotYet;
}

void SimHidDevice::flushQueue()
{
    if (usable())
        amp_->hostFlushInput();
}

void SimHidDevice::detach() { attached_ = false; }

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

HidDevicePtr SimController::checkOutByProductName(const std::string& product)
{
    if (!present_ || checkedOut_ || present_->product() != product)
        return nullptr;
    checkedOut_ = true;
    return present_;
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
        present_->detach();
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
