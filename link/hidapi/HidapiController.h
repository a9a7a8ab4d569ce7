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
    // `strings.location` is the hidraw node, e.g. "/dev/hidraw3": the name a
    // permission hint must give.
    explicit HidapiDevice(DeviceStrings strings);
    ~HidapiDevice() override;

private:
    friend class HidapiController;
    bool checkedOut_ = false;

    // hid_open_path on the node. On failure the text holds hidapi's and errno,
    // and a refused permission (EACCES) is told apart: that is what a missing
    // udev rule looks like.
    std::optional<OpenFailure> openHandle() override;
    void closeHandle() override;
    // hidraw hands back a feature report with its id byte, and says how many
    // bytes came.
    int getFeatureReport(std::span<uint8_t> report, std::string& error) override;
    int sendFeatureReport(std::span<const uint8_t> report, std::string& error) override;
    int writeReport(std::span<const uint8_t> report, std::string& error) override;
    int readReport(std::span<uint8_t> buffer, int timeoutMs, std::string& error) override;

    std::string handleError() const;

    hid_device_* handle_ = nullptr;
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
