#pragma once
// Framed messages: a 25-byte big-endian header followed by a payload. This header
// declares every layout of the messages once (for the host and the simulated
// amplifier alike), the builders that assemble each message the host sends, and
// the readers of the replies it receives.

#include "protocol/ByteOrder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The messages that go to every device (destination 0xFFFF) rather than to the
// amplifier's learned address: the device-information request, which teaches
// that address, and both version requests.
constexpr bool IsBroadcast(uint16_t id) { return id == MsgDeviceInfo || id == MsgGetVersion; }

// The header, the same in TxMessage and RxMessage; every multi-byte field is
// big-endian.
namespace header {
constexpr Field Format{0, 1};        // always kFormat
constexpr Field HeaderLength{1, 1};  // always 25
constexpr Field Length{2, 4};        // total message length, header included
constexpr Field Source{6, 2};        // sender's device address
constexpr Field SourceSub{8, 4};
constexpr Field Dest{12, 2};         // receiver's device address
constexpr Field DestSub{14, 4};
constexpr Field Id{18, 2};           // message id
constexpr Field Flags{20, 2};        // always kFlags
constexpr Field Fixed{22, 1};        // always kFixed
constexpr Field Sequence{23, 2};
constexpr uint8_t kFormat = 2;
constexpr uint16_t kFlags = 0x0020;
constexpr uint8_t kFixed = 5;
} // namespace header
static_assert(header::Sequence.end() == kHeaderSize, "the header fields fill its 25 bytes");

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

// The identity block of a device-information reply: serial-number byte count
// (big-endian) followed by the 16-byte serial number.
using Ident = std::array<uint8_t, 18>;
// A serial number made from a GUID, laid out as the GUID structure sits in memory.
using Guid = std::array<uint8_t, 16>;

// The device-information message, request and reply alike.
namespace deviceinfo {
constexpr Field SenderAddress{25, 2};  // the request's sender: SourceAddress
constexpr Field Kind{27, 1};           // kKind
constexpr Field SerialCount{28, 2};    // kSerialBytes
constexpr Field Serial{30, 16};
constexpr Field Unset{46, 4};          // the request leaves these as zeros
constexpr Field Word{50, 2};           // kWord
constexpr Field Trailer{52, 1};        // kTrailer
constexpr Field Ident{28, 18};         // SerialCount and Serial: the identity block
constexpr Field SerialTail{42, 4};     // FF FF FF FF: no serial number
constexpr uint8_t kKind = 10;
constexpr uint16_t kSerialBytes = 16;
constexpr uint8_t kFirstRequestSerialByte = 0x0A;  // the request's serial: 0A 0B ... 19
constexpr uint16_t kWord = 10000;
constexpr uint8_t kTrailer = 5;
} // namespace deviceinfo

// MsgAssignSerial.
namespace assignserial {
constexpr Field OldIdent{25, 18};      // the identity as the amplifier reported it
constexpr Field Address{43, 2};        // DestAddress
constexpr Field Trailer{45, 1};        // deviceinfo::kTrailer
constexpr Field VendorTag{55, 5};      // "Halvo", no length, no terminator
constexpr Field NewCount{60, 2};       // deviceinfo::kSerialBytes
constexpr Field NewSerial{62, 16};
} // namespace assignserial
static_assert(assignserial::NewSerial.end() == kAssignSerialLength);

// The flash messages and the verification reply.
namespace flash {
constexpr Field BeginWord{25, 2};      // MsgFlashBegin: 0
constexpr Field BlockAddress{25, 4};   // MsgFlashBlock
constexpr Field BlockLength{29, 2};    // MsgFlashBlock: kFlashBlockSize
constexpr Field BlockData{31, kFlashBlockSize};
constexpr Field VerifyCrc{25, 2};      // MsgFlashVerify
constexpr Field VerifyResult{26, 1};   // verification reply: 1 = accepted
constexpr Field FinishIdent{25, 18};   // MsgFlashFinish
} // namespace flash
static_assert(flash::BlockData.end() == kFlashBlockLength);

// The version request and its reply. The request: a count of items, then each
// item's number. The reply: a count of items, then per item its number, a type
// byte and a counted text of two bytes per character, high byte first; after
// the one item of the arrival's query comes the flash version.
namespace version {
constexpr Field ItemCount{25, 2};        // request and reply
constexpr Field FirstItem{27, 2};        // request: the first item's number; 2 bytes each
constexpr size_t FirstReplyItem = 27;    // reply: where its first item starts
namespace item {                         // reply: offsets within an item
constexpr Field Number{0, 2};
constexpr Field Type{2, 1};              // kTextType
constexpr Field TextCount{3, 2};         // bytes of the text; the host reads the low byte
constexpr size_t Text = 5;
} // namespace item
constexpr size_t FirstText = FirstReplyItem + item::Text;   // 32
constexpr size_t kSubAddressByte = 17;   // the one-item request marks this byte of its header
constexpr uint8_t kSubAddress = 0xF0;
constexpr uint16_t kBootItem = 0x0000;
constexpr uint16_t kMicroItem = 0x0004;
constexpr uint8_t kTextType = 1;
// Up to this micro version the flash version comes as four numbers; later
// ones send five characters.
constexpr int32_t kLastFourNumberFlashVersion = 1108;
} // namespace version

// The micro version as a number: the characters of its text other than "."
// read as one decimal integer with an optional sign. Nullopt when they are not
// one in the signed 32-bit range; 0 for a text of dots alone, or none.
std::optional<int32_t> MicroVersionNumber(std::string_view text);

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
