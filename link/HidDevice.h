#pragma once
// The seam between the link and whatever stands behind it: a real amplifier
// through hidapi, the simulated amplifier, or a test's scripted device. Every
// buffer starts with the report id, as on the wire.
//
// HidDevice owns what every backend needs alike: the device's strings, the
// open flag, the "gone" state of a device that has left the system, buffer and
// length checks, and the error text of the last failed call. A backend only
// implements the small hooks at the bottom, each of which moves bytes and says
// how many moved.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvo {

// What one read of an input report brought.
enum class ReadResult {
    Report,  // a report stands at the start of the buffer; `size` bytes of it came
    NotYet,  // no report arrived within the short wait; try again next tick
    Failed,  // the read itself failed (device gone, handle closed, I/O error)
};

struct InputRead {
    ReadResult result = ReadResult::Failed;
    size_t size = 0;  // bytes that came, report id included; 0 unless a report came
};

// The USB strings of a device (empty when it has none), and where it lives.
struct DeviceStrings {
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::string location;   // for log lines: a hidraw node, or "simulated"
    // The USB port as Linux names it (the USB device's sysfs name, "1-1.4"), or
    // "sim-K" for a simulated amplifier; empty when unknown. An amplifier that
    // restarts comes back on the same port under another node.
    std::string port = {};
};

class HidDevice {
public:
    virtual ~HidDevice() = default;
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    // The same text each time: a device object stands for one attachment.
    const std::string& manufacturer() const { return strings_.manufacturer; }
    const std::string& product() const { return strings_.product; }
    const std::string& serialNumber() const { return strings_.serialNumber; }
    const std::string& location() const { return strings_.location; }
    const std::string& port() const { return strings_.port; }
    const DeviceStrings& strings() const { return strings_; }
    // The device node of this attachment, on which a program locks the
    // amplifier against every other (AmpLock.h); empty when there is none.
    virtual std::string lockNode() const { return {}; }

    // Opens the handle for reading and writing reports; opening an open device
    // succeeds at once. False when it cannot be opened: lastError() says why, and
    // permissionDenied() tells a refused permission (a missing udev rule) apart.
    bool open();
    void close();
    bool isOpen() const { return open_; }
    bool permissionDenied() const { return permissionDenied_; }
    // Why the last call failed, with the numbers ("short feature read: 3 of 8 bytes").
    const std::string& lastError() const { return lastError_; }

    // The device has left the system: its handle closes, and every later call on
    // this object fails while whoever still holds it keeps a valid object.
    void markGone();
    bool gone() const { return gone_; }

    // Reads the feature report whose id is report[0] into `report`. True only when
    // the whole report came; a short or failed read leaves nothing to act on.
    bool getFeature(std::span<uint8_t> report);
    // Sends `report` (id first) as a feature report. True when all of it went.
    bool setFeature(std::span<const uint8_t> report);
    // Writes one output report (id first). True when all of it went.
    bool write(std::span<const uint8_t> report);
    // Reads one input report, id first, into the start of `buffer`, waiting at most
    // kReadWaitMs, and says how many bytes came. Never holds the caller longer.
    InputRead read(std::span<uint8_t> buffer);
    // Discards the input reports waiting on the handle, at most kFlushLimit of
    // them (more than the kernel keeps per reader), so that a device that never
    // stops sending cannot hold the caller.
    void flushQueue();

    static constexpr int kReadWaitMs = 2;
    static constexpr int kFlushLimit = 256;

protected:
    explicit HidDevice(DeviceStrings strings) : strings_(std::move(strings)) {}

    struct OpenFailure {
        std::string text;
        bool permissionDenied = false;
    };

    // Hooks. Each transfer returns the number of bytes moved, or -1 with `error`
    // set; they are called only on an open device that is not gone, with a
    // non-empty buffer.
    virtual std::optional<OpenFailure> openHandle() = 0;   // nullopt: opened
    virtual void closeHandle() = 0;
    virtual int getFeatureReport(std::span<uint8_t> report, std::string& error) = 0;
    virtual int sendFeatureReport(std::span<const uint8_t> report, std::string& error) = 0;
    virtual int writeReport(std::span<const uint8_t> report, std::string& error) = 0;
    // Waits at most `timeoutMs` for one input report; 0 when none came.
    virtual int readReport(std::span<uint8_t> buffer, int timeoutMs, std::string& error) = 0;
    // Drops what waits to be read; by default reads it away report by report.
    virtual void discardInput();

private:
    // False, with lastError() naming `what`, when no call may reach the hooks.
    bool usable(const char* what, size_t bufferSize);
    // A report that must go out whole, through `hook`.
    bool sendWhole(const char* what, std::span<const uint8_t> report,
                   int (HidDevice::*hook)(std::span<const uint8_t>, std::string&));
    bool fail(std::string text);

    DeviceStrings strings_;
    bool open_ = false;
    bool gone_ = false;
    bool permissionDenied_ = false;
    std::string lastError_;
};

using HidDevicePtr = std::shared_ptr<HidDevice>;

// Announces the HID devices present at start and every later arrival and removal,
// always on the main thread, and hands devices out by product string.
class HidController {
public:
    struct Events {
        std::function<void(const HidDevicePtr&)> arrival;
        std::function<void(const HidDevicePtr&)> removal;
        // A controller that shows only a chosen device tells here of each other
        // one that arrives; it hears nothing more of that device.
        std::function<void(const HidDevicePtr&)> passedOver = {};
    };

    virtual ~HidController() = default;

    virtual void setEvents(Events events) = 0;
    // Schedules the arrival of every device already attached (delivered after the
    // caller returns to the event loop) and starts watching for hot-plug.
    virtual void start() = 0;
    // Hands out the first device present, in the order of arrival, that
    // `accept` takes and that is not handed out already; null when there is none.
    virtual HidDevicePtr checkOut(const std::function<bool(const HidDevice&)>& accept) = 0;
    // Takes a handed-out device back, closing whatever is open on it; `device`
    // becomes null.
    virtual void checkIn(HidDevicePtr& device) = 0;
    // The devices present now, in the order they arrived.
    virtual std::vector<HidDevicePtr> devices() const = 0;
    // A change on the bus has been heard of and the list is being brought up
    // to date; devices() is final once this is false.
    virtual bool settling() const { return false; }

    // A device whose product string equals `product` exactly.
    HidDevicePtr checkOutByProductName(const std::string& product)
    {
        return checkOut([&product](const HidDevice& d) { return d.product() == product; });
    }
};

// Runs a function later on the thread that owns the scheduler (the main thread).
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void post(int delayMs, std::function<void()> fn) = 0;
};

} // namespace halvo
