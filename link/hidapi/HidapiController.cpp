#include "link/hidapi/HidapiController.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <hidapi.h>
#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace halvo {

namespace {

std::string Utf8(const wchar_t* text)
{
    if (text == nullptr)
        return {};
    return QString::fromWCharArray(text).toStdString();
}

std::string ErrnoText(int err)
{
    return "errno " + std::to_string(err) + ", " + std::strerror(err);
}

// The USB port a hidraw node hangs off, as Linux names it: the sysfs name of
// the USB device above the node ("1-1.4"). Empty when udev cannot tell (a
// node that is leaving, or a HID device on another bus).
std::string UsbPortOf(udev* context, const std::string& node)
{
    if (context == nullptr)
        return {};
    const std::string sysname = node.substr(node.rfind('/') + 1);
    udev_device* raw = udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str());
    if (raw == nullptr)
        return {};
    std::string port;
    // The parent belongs to `raw` and goes with it.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device")) {
        if (const char* name = udev_device_get_sysname(usb))
            port = name;
    }
    udev_device_unref(raw);
    return port;
}

// Under umockdev's emulated bus (UMOCKDEV_DIR set) uevents do not come over
// netlink: its preload binds each process's udev monitor to a socket in the
// testbed named after the monitor's descriptor number ("event7"), deleting any
// socket of that name first. Identical processes under one testbed open their
// descriptors in the same order, so their monitors get the same number and only
// the last to bind ever hears an event. There the monitor is given a number of
// its own, from creation until it is bound: the first in a range, counted from
// the pid, that is free here and has no socket in the testbed, reached by
// holding every lower free descriptor while the monitor's socket is made. A lock
// in the testbed keeps two processes from choosing at once. Outside an emulated
// bus it does nothing.
class OwnMonitorNumber {
public:
    OwnMonitorNumber()
    {
        constexpr int kFirst = 64;
        constexpr int kSpan = 256;
        const char* testbed = std::getenv("UMOCKDEV_DIR");
        if (testbed == nullptr || *testbed == 0)
            return;
        // Well below the limit (1024 by default), so that holding the lower
        // ones leaves the process room.
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < rlim_t(2 * (kFirst + kSpan)))
            return;
        // Neither is a /dev descriptor: the preload tracks only a few dozen of those.
        const std::string lockPath = std::string(testbed) + "/monitor-numbers.lock";
        lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0)
            return;
        const int anchor = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (anchor < 0)
            return;
        held_.push_back(anchor);
        int wanted = -1;
        for (int i = 0; i < kSpan && wanted < 0; ++i) {
            const int n = kFirst + int((unsigned(getpid()) + unsigned(i)) % kSpan);
            const std::string socket = std::string(testbed) + "/event" + std::to_string(n);
            if (fcntl(n, F_GETFD) < 0 && errno == EBADF && ::access(socket.c_str(), F_OK) != 0)
                wanted = n;
        }
        while (wanted >= 0) {
            const int fd = fcntl(anchor, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                break;
            if (fd >= wanted) {
                ::close(fd);
                break;
            }
            held_.push_back(fd);
        }
    }

    // The monitor's socket exists: the lower descriptors are free again.
    void socketMade()
    {
        for (int fd : held_)
            ::close(fd);
        held_.clear();
    }

    // The monitor is bound, or will not be: another process may choose now.
    ~OwnMonitorNumber()
    {
        socketMade();
        if (lock_ >= 0)
            ::close(lock_);
    }

    OwnMonitorNumber(const OwnMonitorNumber&) = delete;
    OwnMonitorNumber& operator=(const OwnMonitorNumber&) = delete;

private:
    int lock_ = -1;
    std::vector<int> held_;
};

} // namespace

// ---------------------------------------------------------------------------
// HidapiDevice

HidapiDevice::HidapiDevice(DeviceStrings strings) : HidDevice(std::move(strings)) {}

HidapiDevice::~HidapiDevice()
{
    close();
}

std::optional<HidDevice::OpenFailure> HidapiDevice::openHandle()
{
    const std::string& path = location();
    errno = 0;
    handle_ = hid_open_path(path.c_str());
    const int openErrno = errno;
    if (handle_ != nullptr)
        return std::nullopt;

    // hidapi keeps only a text, and may have overwritten errno on its way out
    // (it reads sysfs after the open fails); a plain open of the node tells a
    // refused permission apart from everything else.
    const std::string text = Utf8(hid_error(nullptr));
    const int probe = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    const int probeErrno = probe < 0 ? errno : 0;
    if (probe >= 0)
        ::close(probe);

    OpenFailure failure;
    failure.permissionDenied = openErrno == EACCES || probeErrno == EACCES;
    failure.text = "cannot open " + path + ": " + (text.empty() ? "hid_open_path failed" : text);
    const int shown = probeErrno != 0 ? probeErrno : openErrno;
    if (shown != 0)
        failure.text += " (" + ErrnoText(shown) + ")";
    return failure;
}

void HidapiDevice::closeHandle()
{
    if (handle_ != nullptr) {
        hid_close(handle_);
        handle_ = nullptr;
    }
}

std::string HidapiDevice::handleError() const
{
    std::string text = Utf8(hid_error(handle_));
    return text.empty() ? std::string("no reason given") : text;
}

int HidapiDevice::getFeatureReport(std::span<uint8_t> report, std::string& error)
{
    const int got = hid_get_feature_report(handle_, report.data(), report.size());
    if (got < 0)
        error = handleError();
    return got;
}

int HidapiDevice::sendFeatureReport(std::span<const uint8_t> report, std::string& error)
{
    const int sent = hid_send_feature_report(handle_, report.data(), report.size());
    if (sent < 0)
        error = handleError();
    return sent;
}

int HidapiDevice::writeReport(std::span<const uint8_t> report, std::string& error)
{
    const int sent = hid_write(handle_, report.data(), report.size());
    if (sent < 0)
        error = handleError();
    return sent;
}

int HidapiDevice::readReport(std::span<uint8_t> buffer, int timeoutMs, std::string& error)
{
    const int got = hid_read_timeout(handle_, buffer.data(), buffer.size(), timeoutMs);
    if (got < 0)
        error = handleError();
    return got;
}

// ---------------------------------------------------------------------------
// HidrawRoster

void HidrawRoster::nodeAdded(const std::string& node)
{
    dying_.erase(node);
    announced_.insert(node);
}

void HidrawRoster::nodeRemoved(const std::string& node)
{
    announced_.erase(node);
    dying_.insert(node);
    removedSinceLook_.push_back(node);
}

HidrawRoster::Changes HidrawRoster::reconcile(const std::vector<DeviceStrings>& listed)
{
    auto isListed = [&](const std::string& node) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](const DeviceStrings& s) { return s.location == node; });
    };
    auto isKnown = [&](const std::string& node) {
        return std::any_of(devices_.begin(), devices_.end(),
                           [&](const auto& d) { return d->location() == node; });
    };

    Changes changes;
    std::erase_if(devices_, [&](const std::shared_ptr<HidapiDevice>& device) {
        const bool reportedGone = std::find(removedSinceLook_.begin(), removedSinceLook_.end(),
                                            device->location()) != removedSinceLook_.end();
        const bool stays = !reportedGone && isListed(device->location());
        if (!stays)
            changes.removed.push_back(device);
        return !stays;
    });
    removedSinceLook_.clear();

    // A node no longer listed has finished leaving; if it shows again, it is
    // a new device.
    std::erase_if(dying_, [&](const std::string& node) { return !isListed(node); });

    for (const DeviceStrings& strings : listed) {
        announced_.erase(strings.location);
        if (dying_.contains(strings.location) || isKnown(strings.location))
            continue;
        auto device = std::make_shared<HidapiDevice>(strings);
        devices_.push_back(device);
        changes.added.push_back(std::move(device));
    }
    return changes;
}

// ---------------------------------------------------------------------------
// HidapiController

HidapiController::HidapiController(QObject* parent) : QObject(parent)
{
    if (hid_init() != 0)
        qWarning("hid_init failed: %s", Utf8(hid_error(nullptr)).c_str());
    udev_ = udev_new();
    lookAgain_ = new QTimer(this);
    lookAgain_->setSingleShot(true);
    lookAgain_->setInterval(kLookAgainMs);
    connect(lookAgain_, &QTimer::timeout, this, &HidapiController::rescan);
}

HidapiController::~HidapiController()
{
    delete notifier_;
    notifier_ = nullptr;
    if (monitor_ != nullptr)
        udev_monitor_unref(monitor_);
    if (udev_ != nullptr)
        udev_unref(udev_);
    // Whoever still holds a device must not reach a handle nobody tracks any more.
    for (const auto& device : roster_.devices())
        device->markGone();
}

void HidapiController::setEvents(Events events)
{
    events_ = std::move(events);
}

void HidapiController::start()
{
    if (started_)
        return;
    started_ = true;

    // The monitor is listening before the first enumeration, so a device that
    // comes or goes in between is seen by one or the other.
    {
        OwnMonitorNumber number;
        if (udev_ != nullptr)
            monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        number.socketMade();
        if (monitor_ == nullptr) {
            watchError_ = "no udev monitor: hot-plug is not watched";
        } else if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
                   udev_monitor_enable_receiving(monitor_) < 0) {
            watchError_ = "udev monitor refused to start (" + ErrnoText(errno) + ")";
            udev_monitor_unref(monitor_);
            monitor_ = nullptr;
        } else {
            notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this,
                    &HidapiController::onMonitorReadable);
        }
    }
    if (!watchError_.empty())
        qWarning("%s", watchError_.c_str());

    rescan();
}

void HidapiController::onMonitorReadable()
{
    // What is present comes from the enumeration that follows, which also
    // catches events merged in one wake-up; a removal is taken from the event
    // itself, so a device unplugged and plugged back between two looks still
    // reads as gone and new.
    while (udev_device* event = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(event);
        const char* node = udev_device_get_devnode(event);
        if (action != nullptr && node != nullptr) {
            if (std::strcmp(action, "remove") == 0)
                roster_.nodeRemoved(node);
            else if (std::strcmp(action, "add") == 0)
                roster_.nodeAdded(node);
        }
        udev_device_unref(event);
    }
    looksLeft_ = kLooksAfterEvent;
    rescan();
}

void HidapiController::rescan()
{
    std::vector<DeviceStrings> listed;
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* info = list; info != nullptr; info = info->next) {
        if (info->path == nullptr)
            continue;
        // hidapi lists a node once per top-level usage; the node is the device.
        const std::string path = info->path;
        if (std::any_of(listed.begin(), listed.end(),
                        [&](const DeviceStrings& s) { return s.location == path; }))
            continue;
        listed.push_back({Utf8(info->manufacturer_string), Utf8(info->product_string),
                          Utf8(info->serial_number), path, UsbPortOf(udev_, path)});
    }
    hid_free_enumeration(list);

    const HidrawRoster::Changes changes = roster_.reconcile(listed);

    // The /sys listing trails udev's events by moments: look again soon
    // rather than wait for an event that may never come.
    if (roster_.settling() && looksLeft_ > 0) {
        --looksLeft_;
        lookAgain_->start();
    } else {
        looksLeft_ = 0;
        lookAgain_->stop();
    }

    for (const auto& device : changes.removed) {
        device->markGone();
        post(false, device);
    }
    for (const auto& device : changes.added)
        post(true, device);
}

bool HidapiController::settling() const
{
    return lookAgain_->isActive();
}

void HidapiController::post(bool arrival, std::shared_ptr<HidapiDevice> device)
{
    QMetaObject::invokeMethod(
        this,
        [this, arrival, device = std::move(device)] {
            const auto& handler = arrival ? events_.arrival : events_.removal;
            if (!handler)
                return;
            const HidDevicePtr announced = device;
            try {
                handler(announced);
            } catch (const std::exception& e) {
                // An exception must not unwind through Qt's event dispatch.
                qWarning("%s handler for %s failed: %s", arrival ? "arrival" : "removal",
                         device->location().c_str(), e.what());
            }
        },
        Qt::QueuedConnection);
}

std::vector<HidDevicePtr> HidapiController::devices() const
{
    return {roster_.devices().begin(), roster_.devices().end()};
}

HidDevicePtr HidapiController::checkOut(const std::function<bool(const HidDevice&)>& accept)
{
    for (const auto& device : roster_.devices()) {
        if (!device->checkedOut_ && !device->gone() && accept(*device)) {
            device->checkedOut_ = true;
            return device;
        }
    }
    return nullptr;
}

void HidapiController::checkIn(HidDevicePtr& device)
{
    if (device)
        device->close();
    if (auto own = std::dynamic_pointer_cast<HidapiDevice>(device))
        own->checkedOut_ = false;
    device.reset();
}

} // namespace halvo
