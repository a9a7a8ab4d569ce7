/*
 * Turns the state in LinkState into reports and takes incoming pieces back out of it. Control
 * reports are assembled in ControlReport and sent at once, while SendChunk and TakePiece share
 * DataReport, so its bytes hold only until the next write or read. Progress lives in the Tx and Rx
 * counters, which the pumps set before the first piece of a message.
 */
#include "link/Reports.h"

#include "protocol/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace halvo {

ControlReportBytes MakeControlReport(uint8_t code, uint32_t length, uint8_t byte6, uint8_t byte7)
{
    ControlReportBytes r{};
    PutLe(r.data(), control::Id, kControlReportId);
    PutLe(r.data(), control::Code, code);
    PutLe(r.data(), control::Length, length);
    PutLe(r.data(), control::Byte6, byte6);
    PutLe(r.data(), control::Byte7, byte7);
    return r;
}

DataReportBytes MakePiece(uint8_t reportId, uint8_t tag, uint16_t index, uint16_t length,
                          std::span<const uint8_t> data)
{
    DataReportBytes r{};
    PutLe(r.data(), piece::Id, reportId);
    PutLe(r.data(), piece::Tag, tag);
    PutLe(r.data(), piece::Index, index);
    // The length field goes out as passed; only the copy below is capped at 58 bytes.
    PutLe(r.data(), piece::Length, length);
    std::copy_n(data.begin(), std::min(data.size(), piece::Data.width), r.begin() + piece::Data.offset);
    return r;
}

namespace {

void SendControl(LinkState& link, HidDevice& device, uint8_t code, uint32_t length, uint8_t byte6,
                 uint8_t byte7)
{
    link.ControlReport = MakeControlReport(code, length, byte6, byte7);
    device.setFeature(link.ControlReport);
}

} // namespace

void ResetLink(LinkState& link, HidDevice* device)
{
    // Local state resets even without a device; TxTag is left alone and keeps counting.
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
    SendControl(link, device, LinkStart, link.TxLength, control::kMarker, uint8_t(link.TxTag));
}

// Echoes the announced length and tag, so RxLength and RxTag must be set first.
void SendLinkAccept(LinkState& link, HidDevice& device)
{
    SendControl(link, device, LinkAccept, link.RxLength, uint8_t(link.RxTag), 0);
}

void SendLinkEnd(LinkState& link, HidDevice& device)
{
    SendControl(link, device, LinkEnd, link.TxLength, control::kMarker, uint8_t(link.TxTag));
    // Advancing only here gives LinkStart, the pieces and LinkEnd one tag; on the wire 255 is
    // followed by 0.
    ++link.TxTag;
}

void SendLinkAck(LinkState& link, HidDevice& device)
{
    SendControl(link, device, LinkAck, link.RxLength, uint8_t(link.RxTag), 0);
}

void SendChunk(LinkState& link, HidDevice& device)
{
    const int32_t len = std::clamp<int32_t>(link.TxRemaining, 0, int32_t(kPieceDataSize));
    // TxLength never exceeds the buffer, so neither does the piece; the clamp
    // keeps a corrupted length from reading past TxMessage.
    const size_t from = std::min<size_t>(link.TxOffset, kMessageBufferSize);
    const size_t available = kMessageBufferSize - from;
    const DataReportBytes report =
        MakePiece(kOutputReportId, uint8_t(link.TxTag), uint16_t(link.TxChunkIndex), uint16_t(len),
                  std::span<const uint8_t>(link.TxMessage.data() + from, std::min<size_t>(size_t(len), available)));
    std::copy(report.begin(), report.end(), link.DataReport.begin());
    // With 130 bytes, the pieces are 58, 58 and 14 and the offsets 0, 58 and 116; the last piece
    // leaves the offset where it is.
    if (link.TxRemaining > int32_t(kPieceDataSize))
        link.TxOffset += kPieceDataSize;
    link.TxRemaining -= len;
    device.write(std::span<const uint8_t>(link.DataReport.data(), kDataReportSize));
    ++link.TxChunkIndex;
}

PieceTaken TakePiece(LinkState& link, size_t received)
{
    // Without all six header bytes, the length field could be left over from an earlier report.
    if (received < piece::Data)
        return PieceTaken::TooShort;
    const uint16_t len = uint16_t(GetLe(link.DataReport.data(), piece::Length));
    const uint32_t n = std::min<uint32_t>(len, kPieceDataSize);
    if (received < piece::Data + n)
        return PieceTaken::TooShort;
    if (link.RxTotal < kMessageBufferSize) {
        // At RxTotal 986, a full piece has room for 38 bytes, yet RxTotal becomes 1044.
        const uint32_t room = uint32_t(kMessageBufferSize) - link.RxTotal;
        std::memcpy(link.RxMessage.data() + link.RxTotal, &link.DataReport[piece::Data], std::min(n, room));
    }
    link.RxTotal += n;
    return len >= kPieceDataSize ? PieceTaken::More : PieceTaken::Last;
}

} // namespace halvo
