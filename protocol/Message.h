#pragma once
// Framed messages: a 25-byte big-endian header followed by a payload. This header
// declares the header layout, the message table, the builders that assemble each
// message the host sends, and the readers of the replies it receives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvo {

constexpr size_t kMessageBufferSize = 1024;
constexpr size_t kHeaderSize = 25;
using MessageBuffer = std::array<uint8_t, kMessageBufferSize>;

constexpr uint16_t kSourceAddress = 0xF005;
constexpr uint16_t kBroadcastAddress = 0xFFFF;

enum MessageId : uint16_t {
    MsgDeviceInfo = 0x0000,
    MsgAssignSerial = 0x0006,
    MsgGetVersion = 0x010D,
    MsgFlashFinish = 0x012A,
    MsgFlashBegin = 0x012D,
    MsgFlashVerify = 0x012E,
    MsgFlashBlock = 0x0130,
};

// Byte offsets of the header fields, the same in TxMessage and RxMessage.
namespace header {
constexpr size_t Format = 0;        // 1 byte, always 2
constexpr size_t HeaderLength = 1;  // 1 byte, always 25
constexpr size_t Length = 2;        // 4 bytes, total message length
constexpr size_t Source = 6;        // 2 bytes, sender's device address
constexpr size_t SourceSub = 8;     // 4 bytes
constexpr size_t Dest = 12;         // 2 bytes, receiver's device address
constexpr size_t DestSub = 14;      // 4 bytes
constexpr size_t Id = 18;           // 2 bytes, message id
constexpr size_t Flags = 20;        // 2 bytes, always 0x0020
constexpr size_t Fixed = 22;        // 1 byte, always 5
constexpr size_t Sequence = 23;     // 2 bytes
constexpr uint8_t kFormat = 2;
constexpr uint16_t kFlags = 0x0020;
constexpr uint8_t kFixed = 5;
} // namespace header

// Total lengths, header included.
constexpr size_t kDeviceInfoLength = 62;
constexpr size_t kAssignSerialLength = 78;
constexpr size_t kVersionRequestLength = 29;      // one item, sent on arrival
constexpr size_t kVersionRequestBatchLength = 31; // two items, for "getversion"
constexpr size_t kFlashFinishLength = 43;
constexpr size_t kFlashBeginLength = 27;
constexpr size_t kFlashVerifyLength = 27;
constexpr size_t kFlashBlockLength = 287;
constexpr size_t kFlashBlockSize = 256;

struct MessageInfo {
    uint16_t id;
    const char* name;
    size_t length;      // the longer form for MsgGetVersion
    bool broadcast;     // destination 0xFFFF instead of DestAddress
    bool replyAwaited;
};

std::span<const MessageInfo> MessageTable();
const MessageInfo* FindMessage(uint16_t id); // nullptr for an unknown id

// The identity block of a device-information reply: serial-number byte count
// (big-endian) followed by the 16-byte serial number.
using Ident = std::array<uint8_t, 18>;
// A serial number made from a GUID, laid out as the GUID structure sits in memory.
using Guid = std::array<uint8_t, 16>;

// Offsets inside the device-information message (request and reply alike).
namespace deviceinfo {
constexpr size_t SenderAddress = 25; // request: SourceAddress
constexpr size_t Ident = 28;         // 18 bytes: count + serial number
constexpr size_t Serial = 30;        // 16 bytes
constexpr size_t SerialTail = 42;    // last four serial bytes: FF FF FF FF = blank
} // namespace deviceinfo

// Offsets inside MsgAssignSerial.
namespace assignserial {
constexpr size_t OldIdent = 25;     // 18 bytes
constexpr size_t Address = 43;      // 2 bytes, DestAddress
constexpr size_t VendorTag = 55;    // 5 bytes, "Halvo"
constexpr size_t NewCount = 60;     // 2 bytes, 16
constexpr size_t NewSerial = 62;    // 16 bytes
} // namespace assignserial

// Offsets inside the flash messages.
namespace flash {
constexpr size_t BlockAddress = 25; // MsgFlashBlock: 4 bytes
constexpr size_t BlockLength = 29;  // MsgFlashBlock: 2 bytes, 0x0100
constexpr size_t BlockData = 31;    // MsgFlashBlock: 256 bytes
constexpr size_t VerifyCrc = 25;    // MsgFlashVerify: 2 bytes
constexpr size_t VerifyResult = 26; // verification reply: 1 = accepted
constexpr size_t FinishIdent = 25;  // MsgFlashFinish: 18 bytes
} // namespace flash

// Offsets inside the version request and reply.
namespace version {
constexpr size_t ItemCount = 25;    // request: 2 bytes
constexpr size_t FirstItem = 27;    // request: 2 bytes each
constexpr size_t FirstTextCount = 31; // reply: low byte of the first text's byte count
constexpr size_t FirstText = 32;      // reply: two bytes per character, high byte first
constexpr uint16_t kMicroItem = 0x0004;
} // namespace version

// The three header values the host keeps between messages, and the header
// prepared for the next message.
struct HeaderState {
    uint16_t SourceAddress = kSourceAddress;
    uint16_t DestAddress = 0;
    uint16_t SequenceNumber = 0;
    std::array<uint8_t, kHeaderSize> HeaderTemplate{};

    // Fills HeaderTemplate for `id` (length field 0, destination DestAddress as it
    // stands now) and advances SequenceNumber, wrapping at 0xFFFF.
    void BuildHeader(uint16_t id);
};

// Builders. Each assembles one whole message in `tx`, header first, in the order
// BuildHeader, header changes, copy, payload, length field, and returns the total
// length to queue. Bytes of `tx` beyond the message are left as they were.
size_t BuildDeviceInfoRequest(HeaderState& hs, MessageBuffer& tx);
size_t BuildAssignSerial(HeaderState& hs, MessageBuffer& tx, const Ident& currentIdent,
                         const Guid& newSerial);
size_t BuildVersionRequest(HeaderState& hs, MessageBuffer& tx);
size_t BuildVersionRequestBatch(HeaderState& hs, MessageBuffer& tx);
size_t BuildFlashBegin(HeaderState& hs, MessageBuffer& tx);
size_t BuildFlashBlock(HeaderState& hs, MessageBuffer& tx, uint32_t address,
                       std::span<const uint8_t, kFlashBlockSize> data);
size_t BuildFlashVerify(HeaderState& hs, MessageBuffer& tx, uint16_t crc);
size_t BuildFlashFinish(HeaderState& hs, MessageBuffer& tx, const Ident& ident);

// Readers of a received message. `length` is how many bytes of it came: a
// field beyond it holds whatever an earlier, longer message left there and is
// never taken as this message's word.
uint16_t MessageIdOf(const MessageBuffer& rx);
uint16_t SourceAddressOf(const MessageBuffer& rx);

// What a device-information reply says of the amplifier.
struct DeviceInfoReply {
    uint16_t id = 0;              // message id, 0x0000 for a device-information reply
    uint16_t sourceAddress = 0;   // bytes 6-7: the amplifier's own address
    Ident ident{};                // bytes 28-45: serial-number byte count and serial number
    bool serialBlank = false;     // the serial number ends in FF FF FF FF
};
// Nullopt when the message is too short to hold the serial number.
std::optional<DeviceInfoReply> ReadDeviceInfoReply(const MessageBuffer& rx, size_t length);

// The verification reply: byte 26 is 1 when the amplifier accepted the image; a
// reply too short to hold it accepted nothing.
bool VerifyAccepted(const MessageBuffer& rx, size_t length);

// Every odd-offset byte of rx[start, start+count) that is neither 0 nor a space,
// taken as a character. Even offsets (high bytes) are never looked at.
std::string DecodeReplyText(const MessageBuffer& rx, size_t start, size_t count);

// What the arrival-time version query reads from its one-item reply.
struct MicroVersionReply {
    std::string microVersion;  // the first text
    std::string digits;        // microVersion without its "." characters
    bool numberValid = true;   // digits empty or a decimal in the signed 32-bit range
    int32_t microVersionNumber = 0;
    std::string flashVersion;  // a.b.c.de (1109 and later) or four decimal numbers
    bool flashAvailable = true;
};
// Reads the reply in RxMessage; the caller has checked the message id already.
MicroVersionReply ReadMicroVersionReply(const MessageBuffer& rx);

// What the "getversion" query reads from its two-item reply.
struct BatchVersionReply {
    std::string first;
    std::string second;
};
BatchVersionReply ReadBatchVersionReply(const MessageBuffer& rx);

} // namespace halvo
