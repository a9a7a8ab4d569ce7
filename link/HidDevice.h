#pragma once
// The seam between the link and whatever stands behind it: a real amplifier
// through hidapi, or the simulated amplifier. Every buffer starts with the report
// id, as on the wire.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace halvo {

enum class ReadResult {
    Report,  // one input report now stands at the start of the buffer
    NotYet,  // no report arrived within the short wait; try again next tick
    Failed,  // the read itself failed (device gone, handle closed, I/O error)
};

class HidDevice {
public:
    virtual ~HidDevice() = default;

    // The USB strings; empty when the device has none. The same text each time.
    virtual std::string manufacturer() const = 0;
    virtual std::string product() const = 0;
    virtual std::string serialNumber() const = 0;
    // Where the device lives, for log lines (a hidraw node, or "simulated").
    virtual std::string location() const = 0;

    // Opens the handle for reading and writing reports. False when it cannot be
    // opened; lastError() then says why and permissionDenied() tells EACCES apart.
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool permissionDenied() const { return false; }
    virtual std::string lastError() const { return {}; }

    // Reads the feature report whose id is report[0] into `report`. True only when
    // the whole report was read.
    virtual bool getFeature(std::span<uint8_t> report) = 0;
    // Sends `report` (id first) as a feature report. True when it was delivered.
    virtual bool setFeature(std::span<const uint8_t> report) = 0;
    // Writes one output report (id first). True when all of it was written.
    virtual bool write(std::span<const uint8_t> report) = 0;
    // Reads one input report, id first, into the start of `buffer`, waiting at
    // most a few milliseconds. Never holds the caller without bound.
    virtual ReadResult read(std::span<uint8_t> buffer) = 0;
    // Discards the input reports waiting on the handle.
    virtual void flushQueue() = 0;
};

using HidDevicePtr = std::shared_ptr<HidDevice>;

// Announces the HID devices present at start and every later arrival and removal,
// always on the main thread, and hands devices out by product string.
class HidController {
public:
    struct Events {
        std::function<void(const HidDevicePtr&)> arrival;
        std::function<void(const HidDevicePtr&)> removal;
    };

    virtual ~HidController() = default;

    virtual void setEvents(Events events) = 0;
    // Schedules the arrival of every device already attached (delivered after the
    // caller returns to the event loop) and starts watching for hot-plug.
    virtual void start() = 0;
    // Hands out a device whose product string equals `product` exactly and that is
    // not handed out already; null when there is none.
    virtual HidDevicePtr checkOutByProductName(const std::string& product) = 0;
    // Takes a handed-out device back, closing whatever is open on it; `device`
    // becomes null.
    virtual void checkIn(HidDevicePtr& device) = 0;
};

// Runs a function later on the thread that owns the scheduler (the main thread).
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void post(int delayMs, std::function<void()> fn) = 0;
};

} // namespace halvo
