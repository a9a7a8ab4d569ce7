#include "link/LinkPump.h"

#include "link/Reports.h"
#include "protocol/ByteOrder.h"

#include <array>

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
    link.RxLength = GetLe16(&status[control::Length]);
    link.RxTag = status[control::Byte7];
}

ReadResult ReadPiece(LinkState& link, HidDevice& device, size_t requestSize)
{
    link.DataReport[piece::Id] = kInputReportId;
    return device.read(std::span<uint8_t>(link.DataReport.data(), requestSize));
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
    Status status{};
    status[control::Id] = kControlReportId;
    bool statusSeen = false;
    if (link.ReceiveState != 1 && ReadStatus(*device, status)) {
        device->flushQueue();
        statusSeen = status[control::Code] != 0;
    }

    if (link.SendPending) {
        switch (link.SendState) {
        case 0:
            link.TxChunkIndex = 0;
            link.TxOffset = 0;
            SendLinkStart(link, *device);
            link.SendState = 1;
            break;
        case 1:
            if (!statusSeen)
                break;
            if (status[control::Code] == LinkAccept)
                link.SendState = 2;
            if (status[control::Byte7] == control::kBusy) {
                // Busy whatever the code: back off and announce again.
                link.SendState = 5;
                link.RetryTicks = 5;
            } else {
                // Any other status is consumed here, so the receive machine
                // does not act on it this tick.
                status[control::Code] = 0;
                link.TxRemaining = int32_t(link.TxLength);
            }
            break;
        case 2:
            SendAllChunks(link, *device);
            link.SendState = 3;
            break;
        case 3:
            SendLinkEnd(link, *device);
            link.SendState = 4;
            break;
        case 4:
            if (statusSeen && status[control::Code] == LinkAck) {
                link.SendState = 0;
                link.SendPending = false;
            }
            break;
        case 5:
            if (link.RetryTicks > 0 && --link.RetryTicks == 0)
                link.SendState = 0;
            break;
        default:
            break;
        }
    }

    switch (link.ReceiveState) {
    case 0:
        if (status[control::Code] == LinkStart) {
            TakeAnnouncement(link, status);
            SendLinkAccept(link, *device);
            link.RxTotal = 0;
            link.ReceiveState = 1;
        }
        break;
    case 1:
        switch (ReadPiece(link, *device, kMainReadSize)) {
        case ReadResult::Failed:
            if (log)
                log(kBadReadText);
            break;
        case ReadResult::NotYet:
            break;
        case ReadResult::Report:
            if (!TakePiece(link))
                link.ReceiveState = 2;
            break;
        }
        break;
    case 2:
        if (status[control::Code] == LinkEnd) {
            SendLinkAck(link, *device);
            link.ReceiveState = 0;
            link.ReplyReady = true;
        }
        break;
    default:
        break;
    }
}

namespace {

bool ServiceSendStep(LinkState& link, HidDevice& device)
{
    Status status{};
    switch (link.SendState) {
    case 0:
        link.TxChunkIndex = 0;
        link.TxOffset = 0;
        SendLinkStart(link, device);
        link.SendState = 1;
        break;
    case 1:
        // The service pump takes any accept, busy or not.
        if (ReadStatus(device, status) && status[control::Code] == LinkAccept)
            link.SendState = 2;
        break;
    case 2:
        link.TxRemaining = int32_t(link.TxLength);
        SendAllChunks(link, device);
        link.SendState = 3;
        break;
    case 3:
        SendLinkEnd(link, device);
        link.SendState = 4;
        break;
    case 4:
        if (ReadStatus(device, status) && status[control::Code] == LinkAck) {
            link.SendState = 0;
            link.SendPending = false;
            if (link.SerialSent == 5) {
                link.SerialSent = 0;
                return true;
            }
        }
        break;
    default:
        break;
    }
    return false;
}

// Replies built in the status buffer itself, so bytes 0, 4 and 5 go back as
// the device sent them.
void ReplyInStatus(LinkState& link, HidDevice& device, Status& status, uint8_t code)
{
    status[control::Code] = code;
    PutLe16(&status[control::Length], uint16_t(link.RxLength));
    status[control::Byte6] = uint8_t(link.RxTag);
    status[control::Byte7] = 0;
    device.setFeature(status);
}

void ServiceReceiveStep(LinkState& link, HidDevice& device)
{
    Status status{};
    if (link.ReceiveState != 1 && !ReadStatus(device, status))
        return;
    switch (link.ReceiveState) {
    case 0:
        if (status[control::Code] == LinkStart) {
            TakeAnnouncement(link, status);
            ReplyInStatus(link, device, status, LinkAccept);
            link.RxTotal = 0;
            link.ReceiveState = 1;
        }
        break;
    case 1:
        if (ReadPiece(link, device, kServiceReadSize) == ReadResult::Report && !TakePiece(link))
            link.ReceiveState = 2;
        break;
    case 2:
        if (status[control::Code] == LinkEnd) {
            ReplyInStatus(link, device, status, LinkAck);
            link.ReceiveState = 0;
            link.ReplyReady = true;
        }
        break;
    default:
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
