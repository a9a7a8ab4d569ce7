#pragma once
// The three HID reports of the link. Feature report 3 (8 bytes) is the control
// channel both ways, output report 1 carries the host's message pieces, input
// report 2 the device's. Report fields are little-endian.

#include "link/HidDevice.h"
#include "link/LinkState.h"

#include <cstdint>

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
constexpr size_t Id = 0;
constexpr size_t Code = 1;
constexpr size_t Length = 2;   // host: 32-bit; device: its message length in bytes 2-3
constexpr size_t Byte6 = 6;
constexpr size_t Byte7 = 7;    // host: tag; device: tag of an announcement, or 1 = busy
constexpr uint8_t kBusy = 1;
} // namespace control

namespace piece {
constexpr size_t Id = 0;
constexpr size_t Tag = 1;
constexpr size_t Index = 2;    // 16-bit
constexpr size_t Length = 4;   // 16-bit, 0 to 58 from the host
constexpr size_t Data = 6;
} // namespace piece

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
