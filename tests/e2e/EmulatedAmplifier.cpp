#include "tests/e2e/EmulatedAmplifier.h"

#include <umockdev.h>

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace halvo::e2e {

namespace {

namespace fs = std::filesystem;

constexpr size_t kFeatureSize = kControlReportSize;  // report 3, id included
constexpr size_t kReportSize = kDataReportSize;      // reports 1 and 2, id included
constexpr int kHidrawMajor = 241;
constexpr int kBusUsb = 3;
// Bound on waiting for the terminal to pass the wake-up byte on; it normally
// takes microseconds.
constexpr int kWakeUpWaitMs = 100;

using sim::kReportDescriptor;

std::string Hex(std::span<const uint8_t> bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Hex4(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
    return buf;
}

// umockdev's record format takes an attribute value up to the end of its line.
std::string OneLine(std::string s)
{
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

} // namespace

class EmulatedBench::Impl {
public:
    explicit Impl(std::vector<std::shared_ptr<sim::SimAmplifier>> amps)
    {
        for (size_t i = 0; i < amps.size(); ++i)
            slots_.push_back(std::make_unique<Slot>(this, i, std::move(amps[i])));
    }

    // ---- life of the serving thread ----

    void start()
    {
        std::promise<void> ready;
        auto done = ready.get_future();
        thread_ = std::thread([this, &ready] { threadMain(ready); });
        done.wait();
    }

    void stop()
    {
        if (!thread_.joinable())
            return;
        runOnLoop([this] { g_main_loop_quit(loop_); });
        thread_.join();
    }

    // Runs `fn` on the serving thread and waits for it.
    void runOnLoop(std::function<void()> fn)
    {
        if (std::this_thread::get_id() == thread_.get_id()) {
            fn();
            return;
        }
        struct Call {
            std::function<void()> fn;
            std::promise<void> done;
        } call{std::move(fn), {}};
        auto finished = call.done.get_future();
        g_main_context_invoke(
            ctx_,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                c->fn();
                c->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &call);
        finished.wait();
    }

    // ---- state the test reads ----

    std::string root;  // set before start() returns, never changed after

    size_t size() const { return slots_.size(); }

    std::string errorText() const
    {
        std::lock_guard lock(mutex_);
        return error_;
    }

    std::string node(size_t i) const
    {
        std::lock_guard lock(mutex_);
        const Slot& s = slot(i);
        return s.plugged_ ? s.node_ : std::string();
    }
    std::string port(size_t i) const
    {
        std::lock_guard lock(mutex_);
        return slot(i).port_;
    }
    bool plugged(size_t i) const
    {
        std::lock_guard lock(mutex_);
        return slot(i).plugged_;
    }
    std::string backingPath(size_t i) const
    {
        std::lock_guard lock(mutex_);
        return slot(i).ptyPath_;
    }
    NodeCounts counts(size_t i) const
    {
        std::lock_guard lock(mutex_);
        return slot(i).counts_;
    }

    void withAmplifier(size_t i, const std::function<void(sim::SimAmplifier&)>& fn)
    {
        Slot& s = slot(i);
        {
            std::lock_guard lock(mutex_);
            fn(*s.amp_);
        }
        runOnLoop([this, &s] {
            std::lock_guard lock(mutex_);
            s.syncInput();
        });
    }

    // The amplifier is looked up here, so that a wrong index throws on the
    // test's thread and not inside the serving loop.
    void plug(size_t i, bool listed)
    {
        Slot& s = slot(i);
        runOnLoop([this, &s, listed] { plugNow(s, listed); });
    }
    void finishPlug(size_t i)
    {
        Slot& s = slot(i);
        runOnLoop([this, &s] { listNow(s); });
    }
    void unplug(size_t i, bool held)
    {
        Slot& s = slot(i);
        runOnLoop([this, &s, held] { unplugNow(s, held); });
    }
    void finishUnplug() { runOnLoop([this] { finishUnplugNow(); }); }

private:
    // One amplifier and the node that stands for its current attachment.
    struct Slot {
        Slot(Impl* bench, size_t index, std::shared_ptr<sim::SimAmplifier> amp)
            : bench_(bench), amp_(std::move(amp)),
              homePort_("1-" + std::to_string(index + 1)), port_(homePort_)
        {
        }

        // A client belongs to the attachment it opened; once that is gone it
        // only ever hears "no such device".
        bool current(UMockdevIoctlClient* client) const
        {
            auto it = clients_.find(client);
            return plugged_ && it != clients_.end() && it->second + 1 == generation_;
        }

        static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
        {
            auto* s = static_cast<Slot*>(self);
            std::lock_guard lock(s->bench_->mutex_);
            s->clients_[client] = s->generation_ - 1;
            ++s->counts_.opens;
        }

        static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
        {
            auto* s = static_cast<Slot*>(self);
            std::lock_guard lock(s->bench_->mutex_);
            s->clients_.erase(client);
        }

        static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
        {
            auto* s = static_cast<Slot*>(self);
            std::lock_guard lock(s->bench_->mutex_);
            s->serveIoctl(client);
            s->syncInput();
            return TRUE;
        }

        static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
        {
            auto* s = static_cast<Slot*>(self);
            std::lock_guard lock(s->bench_->mutex_);
            if (!s->current(client)) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
            } else if (s->amp_->pendingInputReports() > 0) {
                s->serveRead(client);
            } else {
                // hidapi reads only after poll() saw the wake-up byte, and that
                // stands only while reports wait; a read with none waiting was
                // woken by a stray byte. Parking it would hold the reader until
                // some report came, which may be never, so it gets what an empty
                // non-blocking hidraw read gets, and hidapi reports "nothing yet".
                s->drainWakeUp();
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
            }
            s->syncInput();
            return TRUE;
        }

        static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
        {
            auto* s = static_cast<Slot*>(self);
            std::lock_guard lock(s->bench_->mutex_);
            if (!s->current(client)) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return TRUE;
            }
            UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
            const size_t len = size_t(std::max(arg->data_len, 0));
            ++s->counts_.writes;
            // Like the kernel, the node passes any report on; an amplifier that
            // takes none of it stalls, which the host sees as an I/O error.
            if (s->amp_->hostWriteOutput({arg->data, len}))
                umockdev_ioctl_client_complete(client, long(len), 0);
            else
                umockdev_ioctl_client_complete(client, -1, EIO);
            s->syncInput();
            return TRUE;
        }

        void serveIoctl(UMockdevIoctlClient* client)
        {
            const unsigned long request = umockdev_ioctl_client_get_request(client);
            if (_IOC_TYPE(request) != 'H') {
                umockdev_ioctl_client_complete(client, -1, ENOTTY);
                return;
            }
            if (!current(client)) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return;
            }
            const size_t size = _IOC_SIZE(request);
            UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
            UMockdevIoctlData* data = nullptr;
            auto resolve = [&](size_t len) {
                data = umockdev_ioctl_data_resolve(arg, 0, len, nullptr);
                return data != nullptr;
            };
            long result = -1;
            int err = 0;
            // The feature and string requests carry their length in the request
            // number, so the match is on the number alone.
            switch (_IOC_NR(request)) {
            case _IOC_NR(HIDIOCGRDESCSIZE):
                if (resolve(sizeof(int))) {
                    const int n = int(kReportDescriptor.size());
                    std::memcpy(data->data, &n, sizeof n);
                    result = 0;
                }
                break;
            case _IOC_NR(HIDIOCGRDESC):
                if (resolve(sizeof(hidraw_report_descriptor))) {
                    auto* d = reinterpret_cast<hidraw_report_descriptor*>(data->data);
                    if (d->size > HID_MAX_DESCRIPTOR_SIZE) {
                        err = EINVAL;
                    } else {
                        std::memcpy(d->value, kReportDescriptor.data(),
                                    std::min<size_t>(d->size, kReportDescriptor.size()));
                        result = 0;
                    }
                }
                break;
            case _IOC_NR(HIDIOCGRAWINFO):
                if (resolve(sizeof(hidraw_devinfo))) {
                    hidraw_devinfo info{kBusUsb, int16_t(kVendorId), int16_t(kProductId)};
                    std::memcpy(data->data, &info, sizeof info);
                    result = 0;
                }
                break;
            case _IOC_NR(HIDIOCGRAWNAME(0)):
            case _IOC_NR(HIDIOCGRAWUNIQ(0)): {
                const std::string text = _IOC_NR(request) == _IOC_NR(HIDIOCGRAWUNIQ(0))
                    ? amp_->usbSerial()
                    : amp_->manufacturer() + " " + amp_->product();
                if (size > 0 && resolve(size)) {
                    const size_t n = std::min(size - 1, text.size());
                    std::memcpy(data->data, text.data(), n);
                    data->data[n] = 0;
                    result = long(n + 1);
                }
                break;
            }
            case _IOC_NR(HIDIOCSFEATURE(0)):
                ++counts_.featureSets;
                if (size > 0 && resolve(size)) {
                    if (amp_->hostSetFeature({data->data, size}))
                        result = long(size);
                    else
                        err = EPIPE;
                }
                break;
            case _IOC_NR(HIDIOCGFEATURE(0)):
                ++counts_.featureGets;
                if (size > 0 && resolve(size)) {
                    std::array<uint8_t, kFeatureSize> report{};
                    report[0] = data->data[0];
                    if (amp_->hostGetFeature(report)) {
                        // The kernel hands back as much of the report as was asked
                        // for, and says how much that was.
                        const size_t n = std::min(size, report.size());
                        std::memcpy(data->data, report.data(), n);
                        result = long(n);
                    } else {
                        err = EPIPE;
                    }
                }
                break;
            default:
                err = ENOTTY;
                break;
            }
            if (result < 0 && err == 0)
                err = EFAULT;  // the caller's buffer could not be reached
            umockdev_ioctl_client_complete(client, result, result < 0 ? err : 0);
            if (data != nullptr)
                g_object_unref(data);
        }

        // Hands one queued input report to a read; the node is a byte stream, so a
        // read must never get more than one.
        void serveRead(UMockdevIoctlClient* client)
        {
            UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
            std::array<uint8_t, kReportSize> report{};
            const size_t n = amp_->hostReadInput(report);
            const size_t given = std::min(n, size_t(std::max(arg->data_len, 0)));
            ++counts_.reads;
            if (given > 0)
                umockdev_ioctl_data_update(arg, 0, report.data(), int(given));
            umockdev_ioctl_client_complete(client, long(given), 0);
        }

        // poll() on the node is the terminal's own: one byte stands in the
        // terminal while input reports wait, and is taken out when none do.
        void syncInput()
        {
            const bool want = plugged_ && master_ >= 0 && amp_->pendingInputReports() > 0;
            if (want && !marker_) {
                const char wake = 'R';
                marker_ = ::write(master_, &wake, 1) == 1;
                // The terminal moves the byte to the reading side a moment later,
                // on a kernel worker. Waiting for it here means the request that
                // queued the reports is answered only once a poller can see them,
                // and a later drain cannot miss a byte still on its way.
                pollfd arrived{slave_, POLLIN, 0};
                if (marker_)
                    ::poll(&arrived, 1, kWakeUpWaitMs);
            } else if (!want && marker_) {
                drainWakeUp();
            }
        }

        void drainWakeUp()
        {
            if (slave_ >= 0) {
                char scratch[16];
                while (::read(slave_, scratch, sizeof scratch) > 0) {
                }
            }
            marker_ = false;
        }

        void closeTerminal()
        {
            if (slave_ >= 0)
                ::close(slave_);
            // umockdev hands the terminal's controlling end to the testbed but
            // never closes it.
            if (master_ >= 0)
                ::close(master_);
            slave_ = master_ = -1;
            marker_ = false;
        }

        Impl* bench_;
        std::shared_ptr<sim::SimAmplifier> amp_;
        UMockdevIoctlBase* handler_ = nullptr;
        const std::string homePort_;
        bool attached_ = false;
        bool plugged_ = false;
        unsigned generation_ = 0;  // attachments of this amplifier so far
        std::string node_, port_, usbSysPath_, rawSysPath_, ptyPath_;
        fs::path numberLink_;                     // /sys/dev/char entry of the node's terminal
        fs::path unlistedLink_, unlistedTarget_;  // the class entry plugNow(false) held back
        int master_ = -1;
        int slave_ = -1;
        bool marker_ = false;
        std::map<UMockdevIoctlClient*, unsigned> clients_;
        NodeCounts counts_;
    };

    Slot& slot(size_t i) { return *slots_.at(i); }
    const Slot& slot(size_t i) const { return *slots_.at(i); }

    void threadMain(std::promise<void>& ready)
    {
        ctx_ = g_main_context_new();
        // umockdev serves a node's socket on the context that is the thread
        // default when the handler is attached: this thread's.
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);

        testbed_ = umockdev_testbed_new();
        gchar* rootDir = umockdev_testbed_get_root_dir(testbed_);
        root = rootDir;
        g_free(rootDir);
        if (!umockdev_in_mock_environment())
            error_ = "libumockdev-preload is not loaded: run under umockdev-wrapper";
        else if (slots_.size() > kMaxAmplifiers)
            error_ = "a bench holds at most " + std::to_string(kMaxAmplifiers) + " amplifiers";

        for (auto& owned : slots_) {
            Slot* s = owned.get();
            // One handler per amplifier: a request names its node only through
            // the handler it reaches.
            s->handler_ = umockdev_ioctl_base_new();
            g_signal_connect(s->handler_, "client-connected", G_CALLBACK(&Slot::onConnected), s);
            g_signal_connect(s->handler_, "client-vanished", G_CALLBACK(&Slot::onVanished), s);
            g_signal_connect(s->handler_, "handle-ioctl", G_CALLBACK(&Slot::onIoctl), s);
            g_signal_connect(s->handler_, "handle-read", G_CALLBACK(&Slot::onRead), s);
            g_signal_connect(s->handler_, "handle-write", G_CALLBACK(&Slot::onWrite), s);
            s->amp_->onRemoved = [this, s](bool restart) { onAmplifierLeft(*s, restart); };
        }
        for (auto& s : slots_) {
            if (!error_.empty())
                break;
            if (!s->amp_->options().absent)
                plugNow(*s);
        }

        // Pending reads are re-checked now and then as well, in case an
        // amplifier queues input on its own clock.
        GSource* tick = g_timeout_source_new(5);
        g_source_set_callback(
            tick,
            [](gpointer self) -> gboolean {
                auto* impl = static_cast<Impl*>(self);
                std::lock_guard lock(impl->mutex_);
                for (auto& s : impl->slots_)
                    s->syncInput();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
        g_source_attach(tick, ctx_);

        ready.set_value();
        g_main_loop_run(loop_);

        g_source_destroy(tick);
        g_source_unref(tick);
        {
            std::lock_guard lock(mutex_);
            // A restart still under way must not plug a node back in now.
            stopping_ = true;
            for (auto& s : slots_)
                s->amp_->onRemoved = nullptr;
        }
        // Run what umockdev still has queued (closing client streams) before
        // the handlers go.
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        for (auto& s : slots_) {
            s->closeTerminal();
            if (s->attached_)
                umockdev_testbed_detach_ioctl(testbed_, s->node_.c_str(), nullptr);
            g_object_unref(s->handler_);
        }
        // The testbed removes its folder and unsets UMOCKDEV_DIR.
        g_object_unref(testbed_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    // ---- attachment ----

    // `listed` false: the "add" uevent goes out, but the node stays out of the
    // class list until listNow().
    void plugNow(Slot& s, bool listed = true)
    {
        std::lock_guard lock(mutex_);
        if (s.plugged_ || stopping_)
            return;
        // An amplifier that was never on the bus (absent) gets on it now.
        if (s.amp_->unplugged())
            s.amp_->replug();
        // Taken even if the attachment fails: a node name is never used twice.
        const unsigned n = nodesMade_++;
        const std::string vid = Hex4(kVendorId), pid = Hex4(kProductId);
        const std::string hub = "/devices/pci0000:00/0000:00:14.0/usb1";
        const fs::path hubDir = fs::path(root) / ("sys" + hub);
        // The amplifier's own port, unless an old node there is still being
        // removed: then the first spare one after the bench's ports.
        std::string portName = s.homePort_;
        for (size_t spare = slots_.size() + 1; fs::exists(hubDir / portName); ++spare)
            portName = "1-" + std::to_string(spare);
        const std::string portNumber = portName.substr(2);
        const std::string usb = hub + "/" + portName;
        const std::string intf = usb + "/" + portName + ":1.0";
        const std::string hidName = "0003:" + vid + ":" + pid + "." + Hex4(n + 1);
        const std::string hid = intf + "/" + hidName;
        const std::string rawName = "hidraw" + std::to_string(n);
        const std::string raw = hid + "/hidraw/" + rawName;
        const std::string manufacturer = OneLine(s.amp_->manufacturer());
        const std::string product = OneLine(s.amp_->product());
        const std::string serial = OneLine(s.amp_->usbSerial());
        char devnum[8];
        std::snprintf(devnum, sizeof devnum, "%03u", (n + 2) % 1000);
        s.node_ = "/dev/" + rawName;
        s.port_ = portName;
        s.usbSysPath_ = "/sys" + usb;
        s.rawSysPath_ = "/sys" + raw;

        // The handler listens before the node exists, so that no open of the
        // node, however early, finds nobody answering.
        GError* err = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_, s.node_.c_str(), s.handler_, &err)) {
            error_ = std::string("cannot attach to ") + s.node_ + ": " + err->message;
            g_error_free(err);
            return;
        }
        s.attached_ = true;

        // hidapi takes the manufacturer and product from the USB device and the
        // serial number from HID_UNIQ; HID_NAME is what the kernel makes of the
        // two strings.
        std::string record;
        record += "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                  "E: BUSNUM=001\nE: DEVNUM=" + devnum + "\n"
                  "A: idVendor=" + vid + "\nA: idProduct=" + pid + "\nA: bcdDevice=0100\n"
                  "A: manufacturer=" + manufacturer + "\nA: product=" + product + "\n";
        if (!serial.empty())
            record += "A: serial=" + serial + "\n";
        record += "\n";
        record += "P: " + intf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                  "A: bInterfaceNumber=00\nA: bInterfaceClass=03\n\n";
        record += "P: " + hid + "\nE: SUBSYSTEM=hid\n"
                  "E: HID_ID=0003:0000" + vid + ":0000" + pid + "\n"
                  "E: HID_NAME=" + manufacturer + " " + product + "\n"
                  "E: HID_PHYS=usb-0000:00:14.0-" + portNumber + "/input0\n"
                  "E: HID_UNIQ=" + serial + "\n"
                  "H: report_descriptor=" + Hex(kReportDescriptor) + "\n\n";
        record += "P: " + raw + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + s.node_ + "\n"
                  "A: dev=" + std::to_string(kHidrawMajor) + ":" + std::to_string(n) + "\n"
                  "L: device=../../../" + hidName + "\n"
                  "N: " + rawName + "\n\n";
        // Adding the devices also sends their "add" uevents.
        if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &err)) {
            error_ = std::string("cannot add the amplifier: ") + err->message;
            g_error_free(err);
            return;
        }

        if (!openTerminal(s))
            return;
        if (!listed) {
            const fs::path classLink = fs::path(root) / "sys/class/hidraw" / rawName;
            std::error_code ec;
            s.unlistedTarget_ = fs::read_symlink(classLink, ec);
            if (!ec)
                fs::remove(classLink, ec);
            if (ec) {
                error_ = "cannot take " + classLink.string() + " out of the list: " + ec.message();
                return;
            }
            s.unlistedLink_ = classLink;
        }
        s.plugged_ = true;
        ++s.generation_;
        ++s.counts_.plugs;
    }

    // Lists a node that plugNow(false) left out.
    void listNow(Slot& s)
    {
        std::lock_guard lock(mutex_);
        if (s.unlistedLink_.empty())
            return;
        std::error_code ec;
        fs::create_directory_symlink(s.unlistedTarget_, s.unlistedLink_, ec);
        if (ec)
            error_ = "cannot list " + s.unlistedLink_.string() + ": " + ec.message();
        s.unlistedLink_.clear();
        s.unlistedTarget_.clear();
    }

    // `held`: the kernel's order, stopped half-way: the node's /sys entries
    // stay listed until finishUnplugNow().
    void unplugNow(Slot& s, bool held = false)
    {
        std::lock_guard lock(mutex_);
        if (!s.plugged_)
            return;
        s.plugged_ = false;
        ++s.counts_.unplugs;

        // Out of the class list first, so an enumeration woken by the uevent
        // no longer finds the node; umockdev needs the device's folder to send
        // the event, so the folder goes only after.
        const fs::path sys = fs::path(root) / "sys";
        std::error_code ec;
        if (!held)
            fs::remove(sys / "class/hidraw" / fs::path(s.rawSysPath_).filename(), ec);
        // A node that was never listed stays so.
        s.unlistedLink_.clear();
        s.unlistedTarget_.clear();
        umockdev_testbed_uevent(testbed_, s.rawSysPath_.c_str(), "remove");
        if (held)
            dying_.push_back(s.usbSysPath_);
        else
            umockdev_testbed_remove_device(testbed_, s.usbSysPath_.c_str());
        umockdev_testbed_detach_ioctl(testbed_, s.node_.c_str(), nullptr);
        s.attached_ = false;
        // umockdev leaves the node, its number and the links into the removed
        // folders behind; a machine whose device left has none of them.
        fs::remove(fs::path(root) / ("." + s.node_), ec);
        fs::remove(fs::path(root) / "dev/.node" / fs::path(s.node_).filename(), ec);
        if (!s.ptyPath_.empty()) {
            std::string mapped = s.ptyPath_;
            std::replace(mapped.begin(), mapped.end(), '/', '_');
            fs::remove(fs::path(root) / "dev/.ptymap" / mapped, ec);
        }
        // The device number is the terminal's, which goes now; a later node
        // may get the same terminal.
        if (!s.numberLink_.empty())
            fs::remove(s.numberLink_, ec);
        s.numberLink_.clear();
        removeDanglingLinks(sys / "class");
        removeDanglingLinks(sys / "bus");
        removeDanglingLinks(sys / "dev");
        // Closing our end hangs the terminal up: pollers of the old node wake
        // with an error, as they do when a hidraw device is disconnected.
        s.closeTerminal();
    }

    void finishUnplugNow()
    {
        std::lock_guard lock(mutex_);
        if (dying_.empty())
            return;
        for (const std::string& usb : dying_)
            umockdev_testbed_remove_device(testbed_, usb.c_str());
        dying_.clear();
        const fs::path sys = fs::path(root) / "sys";
        removeDanglingLinks(sys / "class");
        removeDanglingLinks(sys / "bus");
        removeDanglingLinks(sys / "dev");
    }

    static void removeDanglingLinks(const fs::path& dir)
    {
        std::error_code ec;
        std::vector<fs::path> dangling;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            if (it->is_symlink(ec) && !fs::exists(it->path(), ec))
                dangling.push_back(it->path());
        }
        for (auto& p : dangling)
            fs::remove(p, ec);
    }

    bool openTerminal(Slot& s)
    {
        s.master_ = umockdev_testbed_get_dev_fd(testbed_, s.node_.c_str());
        if (s.master_ < 0) {
            error_ = "umockdev made no terminal for " + s.node_;
            return false;
        }
        // Raw: the wake-up byte must reach the reader at once, and nothing may
        // echo back into our end.
        termios tio{};
        if (tcgetattr(s.master_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(s.master_, TCSANOW, &tio);
        }
        char target[256] = {};
        const std::string link = root + s.node_;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0) {
            error_ = "cannot read the terminal behind " + s.node_;
            return false;
        }
        s.ptyPath_ = target;
        // hidapi asks for a handle's strings by the device number fstat()
        // reports, which is the terminal's: give that number a /sys/dev entry
        // and make it the hidraw device's own, or the strings come back empty.
        struct stat st {};
        if (::stat(s.ptyPath_.c_str(), &st) != 0) {
            error_ = "cannot stat " + s.ptyPath_ + ": " + std::strerror(errno);
            return false;
        }
        const std::string majorText = std::to_string(major(st.st_rdev));
        const std::string minorText = std::to_string(minor(st.st_rdev));
        const fs::path numberLink = fs::path(root) / "sys/dev/char" / (majorText + ":" + minorText);
        std::error_code ec;
        fs::create_directories(numberLink.parent_path(), ec);
        fs::create_directory_symlink("../.." + s.rawSysPath_.substr(4), numberLink, ec);
        if (ec) {
            error_ = "cannot link " + numberLink.string() + ": " + ec.message();
            return false;
        }
        s.numberLink_ = numberLink;
        umockdev_testbed_set_property(testbed_, s.rawSysPath_.c_str(), "MAJOR", majorText.c_str());
        umockdev_testbed_set_property(testbed_, s.rawSysPath_.c_str(), "MINOR", minorText.c_str());
        // Our own reader on the terminal takes the wake-up byte back out. It is
        // asked of the controlling end rather than opened by name: the preload
        // counts every descriptor opened under /dev against its small per-process
        // table, and a bench of many amplifiers would fill it.
        s.slave_ = ::ioctl(s.master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s.slave_ < 0) {
            error_ = "cannot open " + s.ptyPath_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Called by an amplifier from inside a request: it leaves the bus once the
    // request has been answered, and after a restart comes back by itself.
    void onAmplifierLeft(Slot& s, bool restart)
    {
        struct Leave {
            Impl* impl;
            Slot* slot;
            bool restart;
            int delayMs;
        };
        // An idle source, not g_main_context_invoke: on this thread that would
        // run at once, inside the request that holds the lock.
        GSource* away = g_idle_source_new();
        g_source_set_callback(
            away,
            [](gpointer data) -> gboolean {
                const auto* leave = static_cast<Leave*>(data);
                leave->impl->unplugNow(*leave->slot);
                if (leave->restart)
                    leave->impl->plugLater(*leave->slot, leave->delayMs);
                return G_SOURCE_REMOVE;
            },
            new Leave{this, &s, restart, s.amp_->options().restartDelayMs},
            [](gpointer data) { delete static_cast<Leave*>(data); });
        g_source_attach(away, ctx_);
        g_source_unref(away);
    }

    // The restarted amplifier arrives again `delayMs` after it left.
    void plugLater(Slot& s, int delayMs)
    {
        GSource* back = g_timeout_source_new(guint(std::max(delayMs, 0)));
        g_source_set_callback(
            back,
            [](gpointer data) -> gboolean {
                auto* slot = static_cast<Slot*>(data);
                Impl* impl = slot->bench_;
                {
                    std::lock_guard lock(impl->mutex_);
                    if (impl->stopping_)
                        return G_SOURCE_REMOVE;
                    slot->amp_->replug();
                }
                impl->plugNow(*slot);
                return G_SOURCE_REMOVE;
            },
            &s, nullptr);
        g_source_attach(back, ctx_);
        g_source_unref(back);
    }

    std::vector<std::unique_ptr<Slot>> slots_;
    mutable std::mutex mutex_;
    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    UMockdevTestbed* testbed_ = nullptr;

    std::string error_;
    bool stopping_ = false;
    unsigned nodesMade_ = 0;          // hidraw numbers handed out in this testbed
    std::vector<std::string> dying_;  // USB folders of nodes whose removal is held
};

EmulatedBench::EmulatedBench(std::vector<std::shared_ptr<sim::SimAmplifier>> amplifiers)
    : impl_(std::make_unique<Impl>(std::move(amplifiers)))
{
    impl_->start();
}

EmulatedBench::~EmulatedBench()
{
    impl_->stop();
}

size_t EmulatedBench::size() const { return impl_->size(); }
std::string EmulatedBench::error() const { return impl_->errorText(); }
std::string EmulatedBench::rootDir() const { return impl_->root; }
std::string EmulatedBench::node(size_t i) const { return impl_->node(i); }
std::string EmulatedBench::port(size_t i) const { return impl_->port(i); }
void EmulatedBench::unplug(size_t i) { impl_->unplug(i, false); }
void EmulatedBench::beginUnplug(size_t i) { impl_->unplug(i, true); }
void EmulatedBench::finishUnplug() { impl_->finishUnplug(); }
void EmulatedBench::plug(size_t i) { impl_->plug(i, true); }
void EmulatedBench::beginPlug(size_t i) { impl_->plug(i, false); }
void EmulatedBench::finishPlug(size_t i) { impl_->finishPlug(i); }
bool EmulatedBench::plugged(size_t i) const { return impl_->plugged(i); }
NodeCounts EmulatedBench::counts(size_t i) const { return impl_->counts(i); }
std::string EmulatedBench::backingPath(size_t i) const { return impl_->backingPath(i); }

void EmulatedBench::withAmplifier(size_t i, const std::function<void(sim::SimAmplifier&)>& fn)
{
    impl_->withAmplifier(i, fn);
}

std::vector<uint8_t> EmulatedBench::flash(size_t i)
{
    std::vector<uint8_t> copy;
    impl_->withAmplifier(i, [&](sim::SimAmplifier& amp) {
        copy.assign(amp.flash().begin(), amp.flash().end());
    });
    return copy;
}

std::vector<std::string> EmulatedBench::childEnvironment() const
{
    std::vector<std::string> env{"LD_PRELOAD=libumockdev-preload.so.0",
                                 "UMOCKDEV_DIR=" + impl_->root};
    // A sanitised child loads the preload ahead of the sanitizer runtime, which
    // the runtime refuses unless told not to check.
    std::string asan = "verify_asan_link_order=0";
    if (const char* own = std::getenv("ASAN_OPTIONS"); own != nullptr && *own != 0)
        asan = std::string(own) + ":" + asan;
    env.push_back("ASAN_OPTIONS=" + asan);
    return env;
}

bool EmulatedBench::RunningUnderPreload()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libumockdev-preload") != std::string::npos)
            return true;
    return false;
}

void EmulatedBench::ReexecUnderPreload()
{
    constexpr const char* kGuard = "HALVO_REEXEC_UNDER_PRELOAD";
    if (RunningUnderPreload() || std::getenv(kGuard) != nullptr)
        return;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(cmdline, arg, '\0'))
        args.push_back(arg);
    if (args.empty())
        return;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string preload = "libumockdev-preload.so.0";
    if (const char* own = std::getenv("LD_PRELOAD"); own != nullptr && *own != 0)
        preload += std::string(":") + own;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    std::string asan = "verify_asan_link_order=0";
    if (const char* own = std::getenv("ASAN_OPTIONS"); own != nullptr && *own != 0)
        asan = std::string(own) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv(kGuard, "1", 1);
    execv("/proc/self/exe", argv.data());
    // Still here: the program goes on without the preload and its tests say so.
}

} // namespace halvo::e2e
