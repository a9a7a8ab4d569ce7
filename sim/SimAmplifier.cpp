#include "sim/SimAmplifier.h"

#include "link/Reports.h"
#include "protocol/ByteOrder.h"
#include "protocol/Crc16.h"
#include "sim/SampleImage.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

namespace halvo::sim {

namespace {

// Byte 6 of the device's own announcement and end, as the host puts it in its own.
constexpr uint8_t kDeviceMarker = 1;

// The amplifier's answers to a device-information request, at the request's own
// payload positions.
constexpr uint8_t kInfoKind = 10;
constexpr uint16_t kSerialByteCount = 16;
constexpr uint16_t kInfoWord = 10000;
constexpr uint8_t kInfoTrailer = 5;
constexpr size_t kInfoCountOffset = 28;
constexpr size_t kInfoWordOffset = 50;
constexpr size_t kInfoTrailerOffset = 52;

constexpr uint8_t kTextItemType = 1;
// From this micro version on the firmware reports its flash version as five
// characters instead of four numbers; the host tells the forms apart the same way.
constexpr int32_t kFiveCharFlashFrom = 1109;
constexpr int32_t kBootUpgradeVersion = 1004;
constexpr const char* kBootUpgradeText = "1.004";

constexpr size_t kKeptMessages = 2048;

using Status = std::array<uint8_t, kControlReportSize>;
using Report = std::array<uint8_t, kDataReportSize>;

Status MakeStatus(uint8_t code, uint16_t length = 0, uint8_t byte6 = 0, uint8_t byte7 = 0)
{
    Status s{};
    s[0] = kControlReportId;
    s[1] = code;
    PutLe16(&s[2], length);
    s[6] = byte6;
    s[7] = byte7;
    return s;
}

// The micro version as the host reads it: the digits of the text without its dots.
int32_t MicroVersionNumber(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c != '.' && c != ' ' && c != '\0')
            digits += c;
    int32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return 0;
    return n;
}

void AppendText(std::vector<uint8_t>& out, const std::string& text)
{
    for (char c : text) {
        out.push_back(0);
        out.push_back(uint8_t(c));
    }
}

void AppendBe16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

} // namespace

struct SimAmplifier::Link {
    // The control status. A change becomes visible at `visibleAt`; until then the
    // host keeps reading `prior`. `seen` records that the host read `current`.
    Status current = MakeStatus(0);
    Status prior = MakeStatus(0);
    std::chrono::steady_clock::time_point visibleAt = std::chrono::steady_clock::time_point::min();
    bool seen = true;

    // The host's message being collected.
    bool collecting = false;
    uint32_t announcedLength = 0;
    uint8_t hostTag = 0;
    std::vector<uint8_t> incoming;

    // The device's messages waiting to go out; the front one is in progress.
    struct Outgoing {
        std::vector<uint8_t> message;
        std::vector<Report> reports;
        uint8_t tag = 0;
        bool leaveAfterFirstPiece = false;   // the leave-in-reply knob
    };
    std::deque<Outgoing> outgoing;
    enum class Out { Idle, Announced, Offering, Ended } out = Out::Idle;
    struct Offered {
        Report report;
        bool last;
        bool leave = false;   // the amplifier leaves once the host has read this one
    };
    std::deque<Offered> input;   // only ever filled after the host's LinkAccept

    uint8_t nextTag = 0;
    uint16_t sequence = 0;
    int busyLeft = 0;
    bool restartPending = false;
    std::array<uint8_t, 16> serial{};

    void clearTraffic()
    {
        collecting = false;
        incoming.clear();
        outgoing.clear();
        input.clear();
        out = Out::Idle;
    }

    Status visible(std::chrono::steady_clock::time_point now) const
    {
        return now >= visibleAt ? current : prior;
    }

    void setStatus(SimAmplifier& amp, const Status& s)
    {
        auto now = amp.clock_();
        prior = visible(now);
        current = s;
        visibleAt = now + std::chrono::milliseconds(amp.options_.latencyMs);
        seen = false;
    }

    // Back to the idle link a freshly started amplifier has, shown at once.
    void resetIdle()
    {
        clearTraffic();
        current = prior = MakeStatus(0);
        visibleAt = std::chrono::steady_clock::time_point::min();
        seen = true;
        restartPending = false;
    }

    // The status is free for an announcement when it holds nothing the host still
    // has to see: nothing at all, or an acknowledgement already read.
    bool statusFree() const
    {
        return current[1] == 0 || (current[1] == LinkAck && seen);
    }

    void promoteAnnouncement(SimAmplifier& amp)
    {
        if (outgoing.empty() || collecting || out == Out::Offering || out == Out::Ended)
            return;
        if (!statusFree())
            return;
        const Outgoing& o = outgoing.front();
        out = Out::Announced;
        setStatus(amp, MakeStatus(LinkStart, uint16_t(o.message.size()), kDeviceMarker, o.tag));
    }

    Outgoing makeOutgoing(std::vector<uint8_t> message, const std::vector<Piece>& pieces)
    {
        Outgoing o;
        o.tag = nextTag++;
        auto addReport = [&](uint16_t length, const uint8_t* data, size_t count) {
            Report r{};
            r[0] = kInputReportId;
            r[1] = o.tag;
            PutLe16(&r[2], uint16_t(o.reports.size()));
            PutLe16(&r[4], length);
            std::copy_n(data, std::min(count, kPieceDataSize), r.begin() + piece::Data);
            o.reports.push_back(r);
        };
        if (pieces.empty()) {
            // A piece shorter than 58 ends the message, so a message that fills its
            // last piece exactly needs an empty one after it.
            size_t offset = 0;
            for (;;) {
                size_t len = std::min(kPieceDataSize, message.size() - offset);
                addReport(uint16_t(len), message.data() + offset, len);
                offset += len;
                if (len < kPieceDataSize)
                    break;
            }
        } else {
            for (const Piece& p : pieces)
                addReport(p.length, p.data.data(), p.data.size());
        }
        o.message = std::move(message);
        return o;
    }
};

SimAmplifier::SimAmplifier(SimOptions options, Clock clock)
    : options_(std::move(options))
    , clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , link_(std::make_shared<Link>())
{
    unplugged_ = options_.absent;
    // An amplifier fresh from the factory has erased flash.
    flash_.fill(0xFF);
    micro_ = options_.micro;
    if (options_.blankSerial)
        link_->serial.fill(0xFF);
    else
        link_->serial = options_.ampSerial;
    link_->busyLeft = options_.busy;
}

std::string SimAmplifier::manufacturer() const { return options_.manufacturer; }
std::string SimAmplifier::product() const { return options_.product; }
std::string SimAmplifier::usbSerial() const { return options_.usbSerial; }

const std::array<uint8_t, 16>& SimAmplifier::serialNumber() const { return link_->serial; }

bool SimAmplifier::serialBlank() const
{
    const auto& s = link_->serial;
    return std::all_of(s.end() - 4, s.end(), [](uint8_t b) { return b == 0xFF; });
}

// ---------------------------------------------------------------------------
// Device side of the link

bool SimAmplifier::hostGetFeature(std::span<uint8_t> report)
{
    if (unplugged_ || report.size() < kControlReportSize || report[0] != kControlReportId)
        return false;
    Link& l = *link_;
    ++counters_.statusReads;
    auto now = clock_();
    bool ready = now >= l.visibleAt;
    Status s = ready ? l.current : l.prior;
    std::copy(s.begin(), s.end(), report.begin());
    if (ready)
        l.seen = true;

    if (ready && l.restartPending && l.current[1] == LinkAck) {
        // The host has its acknowledgement of the finish message: only now may the
        // amplifier drop off the bus, or the host would wait for it in vain.
        restart();
        return true;
    }
    l.promoteAnnouncement(*this);
    return true;
}

bool SimAmplifier::hostSetFeature(std::span<const uint8_t> report)
{
    if (unplugged_ || report.size() != kControlReportSize || report[0] != kControlReportId)
        return false;
    Link& l = *link_;
    switch (report[1]) {
    case LinkReset:
        if (l.restartPending) {
            // The finish was taken; a reset cannot talk the amplifier out of it.
            restart();
            break;
        }
        l.clearTraffic();
        l.setStatus(*this, MakeStatus(0));
        break;

    case LinkStart: {
        ++counters_.linkStarts;
        if (options_.noAccept)
            break;
        // A repeated start (the host retrying after a busy answer) begins afresh.
        l.collecting = true;
        l.incoming.clear();
        l.announcedLength = GetLe32(&report[2]);
        l.hostTag = report[7];
        uint8_t busy = 0;
        if (l.busyLeft > 0) {
            --l.busyLeft;
            ++counters_.busyAnswers;
            busy = control::kBusy;
        }
        l.setStatus(*this, MakeStatus(LinkAccept, uint16_t(l.announcedLength), l.hostTag, busy));
        break;
    }

    case LinkEnd: {
        if (!l.collecting)
            break;
        l.collecting = false;
        std::vector<uint8_t> message = std::move(l.incoming);
        l.incoming.clear();
        if (message.size() > l.announcedLength)
            message.resize(l.announcedLength);
        messageComplete(std::move(message));
        break;
    }

    case LinkAccept:
        if (l.out != Link::Out::Announced)
            break;
        l.out = Link::Out::Offering;
        l.setStatus(*this, MakeStatus(0));
        if (!options_.stall) {
            const Link::Outgoing& o = l.outgoing.front();
            for (size_t i = 0; i < o.reports.size(); ++i)
                l.input.push_back({o.reports[i], i + 1 == o.reports.size(), i == 0 && o.leaveAfterFirstPiece});
        }
        break;

    case LinkAck:
        if (l.out != Link::Out::Ended)
            break;
        l.outgoing.pop_front();
        l.out = Link::Out::Idle;
        l.setStatus(*this, MakeStatus(0));
        l.promoteAnnouncement(*this);
        break;

    default:
        break;
    }
    return true;
}

bool SimAmplifier::hostWriteOutput(std::span<const uint8_t> report)
{
    if (unplugged_ || report.size() != kDataReportSize || report[0] != kOutputReportId)
        return false;
    Link& l = *link_;
    if (!l.collecting)
        return true;   // delivered, but nobody is listening for pieces
    size_t len = std::min<size_t>(GetLe16(&report[4]), kPieceDataSize);
    l.incoming.insert(l.incoming.end(), report.begin() + piece::Data,
                      report.begin() + piece::Data + len);
    return true;
}

size_t SimAmplifier::hostReadInput(std::span<uint8_t> buffer)
{
    Link& l = *link_;
    if (unplugged_ || l.input.empty())
        return 0;
    Link::Offered piece = l.input.front();
    l.input.pop_front();
    size_t n = std::min(buffer.size(), piece.report.size());
    std::copy_n(piece.report.begin(), n, buffer.begin());
    if (piece.leave) {
        // Off the bus in the middle of its own reply.
        leaveBus();
        return n;
    }
    if (piece.last && l.out == Link::Out::Offering) {
        const auto& o = l.outgoing.front();
        l.out = Link::Out::Ended;
        l.setStatus(*this, MakeStatus(LinkEnd, uint16_t(o.message.size()), kDeviceMarker, o.tag));
    }
    return n;
}

size_t SimAmplifier::pendingInputReports() const
{
    return unplugged_ ? 0 : link_->input.size();
}

void SimAmplifier::hostFlushInput()
{
    if (!unplugged_)
        link_->input.clear();
}

void SimAmplifier::announce(std::vector<uint8_t> message, std::vector<Piece> pieces)
{
    link_->outgoing.push_back(link_->makeOutgoing(std::move(message), pieces));
    link_->promoteAnnouncement(*this);
}

// ---------------------------------------------------------------------------
// The amplifier behind the link

void SimAmplifier::messageComplete(std::vector<uint8_t> message)
{
    Link& l = *link_;
    std::array<uint8_t, kHeaderSize> head{};
    std::copy_n(message.begin(), std::min(message.size(), kHeaderSize), head.begin());

    ++counters_.messages;
    ++counters_.byId[GetBe16(&head[header::Id])];
    headers_.push_back(head);
    messages_.push_back(message);
    if (messages_.size() > kKeptMessages)
        messages_.pop_front();
    writeTrace(head);

    if (options_.unplugAt > 0 && counters_.messages == options_.unplugAt) {
        leaveBus();
        return;
    }

    l.setStatus(*this, options_.noAck ? MakeStatus(0)
                                      : MakeStatus(LinkAck, uint16_t(l.announcedLength),
                                                   l.hostTag, 0));
    handleMessage(message);
    if (options_.noAck && l.restartPending) {
        // No acknowledgement will ever be read, so nothing holds the restart back.
        restart();
        return;
    }
    l.promoteAnnouncement(*this);
}

void SimAmplifier::writeTrace(const std::array<uint8_t, kHeaderSize>& head) const
{
    if (options_.tracePath.empty())
        return;
    std::FILE* f = std::fopen(options_.tracePath.c_str(), "a");
    if (!f)
        return;
    std::fprintf(f, "id=%04X len=%04lX seq=%04X dest=%04X\n", GetBe16(&head[header::Id]),
                 static_cast<unsigned long>(GetBe32(&head[header::Length])),
                 GetBe16(&head[header::Sequence]), GetBe16(&head[header::Dest]));
    std::fclose(f);
}

std::vector<uint8_t> SimAmplifier::replyTo(const std::vector<uint8_t>& request, uint16_t id,
                                           size_t length)
{
    std::vector<uint8_t> r(length, 0);
    r[header::Format] = request[header::Format];
    r[header::HeaderLength] = uint8_t(kHeaderSize);
    PutBe32(&r[header::Length], uint32_t(length));
    PutBe16(&r[header::Source], options_.address);
    // The sub-addresses swap sides with the device addresses.
    std::copy_n(&request[header::DestSub], 4, &r[header::SourceSub]);
    std::copy_n(&request[header::Source], 2, &r[header::Dest]);
    std::copy_n(&request[header::SourceSub], 4, &r[header::DestSub]);
    PutBe16(&r[header::Id], options_.wrongId ? uint16_t(id + 1) : id);
    std::copy_n(&request[header::Flags], 2, &r[header::Flags]);
    r[header::Fixed] = request[header::Fixed];
    PutBe16(&r[header::Sequence], link_->sequence++);
    return r;
}

void SimAmplifier::queueReply(std::vector<uint8_t> reply)
{
    if (options_.noReply)
        return;
    ++counters_.repliesSent;
    link_->outgoing.push_back(link_->makeOutgoing(std::move(reply), {}));
    link_->outgoing.back().leaveAfterFirstPiece =
        options_.leaveInReplyAt > 0 && counters_.messages == options_.leaveInReplyAt;
}

// A reply cut short: fewer bytes go out than its header's length field says.
void SimAmplifier::cutReply(std::vector<uint8_t>& reply, int bytes)
{
    if (bytes > 0 && size_t(bytes) < reply.size())
        reply.resize(size_t(bytes));
}

void SimAmplifier::clearFaults()
{
    const SimOptions plain;
    options_.busy = plain.busy;
    options_.noAccept = plain.noAccept;
    options_.noAck = plain.noAck;
    options_.stall = plain.stall;
    options_.latencyMs = plain.latencyMs;
    options_.wrongId = plain.wrongId;
    options_.noReply = plain.noReply;
    options_.reject = plain.reject;
    options_.unplugAt = plain.unplugAt;
    options_.leaveInReplyAt = plain.leaveInReplyAt;
    options_.shortInfo = plain.shortInfo;
    options_.shortVerify = plain.shortVerify;
    link_->busyLeft = 0;
}

void SimAmplifier::handleMessage(const std::vector<uint8_t>& m)
{
    if (m.size() < kHeaderSize)
        return;
    // Like every device on the bus it only listens to its own address and to
    // messages for everyone.
    uint16_t dest = GetBe16(&m[header::Dest]);
    if (dest != options_.address && dest != kBroadcastAddress)
        return;

    Link& l = *link_;
    switch (GetBe16(&m[header::Id])) {
    case MsgDeviceInfo: {
        auto r = replyTo(m, MsgDeviceInfo, kDeviceInfoLength);
        PutBe16(&r[deviceinfo::SenderAddress], options_.address);
        r[deviceinfo::SenderAddress + 2] = kInfoKind;
        PutBe16(&r[kInfoCountOffset], kSerialByteCount);
        std::copy(l.serial.begin(), l.serial.end(), r.begin() + deviceinfo::Serial);
        PutBe16(&r[kInfoWordOffset], kInfoWord);
        r[kInfoTrailerOffset] = kInfoTrailer;
        cutReply(r, options_.shortInfo);
        queueReply(std::move(r));
        break;
    }

    case MsgAssignSerial:
        if (m.size() >= assignserial::NewSerial + 16)
            std::copy_n(m.begin() + assignserial::NewSerial, 16, l.serial.begin());
        break;

    case MsgGetVersion:
        queueReply(versionReply(m));
        break;

    case MsgFlashBegin:
        flash_.fill(0xFF);
        finishedImage_ = false;
        break;

    case MsgFlashBlock: {
        if (m.size() < flash::BlockData)
            break;
        uint32_t address = GetBe32(&m[flash::BlockAddress]);
        size_t count = std::min<size_t>({GetBe16(&m[flash::BlockLength]), kFlashBlockSize,
                                         m.size() - flash::BlockData});
        if (address < kFlashSize && count <= kFlashSize - address)
            std::copy_n(m.begin() + flash::BlockData, count, flash_.begin() + address);
        break;
    }

    case MsgFlashVerify: {
        bool ok = false;
        if (m.size() >= flash::VerifyCrc + 2 && !options_.reject)
            ok = Crc16(flash_) == GetBe16(&m[flash::VerifyCrc]);
        auto r = replyTo(m, MsgFlashVerify, kFlashVerifyLength);
        r[flash::VerifyResult] = ok ? 1 : 0;
        cutReply(r, options_.shortVerify);
        queueReply(std::move(r));
        break;
    }

    case MsgFlashFinish:
        if (!options_.flashOutPath.empty()) {
            std::ofstream out(options_.flashOutPath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(flash_.data()), std::streamsize(flash_.size()));
        }
        l.restartPending = true;
        finishedImage_ = true;
        break;

    default:
        break;
    }
}

std::vector<uint8_t> SimAmplifier::versionReply(const std::vector<uint8_t>& request)
{
    uint16_t asked = request.size() >= version::ItemCount + 2
        ? GetBe16(&request[version::ItemCount])
        : 0;
    // The amplifier knows two texts: its micro version and its boot loader's.
    size_t items = std::min<size_t>(asked, 2);
    auto itemNumber = [&](size_t i) -> uint16_t {
        size_t at = version::FirstItem + 2 * i;
        return at + 2 <= request.size() ? GetBe16(&request[at]) : 0;
    };

    std::vector<uint8_t> body;
    AppendBe16(body, uint16_t(items));
    for (size_t i = 0; i < items; ++i) {
        const std::string& text = i == 0 ? micro_ : options_.boot;
        AppendBe16(body, itemNumber(i));
        body.push_back(kTextItemType);
        AppendBe16(body, uint16_t(2 * text.size()));
        AppendText(body, text);
    }
    if (items == 1 && !options_.flashUnavailable) {
        // The amplifier's own form follows its micro version, as the host
        // expects: four numbers up to 1.108, five characters from 1.109 on.
        if (MicroVersionNumber(micro_) >= kFiveCharFlashFrom)
            body.insert(body.end(), options_.flashText.begin(), options_.flashText.end());
        else
            body.insert(body.end(), options_.flash.begin(), options_.flash.begin() + 4);
    }

    auto r = replyTo(request, MsgGetVersion, kHeaderSize + body.size());
    std::copy(body.begin(), body.end(), r.begin() + kHeaderSize);
    return r;
}

// ---------------------------------------------------------------------------
// Life cycle

void SimAmplifier::replug()
{
    unplugged_ = false;
    link_->resetIdle();

    // Only a finished image is booted, at the restart the finish brings about;
    // a tagged sample image says what it is. Unplugged in between, the
    // amplifier keeps running what it ran.
    if (!finishedImage_)
        return;
    finishedImage_ = false;
    if (!std::equal(kSampleMagic.begin(), kSampleMagic.end(), flash_.begin()))
        return;
    switch (SampleKind(flash_[kSampleKindOffset])) {
    case SampleKind::BootUpgrade:
        if (MicroVersionNumber(micro_) < kBootUpgradeVersion)
            micro_ = kBootUpgradeText;
        break;
    case SampleKind::Firmware: {
        auto first = flash_.begin() + kSampleVersionOffset;
        auto last = std::find(first, first + kSampleVersionSize, uint8_t(0));
        if (last != first)
            micro_.assign(first, last);
        break;
    }
    }
}

void SimAmplifier::restart()
{
    link_->resetIdle();
    ++counters_.restarts;
    unplugged_ = true;
    if (onRemoved)
        onRemoved(true);
}

void SimAmplifier::leaveBus()
{
    if (unplugged_)
        return;
    link_->resetIdle();
    unplugged_ = true;
    if (onRemoved)
        onRemoved(false);
}

} // namespace halvo::sim
