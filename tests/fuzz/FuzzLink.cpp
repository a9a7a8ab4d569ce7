// The link machines, tick by tick, against a hostile device: the input is a
// script (LinkScript.h) of what the device answers, which pump runs and what
// the host queues. Whatever the device does, the machines must stay inside
// their buffers, send only the queued message, count a reply without writing
// past RxMessage, come back to rest at ResetLink, and never spend a tick
// without bound.

#include "link/LinkPump.h"
#include "link/Reports.h"
#include "protocol/ByteOrder.h"
#include "tests/fuzz/LinkScript.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace halvo::fuzz {
namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "link invariant broken: %s\n", what);
    std::abort();
}

void Require(bool condition, const char* what)
{
    if (!condition)
        Fail(what);
}

// The most any one tick may ask of the device: one status read and its flush,
// two commands (the send and the receive machine each), one input read, and
// every piece of a 1024-byte message.
constexpr int kMaxPieces = int((kMessageBufferSize + kPieceDataSize - 1) / kPieceDataSize);
struct CallBounds {
    int statusReads = 1;
    int flushReads = HidDevice::kFlushLimit;
    int commands = 2;
    int pieceReads = 1;
    int writes = kMaxPieces;
};
// Far above any bound: a tick that reaches it is looping, and stops here with a
// stack instead of at libFuzzer's time-out.
constexpr int kRunawayCalls = 4 * (1 + HidDevice::kFlushLimit + 2 + 1 + kMaxPieces);

struct CallCounts {
    int statusReads = 0;
    int flushReads = 0;
    int commands = 0;
    int pieceReads = 0;
    int writes = 0;
    int total = 0;
};

// The bytes LinkState keeps behind RxMessage. A write past RxMessage's end lands
// here, inside the object, where AddressSanitizer does not look.
struct BehindRx {
    std::array<uint8_t, kControlReportSize> control{};
    std::array<uint8_t, kDataBufferSize> data{};
    bool operator==(const BehindRx&) const = default;
};
static_assert(offsetof(LinkState, ControlReport) == offsetof(LinkState, RxMessage) + kMessageBufferSize,
              "the control report lies right behind RxMessage");

BehindRx Behind(const LinkState& link) { return {link.ControlReport, link.DataReport}; }

// What the host queued last: the pumps only ever read it.
struct HostMessage {
    MessageBuffer bytes{};
    size_t length = 0;
};

class HostileDevice final : public HidDevice {
public:
    HostileDevice(LinkState& link, const HostMessage& host)
        : HidDevice({"HALVO", "Ver 1.005", "", "fuzz"}), link_(link), host_(host)
    {
        open();
    }

    struct Input {
        InputKind kind = InputKind::NotYet;
        std::vector<uint8_t> bytes;
    };

    std::deque<std::optional<std::vector<uint8_t>>> statuses; // nullopt: a failed read
    std::deque<Input> inputs;
    bool flood = false;
    int leaveAfterCalls = -1;   // counts down to the call that finds the device gone
    CallCounts calls;
    // Taken right after each input read into DataReport: nothing may change
    // these bytes while the piece is taken.
    std::optional<BehindRx> afterPieceRead;

private:
    // False when the device leaves at this call.
    bool call()
    {
        Require(isOpen() && !gone(), "a hook was called on a closed or removed device");
        if (++calls.total > kRunawayCalls)
            Fail("a tick keeps calling the device");
        if (leaveAfterCalls >= 0 && leaveAfterCalls-- == 0) {
            markGone();
            return false;
        }
        return true;
    }

    std::optional<OpenFailure> openHandle() override { return std::nullopt; }
    void closeHandle() override {}

    int getFeatureReport(std::span<uint8_t> report, std::string& error) override
    {
        ++calls.statusReads;
        Require(report.size() == kControlReportSize, "a status read of another size than the control report");
        if (!call()) {
            error = "removed";
            return -1;
        }
        std::optional<std::vector<uint8_t>> s = std::vector<uint8_t>{kControlReportId, 0, 0, 0, 0, 0, 0, 0};
        if (!statuses.empty()) {
            s = std::move(statuses.front());
            statuses.pop_front();
        }
        if (!s) {
            error = "scripted failure";
            return -1;
        }
        const size_t n = std::min(s->size(), report.size());
        std::copy_n(s->begin(), n, report.begin());
        return int(n);
    }

    int sendFeatureReport(std::span<const uint8_t> report, std::string& error) override
    {
        ++calls.commands;
        // The service pump answers in the device's own status buffer, report id
        // included, so only the size is the host's own.
        Require(report.size() == kControlReportSize, "a command of another size than the control report");
        if (!call()) {
            error = "removed";
            return -1;
        }
        return int(report.size());
    }

    int writeReport(std::span<const uint8_t> report, std::string& error) override
    {
        ++calls.writes;
        Require(report.size() == kDataReportSize, "an output report of another size than 64 bytes");
        Require(report[piece::Id] == kOutputReportId, "an output report without its id");
        const size_t length = GetLe16(&report[piece::Length]);
        Require(length <= kPieceDataSize, "a piece longer than 58 bytes");
        const size_t offset = size_t(GetLe16(&report[piece::Index])) * kPieceDataSize;
        Require(host_.length == link_.TxLength, "TxLength is not the queued length");
        Require(offset < host_.length, "a piece beyond the queued message");
        Require(length == std::min(kPieceDataSize, host_.length - offset),
                "a piece that does not cover its part of the message");
        Require(std::equal(report.begin() + piece::Data, report.begin() + piece::Data + length,
                           host_.bytes.begin() + offset),
                "piece data that is not the queued message's");
        Require(std::all_of(report.begin() + piece::Data + length, report.end(), [](uint8_t b) { return b == 0; }),
                "bytes after a piece's data");
        if (!call()) {
            error = "removed";
            return -1;
        }
        return int(report.size());
    }

    int readReport(std::span<uint8_t> buffer, int, std::string& error) override
    {
        const bool piece = buffer.data() == link_.DataReport.data();
        if (piece) {
            ++calls.pieceReads;
            Require(buffer.size() == kMainReadSize || buffer.size() == kServiceReadSize,
                    "an input read of neither pump's request size");
        } else {
            ++calls.flushReads;
        }
        if (!call()) {
            error = "removed";
            return -1;
        }
        // A flooding device repeats its last report without a copy: the flush
        // reads hundreds of them a tick.
        InputKind kind = flood && !last_.empty() ? InputKind::Report : InputKind::NotYet;
        if (!inputs.empty()) {
            kind = inputs.front().kind;
            if (kind == InputKind::Report)
                last_ = std::move(inputs.front().bytes);
            inputs.pop_front();
        }
        int got = 0;
        switch (kind) {
        case InputKind::NotYet:
            break;
        case InputKind::Failure:
            error = "scripted failure";
            return -1;
        case InputKind::Report:
            got = int(std::min(last_.size(), buffer.size()));
            std::copy_n(last_.begin(), got, buffer.begin());
            break;
        }
        if (piece)
            afterPieceRead = Behind(link_);
        return got;
    }

    LinkState& link_;
    const HostMessage& host_;
    std::vector<uint8_t> last_;
};

class Harness {
public:
    Harness()
        : link_(std::make_unique<LinkState>()), host_(std::make_unique<HostMessage>()), device_(newDevice())
    {
    }

    void play(ScriptReader& script)
    {
        while (!script.done()) {
            switch (Op(script.byte() % kOpCount)) {
            case Op::Tick:
                tick(script.byte());
                break;
            case Op::Status: {
                const size_t n = script.byte() % (kStatusBytesMax + 1);
                if (n == 0)
                    device_->statuses.push_back(std::nullopt);
                else
                    device_->statuses.push_back(script.bytes(n));
                break;
            }
            case Op::Input: {
                const auto kind = InputKind(script.byte() % kInputKindCount);
                HostileDevice::Input in{kind, {}};
                if (kind == InputKind::Report)
                    in.bytes = script.bytes(1 + script.byte() % kInputBytesMax);
                device_->inputs.push_back(std::move(in));
                break;
            }
            case Op::Queue:
                queue(script);
                break;
            case Op::Exchange:
                exchange(script.byte());
                break;
            case Op::Remove:
                if (const uint8_t k = script.byte(); k == 0)
                    device_->markGone();
                else
                    device_->leaveAfterCalls = k;
                break;
            case Op::Arrive:
                device_ = newDevice();
                break;
            case Op::Flood:
                device_->flood = !device_->flood;
                break;
            case Op::Consume:
                consume();
                break;
            case Op::Close:
                close();
                break;
            }
        }
    }

private:
    std::shared_ptr<HostileDevice> newDevice() { return std::make_shared<HostileDevice>(*link_, *host_); }

    void queue(ScriptReader& script)
    {
        const size_t length = 1 + script.le16() % kQueueLengthMax;
        const uint8_t flags = script.byte();
        const std::vector<uint8_t> pattern = script.bytes(script.byte());
        if (link_->SendPending)
            return;
        // As the builders do: the message's own bytes, the rest of the buffer as
        // an earlier message left it.
        for (size_t i = 0; i < length; ++i)
            link_->TxMessage[i] = pattern.empty() ? 0 : pattern[i % pattern.size()];
        host_->bytes = link_->TxMessage;
        host_->length = length;
        if (flags & kQueueAssignment)
            link_->SerialSent = SerialSending::Assignment;
        link_->QueueMessage(length);
    }

    void exchange(uint8_t flags)
    {
        servicePump_ = flags & kExchangeService;
        device_->calls = {};
        ResetLink(*link_, (flags & kExchangeNoDevice) ? nullptr : device_.get());
        const LinkState& l = *link_;
        Require(l.SendState == SendStep::Announce && l.ReceiveState == ReceiveStep::Idle,
                "a machine not at its start after ResetLink");
        Require(!l.SendPending && !l.ReplyReady && l.RxTotal == 0, "something pending or ready after ResetLink");
        Require(device_->calls.commands <= 1 && device_->calls.statusReads <= 1 && device_->calls.total <= 2,
                "ResetLink asked more of the device than a reset and a status read");
        checkTxUntouched();
    }

    void close()
    {
        const bool pending = link_->SendPending;
        link_->ResetMachines();
        const LinkState& l = *link_;
        Require(l.SendState == SendStep::Announce && l.ReceiveState == ReceiveStep::Idle && !l.ReplyReady &&
                    l.RxTotal == 0,
                "a machine not at rest after the connection closed");
        Require(l.SendPending == pending, "a queued message lost with the connection");
    }

    void consume()
    {
        if (!link_->ReplyReady)
            return;
        const size_t length = link_->ReplyLength();
        Require(length <= kMessageBufferSize, "a reply length beyond RxMessage");
        ReadDeviceInfoReply(link_->RxMessage, length);
        VerifyAccepted(link_->RxMessage, length);
        ReadMicroVersionReply(link_->RxMessage);
        ReadBatchVersionReply(link_->RxMessage);
        link_->ReplyReady = false;
    }

    void tick(uint8_t flags)
    {
        LinkState& l = *link_;
        HidDevice* device = (flags & kTickNoDevice) ? nullptr : device_.get();
        const bool open = !(flags & kTickClosed);
        const ReceiveStep receiveBefore = l.ReceiveState;
        const uint32_t totalBefore = l.RxTotal;
        const bool pendingBefore = l.SendPending;
        const SerialSending serialBefore = l.SerialSent;
        device_->calls = {};
        device_->afterPieceRead.reset();

        bool assignmentDone = false;
        if (servicePump_)
            assignmentDone = ServicePumpStep(l, device, open);
        else
            MainPumpTick(l, device, open, [](const std::string&) {});

        const CallCounts& c = device_->calls;
        const CallBounds bound;
        Require(c.statusReads <= bound.statusReads && c.flushReads <= bound.flushReads &&
                    c.commands <= bound.commands && c.pieceReads <= bound.pieceReads && c.writes <= bound.writes,
                "a tick asked more of the device than one step may");

        checkTxUntouched();
        Require(l.SendPending || l.SendState == SendStep::Announce, "a send machine moved with nothing queued");

        // A new message starts counting at 0; within one, RxTotal only grows, by
        // at most one piece a tick.
        const bool newMessage = receiveBefore == ReceiveStep::Idle && l.ReceiveState == ReceiveStep::Pieces;
        if (newMessage) {
            Require(l.RxTotal == 0, "a new message does not start at 0");
        } else {
            Require(l.RxTotal >= totalBefore, "RxTotal shrank within a message");
            Require(l.RxTotal - totalBefore <= kPieceDataSize, "RxTotal grew by more than a piece");
        }
        if (l.RxTotal > totalBefore && totalBefore < kMessageBufferSize) {
            const size_t n = std::min<size_t>(l.RxTotal, kMessageBufferSize) - totalBefore;
            Require(std::equal(l.RxMessage.begin() + totalBefore, l.RxMessage.begin() + totalBefore + n,
                               l.DataReport.begin() + piece::Data),
                    "a piece not stored where the message stood");
        }
        if (device_->afterPieceRead)
            Require(Behind(l) == *device_->afterPieceRead, "bytes behind RxMessage changed while a piece was taken");

        if (assignmentDone)
            Require(serialBefore == SerialSending::Assignment && pendingBefore && !l.SendPending &&
                        l.SerialSent == SerialSending::None,
                    "an assignment reported done that was not sent and acknowledged");
    }

    void checkTxUntouched()
    {
        Require(link_->TxMessage == host_->bytes, "TxMessage changed under the pumps");
        Require(!link_->SendPending || link_->TxLength == host_->length, "TxLength is not the queued length");
    }

    std::unique_ptr<LinkState> link_;
    std::unique_ptr<HostMessage> host_;
    std::shared_ptr<HostileDevice> device_;
    bool servicePump_ = false;
};

} // namespace
} // namespace halvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    halvo::fuzz::ScriptReader script({data, size});
    halvo::fuzz::Harness harness;
    harness.play(script);
    return 0;
}
