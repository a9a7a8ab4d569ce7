#pragma once
// The real amplifier path: HID devices seen through hidapi's hidraw backend, with
// hot-plug from a libudev monitor. One HidapiDevice stands for one hidraw node
// for as long as that node exists; when the node goes, its object is marked gone
// and every call on it fails, while whoever still holds it keeps a valid object.

#include "link/HidDevice.h"

#include <QObject>

#include <memory>
#include <set>
#include <string>
#include <vector>

struct hid_device_;
struct udev;
struct udev_monitor;
class QSocketNotifier;
class QTimer;

namespace halvo {

class HidapiDevice : public HidDevice {
public:
    // `strings.location` is the hidraw node, e.g. "/dev/hidraw3": the name a
    // permission hint must give.
    explicit HidapiDevice(DeviceStrings strings);
    ~HidapiDevice() override;
    // The hidraw node: hidapi keeps its own descriptor to itself, so the lock
    // goes on a descriptor of the node's own.
    std::string lockNode() const override { return location(); }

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

// Which devices are present, from udev's events and hidapi's enumerations;
// the controller's bookkeeping, apart from both so that any order of the two
// can be played through it.
//
// udev sends a node's "remove" event before the node's /sys entry is gone, so
// an enumeration right after it can still list the dying node. A node reported
// removed therefore counts as present again only once an "add" event names it,
// or once an enumeration no longer lists it (the removal is then complete) and
// a later one lists it again with no removal reported since.
class HidrawRoster {
public:
    struct Changes {
        std::vector<std::shared_ptr<HidapiDevice>> removed;
        std::vector<std::shared_ptr<HidapiDevice>> added;  // in the order listed
    };

    // udev's events for a node, in the order udev sent them.
    void nodeAdded(const std::string& node);
    void nodeRemoved(const std::string& node);

    // Brings the list in line with an enumeration: `listed` holds each node
    // once, in the order hidapi found them. A device whose node was reported
    // removed since the last call goes even if its node is listed: a node name
    // used again after a removal belongs to a new device.
    Changes reconcile(const std::vector<DeviceStrings>& listed);

    // udev has told of a change that the last enumeration did not show yet: a
    // node announced but not listed, or reported removed but still listed.
    bool settling() const { return !announced_.empty() || !dying_.empty(); }

    // The devices present, in the order they arrived.
    const std::vector<std::shared_ptr<HidapiDevice>>& devices() const { return devices_; }

private:
    std::vector<std::shared_ptr<HidapiDevice>> devices_;
    std::vector<std::string> removedSinceLook_;
    std::set<std::string> dying_;      // reported removed, and listed at the last look
    std::set<std::string> announced_;  // named by an "add" event, not listed yet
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
    HidDevicePtr checkOut(const std::function<bool(const HidDevice&)>& accept) override;
    void checkIn(HidDevicePtr& device) override;
    std::vector<HidDevicePtr> devices() const override;
    // Why hot-plug watching could not start; empty when it runs.
    std::string watchError() const { return watchError_; }
    // udev has told of a change that the enumeration does not show yet (see
    // HidrawRoster), and the controller will look again shortly. It looks
    // every kLookAgainMs, at most kLooksAfterEvent times after udev's last
    // wake-up: hidapi leaves some nodes out for good (buses it does not
    // handle), and udev may report a removal of a node that stays.
    bool settling() const override;

    static constexpr int kLookAgainMs = 10;
    static constexpr int kLooksAfterEvent = 100;

private:
    // Re-enumerates and brings the roster up to date. The list is current
    // before any event goes out, and events are posted, so a handler that
    // spins the event loop sees a consistent controller, and arrival and
    // removal keep the order in which they were found (removals first).
    void rescan();
    void onMonitorReadable();
    void post(bool arrival, std::shared_ptr<HidapiDevice> device);

    Events events_;
    bool started_ = false;
    HidrawRoster roster_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* lookAgain_ = nullptr;
    int looksLeft_ = 0;
    std::string watchError_;
};

} // namespace halvo
