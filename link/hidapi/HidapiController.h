#pragma once
// The real amplifier path: HID devices seen through hidapi's hidraw backend, with
// hot-plug from a libudev monitor. One HidapiDevice stands for one hidraw node
// for as long as that node exists; when the node goes, its object is marked gone
// and every call on it fails, while whoever still holds it keeps a valid object.

#include "link/HidDevice.h"

#include <QObject>

#include <memory>
#include <string>
#include <vector>

struct hid_device_;
struct udev;
struct udev_monitor;
class QSocketNotifier;

namespace halvo {

class HidapiDevice : public HidDevice {
public:
    HidapiDevice(std::string path, std::string manufacturer, std::string product,
                 std::string serialNumber);
    ~HidapiDevice() override;
    HidapiDevice(const HidapiDevice&) = delete;
    HidapiDevice& operator=(const HidapiDevice&) = delete;

    std::string manufacturer() const override { return manufacturer_; }
    std::string product() const override { return product_; }
    std::string serialNumber() const override { return serialNumber_; }
    // The hidraw node, e.g. "/dev/hidraw3": the name a permission hint must give.
    std::string location() const override { return path_; }

    // hid_open_path on the node. On failure lastError() holds hidapi's text and
    // errno, and permissionDenied() is true when the node refused us (EACCES),
    // which is what a missing udev rule looks like. Opening an open device is a
    // no-op that succeeds.
    bool open() override;
    void close() override;
    bool isOpen() const override { return handle_ != nullptr; }
    bool permissionDenied() const override { return permissionDenied_; }
    std::string lastError() const override { return lastError_; }

    // hidraw hands back the report including its id byte; a read that brings
    // fewer bytes than `report` holds is refused and named in lastError().
    bool getFeature(std::span<uint8_t> report) override;
    // True only when hidraw took the whole report.
    bool setFeature(std::span<const uint8_t> report) override;
    // True only when hidraw took the whole report.
    bool write(std::span<const uint8_t> report) override;
    // Waits at most kReadWaitMs for one input report.
    ReadResult read(std::span<uint8_t> buffer) override;
    // Reads and drops what is queued on the handle, at most kFlushLimit reports
    // (more than the kernel keeps per reader), so a device that never stops
    // sending cannot hold the caller.
    void flushQueue() override;

    // The node has left the system: closes the handle; every later call fails.
    void markGone();
    bool gone() const { return gone_; }

    static constexpr int kReadWaitMs = 2;
    static constexpr int kFlushLimit = 256;

private:
    bool usable(const char* what);
    std::string handleError() const;

    std::string path_;
    std::string manufacturer_;
    std::string product_;
    std::string serialNumber_;
    hid_device_* handle_ = nullptr;
    bool gone_ = false;
    bool permissionDenied_ = false;
    std::string lastError_;

    friend class HidapiController;
    bool checkedOut_ = false;
};

class HidapiController : public QObject, public HidController {
    Q_OBJECT
public:
    explicit HidapiController(QObject* parent = nullptr);
    ~HidapiController() override;

    void setEvents(Events events) override;
    // Enumerates now and posts one arrival per device to the event loop; then
    // watches udev's "hidraw" events. Calling it again does nothing.
    void start() override;
    HidDevicePtr checkOutByProductName(const std::string& product) override;
    void checkIn(HidDevicePtr& device) override;

    // The devices present now, in the order they arrived.
    std::vector<HidDevicePtr> devices() const;
    // Why hot-plug watching could not start; empty when it runs.
    std::string watchError() const { return watchError_; }

private:
    // Re-enumerates and diffs against the known nodes by path. The list is
    // brought up to date before any event goes out, and events are posted, so
    // a handler that spins the event loop sees a consistent controller and
    // arrival and removal keep the order in which they were found.
    // `removedNodes` are nodes udev reported as removed: they go even if the
    // enumeration shows the same path again, since that is a new device that
    // got the old node's name.
    void rescan(const std::vector<std::string>& removedNodes = {});
    void onMonitorReadable();
    void post(bool arrival, std::shared_ptr<HidapiDevice> device);

    Events events_;
    bool started_ = false;
    std::vector<std::shared_ptr<HidapiDevice>> devices_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    std::string watchError_;
};

} // namespace halvo
