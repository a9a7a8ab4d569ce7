#pragma once
// The three HID reports of the link. Feature report 3 (8 bytes) is the control
// channel both ways, output report 1 carries the host's message pieces, input
// report 2 the device's. Report fields are little-endian.

#include "link/HidDevice.h"
#include "link/LinkState.h"
#include "protocol/ByteOrder.h"

#include <array>
#include <cstdint>
#include <span>

namespace halvo {

constexpr uint8_t kControlReportId = 3;
constexpr uint8_t kOutputReportId = 1;
constexpr uint8_t kInputReportId = 2;

// Control codes; the same numbers are host commands and device statuses.
enum LinkCode : uint8_t {
    LinkReset = 1,
    LinkStart = 3,
    LinkAccept = 4,
    LinkEnd = 5,
    LinkAck = 6,
};

namespace control {
constexpr Field Id{0, 1};
constexpr Field Code{1, 1};
constexpr Field Length{2, 4};         // host: the message length, 32 bits
constexpr Field DeviceLength{2, 2};   // device: its message length, 16 bits (bytes 4-5 not looked at)
constexpr Field Byte6{6, 1};          // host: 1 in LinkStart and LinkEnd; RxTag in LinkAccept and LinkAck
constexpr Field Byte7{7, 1};          // host: tag; device: tag of an announcement, or 1 = busy
constexpr uint8_t kBusy = 1;
constexpr uint8_t kMarker = 1;        // byte 6 of an announcement and of its end
} // namespace control
static_assert(control::Byte7.end() == kControlReportSize);

namespace piece {
constexpr Field Id{0, 1};
constexpr Field Tag{1, 1};
constexpr Field Index{2, 2};
constexpr Field Length{4, 2};         // 0 to 58 from the host
constexpr Field Data{6, kPieceDataSize};
} // namespace piece
static_assert(piece::Data.end() == kDataReportSize);

using ControlReportBytes = std::array<uint8_t, kControlReportSize>;
using DataReportBytes = std::array<uint8_t, kDataReportSize>;

// A control report as host and device build it: the report id, the code, the
// length, bytes 6 and 7.
ControlReportBytes MakeControlReport(uint8_t code, uint32_t length, uint8_t byte6, uint8_t byte7);

// One piece of a message as an output (host) or input (device) report: the
// report id, the message's tag, the piece index, the length field, and the
// data (at most 58 bytes of it); the rest is zero.
DataReportBytes MakePiece(uint8_t reportId, uint8_t tag, uint16_t index, uint16_t length,
                          std::span<const uint8_t> data);

// Read request sizes of the two pumps.
constexpr size_t kMainReadSize = 80;
constexpr size_t kServiceReadSize = 100;

// Starts every exchange: both machines back to their start with nothing queued,
// then LinkReset and
// one status read whose content is left in ControlReport and not acted on.
void ResetLink(LinkState& link, HidDevice* device);

// Host commands, built in ControlReport and sent as a feature report.
void SendLinkStart(LinkState& link, HidDevice& device);
void SendLinkAccept(LinkState& link, HidDevice& device);
void SendLinkEnd(LinkState& link, HidDevice& device);   // then TxTag advances
void SendLinkAck(LinkState& link, HidDevice& device);

// Writes the next piece of TxMessage as one output report.
void SendChunk(LinkState& link, HidDevice& device);

enum class PieceTaken {
    More,      // a length of 58 or more: more pieces follow
    Last,      // a shorter length ends the message
    TooShort,  // fewer bytes came than the report's own length field names: a failed read
};

// Appends the data of the input report in DataReport, of which `received` bytes
// came, to RxMessage. Bytes beyond RxMessage's 1024 are counted in RxTotal but
// dropped; nothing is taken from a report too short for what it claims.
PieceTaken TakePiece(LinkState& link, size_t received);

} // namespace halvo
