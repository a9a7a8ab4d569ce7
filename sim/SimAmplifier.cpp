#include "sim/SimAmplifier.h"

#include "link/Reports.h"
#include "protocol/ByteOrder.h"
#include "protocol/Crc16.h"
#include "protocol/SampleImage.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace halvo::sim {

namespace {

// The sample upgrade raises an older amplifier's micro version to this.
constexpr int32_t kBootUpgradeVersion = 1004;
constexpr const char* kBootUpgradeText = "1.004";

constexpr size_t kKeptMessages = 2048;

using Status = ControlReportBytes;
using Report = DataReportBytes;

// A status as the amplifier shows it: its 16-bit message length in bytes 2-3.
Status MakeStatus(uint8_t code, uint16_t length = 0, uint8_t byte6 = 0, uint8_t byte7 = 0)
{
    return MakeControlReport(code, length, byte6, byte7);
}

// The micro version as the host reads it from the amplifier's text.
int32_t MicroNumber(const std::string& text)
{
    return MicroVersionNumber(text).value_or(0);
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
        setStatus(amp, MakeStatus(LinkStart, uint16_t(o.message.size()), control::kMarker, o.tag));
    }

    Outgoing makeOutgoing(std::vector<uint8_t> message, const std::vector<Piece>& pieces)
    {
        Outgoing o;
        o.tag = nextTag++;
        auto addReport = [&](uint16_t length, const uint8_t* data, size_t count) {
            o.reports.push_back(MakePiece(kInputReportId, o.tag, uint16_t(o.reports.size()), length,
                                          std::span<const uint8_t>(data, count)));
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

const std::array<uint8_t, kImageSize>& SimAmplifier::flash() const
{
    // An amplifier fresh from the factory has erased flash.
    static const std::array<uint8_t, kImageSize> erased = [] {
        std::array<uint8_t, kImageSize> a;
        a.fill(0xFF);
        return a;
    }();
    return flash_ ? *flash_ : erased;
}

std::array<uint8_t, kImageSize>& SimAmplifier::Flash()
{
    if (!flash_) {
        flash_ = std::make_unique<std::array<uint8_t, kImageSize>>();
        flash_->fill(0xFF);
    }
    return *flash_;
}

SimAmplifier::SimAmplifier(SimOptions options, Clock clock)
    : options_(std::move(options))
    , clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , link_(std::make_shared<Link>())
{
    // Not on the bus before it is plugged in.
    unplugged_ = options_.absent || options_.arriveMs > 0;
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
        l.announcedLength = GetLe(report.data(), control::Length);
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
    size_t len = std::min<size_t>(GetLe(report.data(), piece::Length), kPieceDataSize);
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
        l.setStatus(*this, MakeStatus(LinkEnd, uint16_t(o.message.size()), control::kMarker, o.tag));
    }
    return n;
}

size_t SimAmplifier::pendingInputReports() const
{
    return unplugged_ ? 0 : link_->input.size();
}

bool SimAmplifier::endsMessageBeforeItsPieces(std::span<const uint8_t> report) const
{
    const Link& l = *link_;
    const bool isEnd = report.size() == kControlReportSize && report[0] == kControlReportId &&
                       GetLe(report.data(), control::Code) == LinkEnd;
    return isEnd && !unplugged_ && l.collecting && l.incoming.size() < l.announcedLength;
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
    ++counters_.byId[uint16_t(GetBe(head.data(), header::Id))];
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
    std::fprintf(f, "id=%04X len=%04lX seq=%04X dest=%04X\n", uint16_t(GetBe(head.data(), header::Id)),
                 static_cast<unsigned long>(GetBe(head.data(), header::Length)),
                 uint16_t(GetBe(head.data(), header::Sequence)), uint16_t(GetBe(head.data(), header::Dest)));
    std::fclose(f);
}

std::vector<uint8_t> SimAmplifier::replyTo(const std::vector<uint8_t>& request, uint16_t id,
                                           size_t length)
{
    std::vector<uint8_t> r(length, 0);
    r[header::Format] = request[header::Format];
    r[header::HeaderLength] = uint8_t(kHeaderSize);
    PutBe(r.data(), header::Length, uint32_t(length));
    PutBe(r.data(), header::Source, options_.address);
    // The sub-addresses swap sides with the device addresses.
    std::copy_n(&request[header::DestSub], 4, &r[header::SourceSub]);
    std::copy_n(&request[header::Source], 2, &r[header::Dest]);
    std::copy_n(&request[header::SourceSub], 4, &r[header::DestSub]);
    PutBe(r.data(), header::Id, options_.wrongId ? uint16_t(id + 1) : id);
    std::copy_n(&request[header::Flags], 2, &r[header::Flags]);
    r[header::Fixed] = request[header::Fixed];
    PutBe(r.data(), header::Sequence, link_->sequence++);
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
    static_cast<SimFaults&>(options_) = SimFaults{};
    link_->busyLeft = 0;
}

void SimAmplifier::handleMessage(const std::vector<uint8_t>& m)
{
    if (m.size() < kHeaderSize)
        return;
    // Like every device on the bus it only listens to its own address and to
    // messages for everyone.
    uint16_t dest = uint16_t(GetBe(m.data(), header::Dest));
    if (dest != options_.address && dest != kBroadcastAddress)
        return;

    Link& l = *link_;
    switch (uint16_t(GetBe(m.data(), header::Id))) {
    case MsgDeviceInfo: {
        using namespace deviceinfo;
        auto r = replyTo(m, MsgDeviceInfo, kDeviceInfoLength);
        PutBe(r.data(), SenderAddress, options_.address);
        PutBe(r.data(), Kind, kKind);
        PutBe(r.data(), SerialCount, kSerialBytes);
        std::copy(l.serial.begin(), l.serial.end(), r.begin() + Serial.offset);
        PutBe(r.data(), Word, kWord);
        PutBe(r.data(), Trailer, kTrailer);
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
        Flash().fill(0xFF);
        finishedImage_ = false;
        break;

    case MsgFlashBlock: {
        if (m.size() < flash::BlockData)
            break;
        uint32_t address = GetBe(m.data(), flash::BlockAddress);
        size_t count = std::min<size_t>({size_t(GetBe(m.data(), flash::BlockLength)), kFlashBlockSize,
                                         m.size() - flash::BlockData});
        if (address < kImageSize && count <= kImageSize - address)
            std::copy_n(m.begin() + flash::BlockData, count, Flash().begin() + address);
        break;
    }

    case MsgFlashVerify: {
        bool ok = false;
        if (m.size() >= flash::VerifyCrc + 2 && !options_.reject)
            ok = Crc16(flash()) == uint16_t(GetBe(m.data(), flash::VerifyCrc));
        auto r = replyTo(m, MsgFlashVerify, kFlashVerifyLength);
        r[flash::VerifyResult] = ok ? 1 : 0;
        cutReply(r, options_.shortVerify);
        queueReply(std::move(r));
        break;
    }

    case MsgFlashFinish:
        if (!options_.flashOutPath.empty()) {
            std::ofstream out(options_.flashOutPath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(flash().data()), std::streamsize(flash().size()));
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
    using namespace version;
    const uint16_t asked = request.size() >= ItemCount.end() ? uint16_t(GetBe(request.data(), ItemCount)) : 0;
    // The amplifier knows two texts: its micro version and its boot loader's.
    const size_t items = std::min<size_t>(asked, 2);
    auto itemNumber = [&](size_t i) -> uint16_t {
        const Field asked{FirstItem.offset + FirstItem.width * i, FirstItem.width};
        return asked.end() <= request.size() ? uint16_t(GetBe(request.data(), asked)) : 0;
    };

    // The reply, header first, its items one after the other.
    std::vector<uint8_t> r(FirstReplyItem);
    PutBe(r.data(), ItemCount, uint16_t(items));
    for (size_t i = 0; i < items; ++i) {
        const std::string& text = i == 0 ? micro_ : options_.boot;
        const size_t at = r.size();
        r.resize(at + item::Text + 2 * text.size());
        PutBe(r.data() + at, item::Number, itemNumber(i));
        PutBe(r.data() + at, item::Type, kTextType);
        PutBe(r.data() + at, item::TextCount, uint16_t(2 * text.size()));
        for (size_t c = 0; c < text.size(); ++c)
            r[at + item::Text + 2 * c + 1] = uint8_t(text[c]);
    }
    if (items == 1 && !options_.flashUnavailable) {
        // The amplifier's own form follows its micro version, as the host
        // expects: four numbers up to 1.108, five characters from 1.109 on.
        if (MicroNumber(micro_) > kLastFourNumberFlashVersion)
            r.insert(r.end(), options_.flashText.begin(), options_.flashText.end());
        else
            r.insert(r.end(), options_.flash.begin(), options_.flash.begin() + 4);
    }

    auto reply = replyTo(request, MsgGetVersion, r.size());
    std::copy(r.begin() + kHeaderSize, r.end(), reply.begin() + kHeaderSize);
    return reply;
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
    const std::optional<SampleName> name = ReadSampleName(flash());
    if (!name)
        return;
    switch (name->kind) {
    case SampleKind::BootUpgrade:
        if (MicroNumber(micro_) < kBootUpgradeVersion)
            micro_ = kBootUpgradeText;
        break;
    case SampleKind::Firmware:
        if (!name->version.empty())
            micro_ = name->version;
        break;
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
