#include "link/LinkPump.h"

#include "link/Reports.h"
#include "protocol/ByteOrder.h"

#include <array>
#include <optional>

namespace halvo {

namespace {

using Status = std::array<uint8_t, kControlReportSize>;

bool ReadStatus(HidDevice& device, Status& status)
{
    status.fill(0);
    status[control::Id] = kControlReportId;
    status[control::Code] = 0;
    return device.getFeature(status);
}

// The device announced a message: remember its length and tag.
void TakeAnnouncement(LinkState& link, const Status& status)
{
    link.RxLength = GetLe(status.data(), control::DeviceLength);
    link.RxTag = status[control::Byte7];
}

// Reads one input report into DataReport and takes its piece. Nullopt when no
// report came yet; TooShort also stands for a read that failed.
std::optional<PieceTaken> ReadPiece(LinkState& link, HidDevice& device, size_t requestSize)
{
    link.DataReport[piece::Id] = kInputReportId;
    const InputRead got = device.read(std::span<uint8_t>(link.DataReport.data(), requestSize));
    switch (got.result) {
    case ReadResult::NotYet:
        return std::nullopt;
    case ReadResult::Failed:
        return PieceTaken::TooShort;
    case ReadResult::Report:
        break;
    }
    return TakePiece(link, got.size);
}

void SendAllChunks(LinkState& link, HidDevice& device)
{
    do {
        SendChunk(link, device);
    } while (link.TxRemaining > 0);
}

} // namespace

void MainPumpTick(LinkState& link, HidDevice* device, bool deviceOpen, const LogFn& log)
{
    if (!deviceOpen || !device)
        return;

    // Status poll: one read shared by both machines, none while pieces come in.
    // A read that failed or came back short brought no status at all: whatever
    // the buffer holds then is not the device's word.
    Status status{};
    status[control::Id] = kControlReportId;
    bool statusSeen = false;
    if (link.ReceiveState != ReceiveStep::Pieces) {
        if (ReadStatus(*device, status)) {
            device->flushQueue();
            statusSeen = status[control::Code] != 0;
        } else {
            status[control::Code] = 0;
        }
    }

    if (link.SendPending) {
        switch (link.SendState) {
        case SendStep::Announce:
            link.TxChunkIndex = 0;
            link.TxOffset = 0;
            SendLinkStart(link, *device);
            link.SendState = SendStep::AwaitAccept;
            break;
        case SendStep::AwaitAccept:
            if (!statusSeen)
                break;
            if (status[control::Code] == LinkAccept)
                link.SendState = SendStep::Pieces;
            if (status[control::Byte7] == control::kBusy) {
                // Busy whatever the code: back off and announce again.
                link.SendState = SendStep::BackOff;
                link.RetryTicks = 5;
            } else {
                // Any other status is consumed here, so the receive machine
                // does not act on it this tick.
                status[control::Code] = 0;
                link.TxRemaining = int32_t(link.TxLength);
            }
            break;
        case SendStep::Pieces:
            SendAllChunks(link, *device);
            link.SendState = SendStep::End;
            break;
        case SendStep::End:
            SendLinkEnd(link, *device);
            link.SendState = SendStep::AwaitAck;
            break;
        case SendStep::AwaitAck:
            if (statusSeen && status[control::Code] == LinkAck) {
                link.SendState = SendStep::Announce;
                link.SendPending = false;
            }
            break;
        case SendStep::BackOff:
            if (link.RetryTicks > 0 && --link.RetryTicks == 0)
                link.SendState = SendStep::Announce;
            break;
        }
    }

    switch (link.ReceiveState) {
    case ReceiveStep::Idle:
        if (status[control::Code] == LinkStart) {
            TakeAnnouncement(link, status);
            SendLinkAccept(link, *device);
            link.RxTotal = 0;
            link.ReceiveState = ReceiveStep::Pieces;
        }
        break;
    case ReceiveStep::Pieces:
        switch (ReadPiece(link, *device, kMainReadSize).value_or(PieceTaken::More)) {
        case PieceTaken::TooShort:
            if (log)
                log(kBadReadText);
            break;
        case PieceTaken::More:
            break;
        case PieceTaken::Last:
            link.ReceiveState = ReceiveStep::AwaitEnd;
            break;
        }
        break;
    case ReceiveStep::AwaitEnd:
        if (status[control::Code] == LinkEnd) {
            SendLinkAck(link, *device);
            link.ReceiveState = ReceiveStep::Idle;
            link.ReplyReady = true;
        }
        break;
    }
}

namespace {

bool ServiceSendStep(LinkState& link, HidDevice& device)
{
    Status status{};
    switch (link.SendState) {
    case SendStep::Announce:
        link.TxChunkIndex = 0;
        link.TxOffset = 0;
        SendLinkStart(link, device);
        link.SendState = SendStep::AwaitAccept;
        break;
    case SendStep::AwaitAccept:
        // The service pump takes any accept, busy or not.
        if (ReadStatus(device, status) && status[control::Code] == LinkAccept)
            link.SendState = SendStep::Pieces;
        break;
    case SendStep::Pieces:
        link.TxRemaining = int32_t(link.TxLength);
        SendAllChunks(link, device);
        link.SendState = SendStep::End;
        break;
    case SendStep::End:
        SendLinkEnd(link, device);
        link.SendState = SendStep::AwaitAck;
        break;
    case SendStep::AwaitAck:
        if (ReadStatus(device, status) && status[control::Code] == LinkAck) {
            link.SendState = SendStep::Announce;
            link.SendPending = false;
            if (link.SerialSent == SerialSending::Assignment) {
                link.SerialSent = SerialSending::None;
                return true;
            }
        }
        break;
    case SendStep::BackOff:
        // The service pump has no back-off; a state it never enters.
        link.SendState = SendStep::Announce;
        break;
    }
    return false;
}

// Replies built in the status buffer itself, so bytes 0, 4 and 5 go back as
// the device sent them.
void ReplyInStatus(LinkState& link, HidDevice& device, Status& status, uint8_t code)
{
    status[control::Code] = code;
    PutLe(status.data(), control::DeviceLength, link.RxLength);
    status[control::Byte6] = uint8_t(link.RxTag);
    status[control::Byte7] = 0;
    device.setFeature(status);
}

void ServiceReceiveStep(LinkState& link, HidDevice& device)
{
    Status status{};
    if (link.ReceiveState != ReceiveStep::Pieces && !ReadStatus(device, status))
        return;
    switch (link.ReceiveState) {
    case ReceiveStep::Idle:
        if (status[control::Code] == LinkStart) {
            TakeAnnouncement(link, status);
            ReplyInStatus(link, device, status, LinkAccept);
            link.RxTotal = 0;
            link.ReceiveState = ReceiveStep::Pieces;
        }
        break;
    case ReceiveStep::Pieces:
        // A failed or short read is simply tried again, without a log line.
        if (ReadPiece(link, device, kServiceReadSize) == PieceTaken::Last)
            link.ReceiveState = ReceiveStep::AwaitEnd;
        break;
    case ReceiveStep::AwaitEnd:
        if (status[control::Code] == LinkEnd) {
            ReplyInStatus(link, device, status, LinkAck);
            link.ReceiveState = ReceiveStep::Idle;
            link.ReplyReady = true;
        }
        break;
    }
}

} // namespace

bool ServicePumpStep(LinkState& link, HidDevice* device, bool deviceOpen)
{
    if (!device)
        return false;
    if (link.SendPending)
        return ServiceSendStep(link, *device);
    if (deviceOpen)
        ServiceReceiveStep(link, *device);
    return false;
}

} // namespace halvo
