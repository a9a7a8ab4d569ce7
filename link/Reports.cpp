#include "link/Reports.h"

#include "protocol/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace halvo {

namespace {

void SendControl(LinkState& link, HidDevice& device, uint8_t code, uint32_t length, uint8_t byte6,
                 uint8_t byte7)
{
    auto& r = link.ControlReport;
    r.fill(0);
    r[control::Id] = kControlReportId;
    r[control::Code] = code;
    PutLe32(&r[control::Length], length);
    r[control::Byte6] = byte6;
    r[control::Byte7] = byte7;
    device.setFeature(r);
}

} // namespace

void ResetLink(LinkState& link, HidDevice* device)
{
    link.ResetQueue();
    if (!device)
        return;
    SendControl(link, *device, LinkReset, 0, 0, 0);
    link.ControlReport.fill(0);
    link.ControlReport[control::Id] = kControlReportId;
    device->getFeature(link.ControlReport);
}

void SendLinkStart(LinkState& link, HidDevice& device)
{
    SendControl(link, device, LinkStart, link.TxLength, 1, uint8_t(link.TxTag));
}

void SendLinkAccept(LinkState& link, HidDevice& device)
{
    SendControl(link, device, LinkAccept, link.RxLength, uint8_t(link.RxTag), 0);
}

void SendLinkEnd(LinkState& link, HidDevice& device)
{
    SendControl(link, device, LinkEnd, link.TxLength, 1, uint8_t(link.TxTag));
    ++link.TxTag;
}

void SendLinkAck(LinkState& link, HidDevice& device)
{
    SendControl(link, device, LinkAck, link.RxLength, uint8_t(link.RxTag), 0);
}

void SendChunk(LinkState& link, HidDevice& device)
{
    auto& r = link.DataReport;
    std::fill_n(r.begin(), kDataReportSize, uint8_t(0));
    r[piece::Id] = kOutputReportId;
    r[piece::Tag] = uint8_t(link.TxTag);
    PutLe16(&r[piece::Index], uint16_t(link.TxChunkIndex));
    const int32_t len = std::min<int32_t>(link.TxRemaining, kPieceDataSize);
    PutLe16(&r[piece::Length], uint16_t(len));
    // TxLength never exceeds the buffer, so neither does the piece; the clamp
    // keeps a corrupted length from reading past TxMessage.
    const size_t available = link.TxOffset < kMessageBufferSize ? kMessageBufferSize - link.TxOffset : 0;
    std::memcpy(&r[piece::Data], link.TxMessage.data() + std::min<size_t>(link.TxOffset, kMessageBufferSize),
                std::min<size_t>(size_t(std::max(len, 0)), available));
    if (link.TxRemaining > int32_t(kPieceDataSize))
        link.TxOffset += kPieceDataSize;
    link.TxRemaining -= len;
    device.write(std::span<const uint8_t>(r.data(), kDataReportSize));
    ++link.TxChunkIndex;
}

PieceTaken TakePiece(LinkState& link, size_t received)
{
    if (received < piece::Data)
        return PieceTaken::TooShort;
    const uint16_t len = GetLe16(&link.DataReport[piece::Length]);
    const uint32_t n = std::min<uint32_t>(len, kPieceDataSize);
    if (received < piece::Data + n)
        return PieceTaken::TooShort;
    if (link.RxTotal < kMessageBufferSize) {
        const uint32_t room = uint32_t(kMessageBufferSize) - link.RxTotal;
        std::memcpy(link.RxMessage.data() + link.RxTotal, &link.DataReport[piece::Data], std::min(n, room));
    }
    link.RxTotal += n;
    return len >= kPieceDataSize ? PieceTaken::More : PieceTaken::Last;
}

} // namespace halvo
