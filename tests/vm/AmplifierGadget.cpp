#include "tests/vm/AmplifierGadget.h"

#include "link/Reports.h"
#include "sim/SimUsbIdentity.h"

#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace halvo::vm {

namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigfsGadgets = "/sys/kernel/config/usb_gadget";
constexpr uint8_t kHidDescriptorType = 0x21;
constexpr uint8_t kReportDescriptorType = 0x22;
constexpr uint8_t kGetReport = 0x01;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kSetIdle = 0x0A;
// The report type in the high byte of wValue.
constexpr uint8_t kReportTypeOutput = 2;
constexpr uint8_t kReportTypeFeature = 3;
constexpr unsigned kMaxPacket = kDataReportSize;

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool WriteText(const std::string& path, const std::string& text, std::string* error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno("cannot open " + path);
        return false;
    }
    // configfs takes an attribute in one write; an empty one still needs a
    // line end to be a write at all.
    const std::string line = text + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    if (!ok)
        *error = Errno("cannot write \"" + text + "\" to " + path);
    ::close(fd);
    return ok;
}

template <typename T>
void Append(std::vector<uint8_t>& out, const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

struct __attribute__((packed)) HidDescriptor {
    uint8_t bLength = sizeof(HidDescriptor);
    uint8_t bDescriptorType = kHidDescriptorType;
    uint16_t bcdHID = htole16(0x0111);
    uint8_t bCountryCode = 0;
    uint8_t bNumDescriptors = 1;
    uint8_t bClassDescriptorType = kReportDescriptorType;
    uint16_t wDescriptorLength = htole16(sim::kReportDescriptor.size());
};
static_assert(sizeof(HidDescriptor) == 9);

// One speed's descriptors: the interface, its HID descriptor, the endpoints.
// dummy_hcd schedules interrupt transfers as it likes; the intervals are those
// of a 1 ms device at each speed.
void AppendSpeed(std::vector<uint8_t>& out, bool highSpeed, bool outEndpoint)
{
    usb_interface_descriptor interface{};
    interface.bLength = USB_DT_INTERFACE_SIZE;
    interface.bDescriptorType = USB_DT_INTERFACE;
    interface.bNumEndpoints = outEndpoint ? 2 : 1;
    interface.bInterfaceClass = USB_CLASS_HID;
    Append(out, interface);
    Append(out, HidDescriptor{});
    usb_endpoint_descriptor_no_audio endpoint{};
    endpoint.bLength = USB_DT_ENDPOINT_SIZE;
    endpoint.bDescriptorType = USB_DT_ENDPOINT;
    endpoint.bmAttributes = USB_ENDPOINT_XFER_INT;
    endpoint.wMaxPacketSize = htole16(kMaxPacket);
    endpoint.bInterval = highSpeed ? 4 : 1;
    endpoint.bEndpointAddress = 1 | USB_DIR_IN;
    Append(out, endpoint);
    if (outEndpoint) {
        endpoint.bEndpointAddress = 2 | USB_DIR_OUT;
        Append(out, endpoint);
    }
}

std::vector<uint8_t> Descriptors(bool outEndpoint)
{
    std::vector<uint8_t> blob;
    usb_functionfs_descs_head_v2 head{};
    head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    head.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    Append(blob, head);
    const uint32_t count = htole32(outEndpoint ? 4 : 3);
    Append(blob, count);   // full speed
    Append(blob, count);   // high speed
    AppendSpeed(blob, false, outEndpoint);
    AppendSpeed(blob, true, outEndpoint);
    const uint32_t length = htole32(uint32_t(blob.size()));
    std::memcpy(blob.data() + offsetof(usb_functionfs_descs_head_v2, length), &length, sizeof length);
    return blob;
}

// The interface names no string of its own.
std::vector<uint8_t> NoStrings()
{
    std::vector<uint8_t> blob;
    usb_functionfs_strings_head head{};
    head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    head.length = htole32(sizeof head);
    Append(blob, head);
    return blob;
}

} // namespace

// ---------------------------------------------------------------------------
// AsyncIo

AsyncIo::AsyncIo()
{
    if (syscall(SYS_io_setup, 64, &context_) != 0)
        return;
    eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

AsyncIo::~AsyncIo()
{
    if (eventFd_ >= 0)
        ::close(eventFd_);
    if (context_)
        syscall(SYS_io_destroy, context_);
}

bool AsyncIo::submit(Transfer& t, int fd, size_t length)
{
    t.cb = {};
    t.cb.aio_data = reinterpret_cast<uint64_t>(&t);
    t.cb.aio_lio_opcode = t.toHost ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
    t.cb.aio_fildes = uint32_t(fd);
    t.cb.aio_buf = reinterpret_cast<uint64_t>(t.data.data());
    t.cb.aio_nbytes = length;
    t.cb.aio_flags = IOCB_FLAG_RESFD;
    t.cb.aio_resfd = uint32_t(eventFd_);
    iocb* list[1] = {&t.cb};
    if (syscall(SYS_io_submit, context_, 1, list) != 1)
        return false;
    t.busy = true;
    return true;
}

namespace {

// Hands the completions got to their transfers' owners.
void Deliver(const io_event* events, long n)
{
    for (long i = 0; i < n; ++i) {
        auto* t = reinterpret_cast<AsyncIo::Transfer*>(events[i].data);
        t->busy = false;
        t->owner->transferDone(*t, long(events[i].res));
    }
}

} // namespace

void AsyncIo::reap()
{
    uint64_t ignored;
    (void)!::read(eventFd_, &ignored, sizeof ignored);
    io_event events[16];
    timespec none{0, 0};
    long n;
    while ((n = syscall(SYS_io_getevents, context_, 0, 16, events, &none)) > 0)
        Deliver(events, n);
}

void AsyncIo::waitForOne(int ms)
{
    io_event events[16];
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    const long n = syscall(SYS_io_getevents, context_, 1, 16, events, &wait);
    if (n > 0)
        Deliver(events, n);
}

// ---------------------------------------------------------------------------
// AmplifierGadget

AmplifierGadget::AmplifierGadget(int k, std::string udc, bool outEndpoint, sim::SimAmplifier& amp, AsyncIo& io,
                                 std::function<void(const std::string&)> log)
    : k_(k)
    , udc_(std::move(udc))
    , outEndpoint_(outEndpoint)
    , amp_(amp)
    , io_(io)
    , log_(std::move(log))
    , name_("halvo-sim-" + std::to_string(k))
    , gadgetDir_(std::string(kConfigfsGadgets) + "/" + name_)
{
    in_.owner = out_.owner = this;
    in_.toHost = true;
}

AmplifierGadget::~AmplifierGadget()
{
    // What create() made goes, in the reverse order: the kernel takes a
    // gadget apart only so (the function out of the configuration first, the
    // gadget's folder last).
    disconnect();
    for (int fd : {epIn_, epOut_, ep0_})
        if (fd >= 0)
            ::close(fd);
    if (mounted_ && ::umount(mountPoint_.c_str()) != 0)
        log_(Errno(name_ + " cannot unmount " + mountPoint_));
    for (auto made = made_.rbegin(); made != made_.rend(); ++made)
        if (std::remove(made->c_str()) != 0)
            log_(Errno(name_ + " cannot remove " + *made));
}

bool AmplifierGadget::makeOwn(const std::string& path, std::string* error, const std::string& linkTo)
{
    const int made = linkTo.empty() ? ::mkdir(path.c_str(), 0755) : ::symlink(linkTo.c_str(), path.c_str());
    if (made != 0) {
        *error = errno == EEXIST ? path + " is already there: another halvo-amp-gadget's, or one left behind"
                                 : Errno("cannot make " + path);
        return false;
    }
    made_.push_back(path);
    return true;
}

bool AmplifierGadget::create(const std::string& ffsRoot, std::string* error)
{
    if (!fs::is_directory(kConfigfsGadgets)) {
        *error = std::string("no ") + kConfigfsGadgets + ": configfs is not mounted, or libcomposite not loaded";
        return false;
    }
    const std::string g = gadgetDir_;
    char id[8];
    const auto hex = [&id](unsigned v) {
        std::snprintf(id, sizeof id, "0x%04x", v);
        return std::string(id);
    };
    // A gadget of the same name is never taken over: it is another
    // gadget's, and its function would be this one's.
    const std::string function = g + "/functions/ffs." + name_;
    if (!makeOwn(g, error) || !WriteText(g + "/idVendor", hex(sim::kUsbVendorId), error) ||
        !WriteText(g + "/idProduct", hex(sim::kUsbProductId), error) ||
        !WriteText(g + "/bcdDevice", "0x0100", error) || !WriteText(g + "/bcdUSB", "0x0200", error) ||
        !makeOwn(g + "/strings/0x409", error) || !makeOwn(g + "/configs/c.1", error) ||
        !WriteText(g + "/configs/c.1/MaxPower", "100", error) || !makeOwn(function, error) ||
        !makeOwn(g + "/configs/c.1/ffs." + name_, error, function))
        return false;

    mountPoint_ = ffsRoot + "/" + name_;
    if (!makeOwn(mountPoint_, error))
        return false;
    if (::mount(name_.c_str(), mountPoint_.c_str(), "functionfs", 0, nullptr) != 0) {
        *error = Errno("cannot mount FunctionFS " + name_ + " on " + mountPoint_);
        return false;
    }
    mounted_ = true;
    ep0_ = ::open((mountPoint_ + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0) {
        *error = Errno("cannot open " + mountPoint_ + "/ep0");
        return false;
    }
    const std::vector<uint8_t> descriptors = Descriptors(outEndpoint_);
    const std::vector<uint8_t> strings = NoStrings();
    if (::write(ep0_, descriptors.data(), descriptors.size()) != ssize_t(descriptors.size())) {
        *error = Errno("FunctionFS refused the descriptors of " + name_);
        return false;
    }
    if (::write(ep0_, strings.data(), strings.size()) != ssize_t(strings.size())) {
        *error = Errno("FunctionFS refused the strings of " + name_);
        return false;
    }
    // The endpoint files, in the order of their descriptors. Without
    // O_NONBLOCK a transfer submitted while the host has the function
    // disabled (a reset under way) waits inside io_submit for it to come back,
    // and with it the one thread of every amplifier.
    epIn_ = ::open((mountPoint_ + "/ep1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (outEndpoint_)
        epOut_ = ::open((mountPoint_ + "/ep2").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (epIn_ < 0 || (outEndpoint_ && epOut_ < 0)) {
        *error = Errno("cannot open the endpoints of " + name_);
        return false;
    }
    return true;
}

bool AmplifierGadget::connect(std::string* error)
{
    if (connected_)
        return true;
    const std::string s = gadgetDir_ + "/strings/0x409";
    if (!WriteText(s + "/manufacturer", amp_.manufacturer(), error) ||
        !WriteText(s + "/product", amp_.product(), error) ||
        !WriteText(s + "/serialnumber", amp_.usbSerial(), error) ||
        !WriteText(gadgetDir_ + "/UDC", udc_, error))
        return false;
    connected_ = true;
    ++counts_.connects;
    return true;
}

void AmplifierGadget::disconnect()
{
    if (!connected_)
        return;
    std::string error;
    if (!WriteText(gadgetDir_ + "/UDC", "", &error))
        log_(name_ + " cannot be unbound: " + error);
    connected_ = false;
    enabled_ = false;
}

std::string AmplifierGadget::usbPort() const
{
    // dummy_udc.N and dummy_hcd.N are the two ends of one cable.
    const std::string hcd = "/sys/devices/platform/dummy_hcd." + udc_.substr(udc_.rfind('.') + 1);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(hcd, ec)) {
        const std::string bus = entry.path().filename().string();
        if (bus.rfind("usb", 0) == 0)
            return bus.substr(3) + "-1";
    }
    return {};
}

void AmplifierGadget::serveEp0()
{
    // FunctionFS hands over the OUT endpoint's data and ep0's requests on two
    // paths, so their order on the bus is lost where both wait: what came on
    // the OUT endpoint is taken first, as the host sent it first (the host
    // writes a message's pieces before the feature report that ends it).
    io_.reap();
    usb_functionfs_event events[4];
    const ssize_t n = ::read(ep0_, events, sizeof events);
    if (n < 0) {
        if (errno == EIDRM) {
            // FunctionFS dropped a request it had handed over: another event
            // came before its answer. The host's transfer failed or ended.
            ++counts_.setupsCancelled;
            log_(name_ + " a request was cancelled before its answer");
        } else if (errno != EAGAIN && errno != EINTR) {
            log_(Errno(name_ + " ep0"));
        }
        return;
    }
    for (ssize_t i = 0; i < n / ssize_t(sizeof events[0]); ++i) {
        switch (events[i].type) {
        case FUNCTIONFS_ENABLE:
            enable();
            break;
        case FUNCTIONFS_DISABLE:
        case FUNCTIONFS_UNBIND:
            disable();
            break;
        case FUNCTIONFS_SETUP:
            setup(events[i].u.setup);
            break;
        default:
            break;
        }
    }
}

void AmplifierGadget::enable()
{
    // Every ENABLE is a configuration by the host, also one while enabled:
    // FunctionFS drops a DISABLE still queued when the ENABLE comes, so a
    // host's reset can show as an ENABLE alone. The transfers the reset
    // failed are started again.
    if (enabled_)
        ++counts_.enabledAgain;
    enabled_ = true;
    in_.failedInARow = out_.failedInARow = 0;
    ++counts_.enumerations;
    log_(name_ + " configured");
    startOutRead();
    pumpInput();
}

void AmplifierGadget::disable()
{
    // What is in flight comes back failed; nothing new starts until the host
    // configures the device again.
    enabled_ = false;
}

void AmplifierGadget::setup(const usb_ctrlrequest& r)
{
    const bool toHost = r.bRequestType & USB_DIR_IN;
    lastSetupIn_ = toHost;
    const uint8_t kind = r.bRequestType & USB_TYPE_MASK;
    const uint16_t value = le16toh(r.wValue);
    const uint16_t length = le16toh(r.wLength);
    const uint8_t type = value >> 8;
    const uint8_t id = value & 0xFF;

    if (kind == USB_TYPE_STANDARD && r.bRequest == USB_REQ_GET_DESCRIPTOR && toHost) {
        if (type == kReportDescriptorType)
            return reply(sim::kReportDescriptor.data(), sim::kReportDescriptor.size(), length);
        if (type == kHidDescriptorType) {
            const HidDescriptor hid;
            return reply(reinterpret_cast<const uint8_t*>(&hid), sizeof hid, length);
        }
        return stall(r, "a descriptor it does not have");
    }
    if (kind != USB_TYPE_CLASS)
        return stall(r, "a request it does not know");

    switch (r.bRequest) {
    case kSetIdle:
        // Reports go out when the amplifier has them, never again by time.
        return acknowledge();
    case kGetReport:
        if (toHost && type == kReportTypeFeature && id == kControlReportId) {
            std::array<uint8_t, kControlReportSize> report{kControlReportId};
            if (!amp_.hostGetFeature(report))
                return stall(r, "the amplifier gave no status");
            ++counts_.featureGets;
            trace("get-feature", report);
            reply(report.data(), report.size(), length);
            // A status read can be what releases the next input report.
            pumpInput();
            return;
        }
        // Input reports come on the interrupt endpoint only.
        return stall(r, "GET_REPORT of a report it does not answer");
    case kSetReport: {
        if (toHost)
            break;
        std::array<uint8_t, kDataReportSize> report{};
        if (type == kReportTypeFeature && id == kControlReportId && length == kControlReportSize) {
            if (!receive(report.data(), length))
                return;
            awaitPiecesBefore(std::span(report.data(), length));
            ++counts_.featureSets;
            trace("set-feature", std::span(report.data(), length));
            if (!amp_.hostSetFeature(std::span(report.data(), length)))
                log_(name_ + " the amplifier refused a feature report it was sent");
            pumpInput();
            return;
        }
        if (type == kReportTypeOutput && id == kOutputReportId && length == kDataReportSize) {
            if (!receive(report.data(), length))
                return;
            ++counts_.outputSetReports;
            trace("set-output", report);
            if (!amp_.hostWriteOutput(report))
                log_(name_ + " the amplifier refused an output report it was sent");
            return;
        }
        return stall(r, "SET_REPORT of a report it does not take");
    }
    default:
        break;
    }
    stall(r, "a class request it does not know");
}

void AmplifierGadget::reply(const uint8_t* data, size_t size, uint16_t asked)
{
    const size_t n = std::min<size_t>(size, asked);
    if (::write(ep0_, data, n) < 0)
        log_(Errno(name_ + " reply on ep0"));
}

void AmplifierGadget::acknowledge()
{
    if (::read(ep0_, nullptr, 0) < 0)
        log_(Errno(name_ + " status stage on ep0"));
}

bool AmplifierGadget::receive(uint8_t* data, size_t size)
{
    const ssize_t n = ::read(ep0_, data, size);
    if (n == ssize_t(size))
        return true;
    log_(n < 0 ? Errno(name_ + " data stage on ep0")
               : name_ + " data stage on ep0: " + std::to_string(n) + " of " + std::to_string(size) + " bytes");
    return false;
}

void AmplifierGadget::stall(const usb_ctrlrequest& r, const char* why)
{
    ++counts_.stalls;
    char text[96];
    std::snprintf(text, sizeof text, " stalls %02x %02x %04x %04x %04x: ", r.bRequestType, r.bRequest,
                  le16toh(r.wValue), le16toh(r.wIndex), le16toh(r.wLength));
    log_(name_ + text + why);
    // FunctionFS stalls a request when it is answered in the wrong direction.
    uint8_t none = 0;
    if (lastSetupIn_)
        (void)!::read(ep0_, &none, 0);
    else
        (void)!::write(ep0_, &none, 0);
}

void AmplifierGadget::trace(const char* what, std::span<const uint8_t> bytes)
{
    if (!verbose_)
        return;
    std::string line = name_ + " " + what;
    char hex[4];
    for (size_t i = 0; i < std::min<size_t>(bytes.size(), 16); ++i) {
        std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
        line += hex;
    }
    log_(line);
}

void AmplifierGadget::awaitPiecesBefore(std::span<const uint8_t> report)
{
    // The host writes a message's pieces on the OUT endpoint and then ends
    // the message with a feature report on ep0; FunctionFS hands the pieces
    // over through a workqueue and ep0's requests as events, so under load
    // the end can come first. The amplifier takes that report once the pieces
    // are in: they were on the bus before it. A host that never sends them
    // costs the bound, and the amplifier then gets the message as it came.
    // The one thread waits here for every amplifier, so no other report waits.
    constexpr int kBoundMs = 200;
    if (!outEndpoint_ || !amp_.endsMessageBeforeItsPieces(report))
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    int waits = 0;
    while (amp_.endsMessageBeforeItsPieces(report) && out_.busy && std::chrono::steady_clock::now() < until) {
        io_.waitForOne(1);
        ++waits;
    }
    if (waits == 0)
        return;
    ++counts_.featureSetsHeldBack;
    if (amp_.endsMessageBeforeItsPieces(report)) {
        ++counts_.featureSetsHeldInVain;
        log_(name_ + " a message's end came before its pieces, and they did not come");
    }
}

void AmplifierGadget::startOutRead()
{
    if (!outEndpoint_ || !enabled_ || out_.busy)
        return;
    // EAGAIN: the host disabled the function and the DISABLE is not read yet;
    // the next ENABLE starts the read.
    if (!io_.submit(out_, epOut_, kMaxPacket) && errno != EAGAIN)
        log_(Errno(name_ + " cannot read the OUT endpoint"));
}

void AmplifierGadget::pumpInput()
{
    if (!enabled_ || in_.busy || amp_.pendingInputReports() == 0)
        return;
    const size_t n = amp_.hostReadInput(in_.data);
    if (n == 0)
        return;
    // A report that cannot go out is lost, as a device's is when the host
    // resets it.
    if (!io_.submit(in_, epIn_, n) && errno != EAGAIN)
        log_(Errno(name_ + " cannot write the IN endpoint"));
}

void AmplifierGadget::transferDone(AsyncIo::Transfer& t, long result)
{
    if (result < 0) {
        // The host went (a disconnect, a restart) or reset the device with
        // the transfer queued. Still enabled here, the DISABLE is unread or
        // was dropped for the reset's ENABLE: the endpoint goes on (refused
        // while the function is disabled, it starts with the next ENABLE).
        // A transfer that fails again before any success waits for that
        // ENABLE, so a broken endpoint cannot spin the thread.
        if (!enabled_)
            return;
        log_(name_ + (t.toHost ? " IN" : " OUT") + " transfer failed: " + std::strerror(int(-result)));
        if (++t.failedInARow == 1)
            t.toHost ? pumpInput() : startOutRead();
        return;
    }
    t.failedInARow = 0;
    trace(t.toHost ? "in" : "out", std::span(t.data.data(), size_t(result)));
    if (t.toHost) {
        ++counts_.inputReports;
        pumpInput();
        return;
    }
    ++counts_.outputReports;
    if (size_t(result) != kDataReportSize || !amp_.hostWriteOutput(std::span(t.data.data(), size_t(result))))
        log_(name_ + " the amplifier refused an output report of " + std::to_string(result) + " bytes");
    startOutRead();
}

} // namespace halvo::vm
