#include "protocol/Message.h"

#include "protocol/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace halvo {

namespace {

constexpr MessageInfo kMessages[] = {
    {MsgDeviceInfo, "MsgDeviceInfo", kDeviceInfoLength, true, true},
    {MsgAssignSerial, "MsgAssignSerial", kAssignSerialLength, false, false},
    {MsgGetVersion, "MsgGetVersion", kVersionRequestBatchLength, true, true},
    {MsgFlashFinish, "MsgFlashFinish", kFlashFinishLength, false, false},
    {MsgFlashBegin, "MsgFlashBegin", kFlashBeginLength, false, false},
    {MsgFlashVerify, "MsgFlashVerify", kFlashVerifyLength, false, true},
    {MsgFlashBlock, "MsgFlashBlock", kFlashBlockLength, false, false},
};

// Only the one-item version request sent on arrival marks the last byte of its
// destination sub-address; the two-item request leaves it as BuildHeader wrote it.
constexpr size_t kVersionSubAddressByte = 17;
constexpr uint8_t kVersionSubAddress = 0xF0;

constexpr uint8_t kDeviceInfoTag = 10;
constexpr uint16_t kSerialByteCount = 16;
constexpr uint8_t kFirstSerialFillByte = 0x0A;
constexpr uint16_t kDeviceInfoWord = 10000;
constexpr uint8_t kTrailerByte = 5;
constexpr char kVendorTag[] = {'H', 'a', 'l', 'v', 'o'};
constexpr int32_t kLastFourNumberFlashVersion = 1108;

// BuildHeader, the header changes the message table names, then the copy into tx.
void StartMessage(HeaderState& hs, MessageBuffer& tx, uint16_t id)
{
    hs.BuildHeader(id);
    const MessageInfo* info = FindMessage(id);
    if (info != nullptr && info->broadcast)
        PutBe16(&hs.HeaderTemplate[header::Dest], kBroadcastAddress);
    std::copy(hs.HeaderTemplate.begin(), hs.HeaderTemplate.end(), tx.begin());
}

size_t FinishMessage(MessageBuffer& tx, size_t length)
{
    PutBe32(&tx[header::Length], uint32_t(length));
    return length;
}

void Zero(MessageBuffer& tx, size_t from, size_t count)
{
    std::fill_n(tx.begin() + from, count, uint8_t(0));
}

// A decimal integer with an optional sign that fits a signed 32-bit value. Anything
// else (letters in the version text, too many digits) has no number at all, which
// the caller must be able to tell from a version text without digits.
std::optional<int32_t> ParseInt32(std::string_view text)
{
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size())
        return std::nullopt;
    const int64_t limit = negative ? -int64_t(std::numeric_limits<int32_t>::min())
                                   : int64_t(std::numeric_limits<int32_t>::max());
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return int32_t(negative ? -value : value);
}

} // namespace

std::span<const MessageInfo> MessageTable() { return kMessages; }

const MessageInfo* FindMessage(uint16_t id)
{
    for (const MessageInfo& m : kMessages)
        if (m.id == id)
            return &m;
    return nullptr;
}

void HeaderState::BuildHeader(uint16_t id)
{
    auto& h = HeaderTemplate;
    h[header::Format] = header::kFormat;
    h[header::HeaderLength] = uint8_t(kHeaderSize);
    PutBe32(&h[header::Length], 0);
    PutBe16(&h[header::Source], SourceAddress);
    PutBe32(&h[header::SourceSub], 0);
    PutBe16(&h[header::Dest], DestAddress);
    PutBe32(&h[header::DestSub], 0);
    PutBe16(&h[header::Id], id);
    PutBe16(&h[header::Flags], header::kFlags);
    h[header::Fixed] = header::kFixed;
    PutBe16(&h[header::Sequence], SequenceNumber);
    SequenceNumber = uint16_t(SequenceNumber + 1);
}

size_t BuildDeviceInfoRequest(HeaderState& hs, MessageBuffer& tx)
{
    StartMessage(hs, tx, MsgDeviceInfo);
    std::copy_n(&tx[header::Source], 2, &tx[deviceinfo::SenderAddress]);
    tx[27] = kDeviceInfoTag;
    PutBe16(&tx[deviceinfo::Ident], kSerialByteCount);
    for (size_t i = 0; i < kSerialByteCount; ++i)
        tx[deviceinfo::Serial + i] = uint8_t(kFirstSerialFillByte + i);
    // The amplifier reads nothing back from these four bytes; zeros keep the
    // request the same whatever message went before it.
    Zero(tx, 46, 4);
    PutBe16(&tx[50], kDeviceInfoWord);
    tx[52] = kTrailerByte;
    Zero(tx, 53, kDeviceInfoLength - 53);
    return FinishMessage(tx, kDeviceInfoLength);
}

size_t BuildAssignSerial(HeaderState& hs, MessageBuffer& tx, const Ident& currentIdent,
                         const Guid& newSerial)
{
    StartMessage(hs, tx, MsgAssignSerial);
    std::copy(currentIdent.begin(), currentIdent.end(), &tx[assignserial::OldIdent]);
    PutBe16(&tx[assignserial::Address], hs.DestAddress);
    tx[45] = kTrailerByte;
    Zero(tx, 46, assignserial::VendorTag - 46);
    std::memcpy(&tx[assignserial::VendorTag], kVendorTag, sizeof kVendorTag);
    PutBe16(&tx[assignserial::NewCount], kSerialByteCount);
    std::copy(newSerial.begin(), newSerial.end(), &tx[assignserial::NewSerial]);
    return FinishMessage(tx, kAssignSerialLength);
}

size_t BuildVersionRequest(HeaderState& hs, MessageBuffer& tx)
{
    StartMessage(hs, tx, MsgGetVersion);
    tx[kVersionSubAddressByte] = kVersionSubAddress;
    PutBe16(&tx[version::ItemCount], 1);
    PutBe16(&tx[version::FirstItem], version::kMicroItem);
    return FinishMessage(tx, kVersionRequestLength);
}

size_t BuildVersionRequestBatch(HeaderState& hs, MessageBuffer& tx)
{
    StartMessage(hs, tx, MsgGetVersion);
    PutBe16(&tx[version::ItemCount], 2);
    PutBe16(&tx[version::FirstItem], 0x0000);
    PutBe16(&tx[version::FirstItem + 2], version::kMicroItem);
    return FinishMessage(tx, kVersionRequestBatchLength);
}

size_t BuildFlashBegin(HeaderState& hs, MessageBuffer& tx)
{
    StartMessage(hs, tx, MsgFlashBegin);
    PutBe16(&tx[kHeaderSize], 0x0000);
    return FinishMessage(tx, kFlashBeginLength);
}

size_t BuildFlashBlock(HeaderState& hs, MessageBuffer& tx, uint32_t address,
                       std::span<const uint8_t, kFlashBlockSize> data)
{
    StartMessage(hs, tx, MsgFlashBlock);
    PutBe32(&tx[flash::BlockAddress], address);
    PutBe16(&tx[flash::BlockLength], uint16_t(kFlashBlockSize));
    std::copy(data.begin(), data.end(), &tx[flash::BlockData]);
    return FinishMessage(tx, kFlashBlockLength);
}

size_t BuildFlashVerify(HeaderState& hs, MessageBuffer& tx, uint16_t crc)
{
    StartMessage(hs, tx, MsgFlashVerify);
    PutBe16(&tx[flash::VerifyCrc], crc);
    return FinishMessage(tx, kFlashVerifyLength);
}

size_t BuildFlashFinish(HeaderState& hs, MessageBuffer& tx, const Ident& ident)
{
    StartMessage(hs, tx, MsgFlashFinish);
    std::copy(ident.begin(), ident.end(), &tx[flash::FinishIdent]);
    return FinishMessage(tx, kFlashFinishLength);
}

uint16_t MessageIdOf(const MessageBuffer& rx) { return GetBe16(&rx[header::Id]); }

uint16_t SourceAddressOf(const MessageBuffer& rx) { return GetBe16(&rx[header::Source]); }

std::optional<DeviceInfoReply> ReadDeviceInfoReply(const MessageBuffer& rx, size_t length)
{
    if (length < deviceinfo::Serial + kSerialByteCount)
        return std::nullopt;
    DeviceInfoReply reply;
    reply.id = MessageIdOf(rx);
    reply.sourceAddress = SourceAddressOf(rx);
    std::copy_n(&rx[deviceinfo::Ident], reply.ident.size(), reply.ident.begin());
    reply.serialBlank = std::all_of(&rx[deviceinfo::SerialTail], &rx[deviceinfo::SerialTail] + 4,
                                    [](uint8_t b) { return b == 0xFF; });
    return reply;
}

bool VerifyAccepted(const MessageBuffer& rx, size_t length)
{
    return length > flash::VerifyResult && rx[flash::VerifyResult] == 1;
}

std::string DecodeReplyText(const MessageBuffer& rx, size_t start, size_t count)
{
    std::string text;
    // Replies carry byte counts of at most 255, which keep every offset inside the
    // buffer; a larger request is cut at its end rather than read past it. A start
    // outside the buffer reads nothing: start + 1 would wrap at the top of size_t.
    if (start >= rx.size())
        return text;
    const size_t end = start + std::min(count, rx.size() - start);
    for (size_t i = start + 1; i < end; i += 2) {
        const uint8_t b = rx[i];
        if (b != 0 && b != ' ')
            text.push_back(char(b));
    }
    return text;
}

MicroVersionReply ReadMicroVersionReply(const MessageBuffer& rx)
{
    MicroVersionReply reply;
    const size_t n = rx[version::FirstTextCount];
    reply.microVersion = DecodeReplyText(rx, version::FirstText, n);
    for (char c : reply.microVersion)
        if (c != '.')
            reply.digits.push_back(c);

    if (!reply.digits.empty()) {
        const std::optional<int32_t> number = ParseInt32(reply.digits);
        if (!number) {
            // The version text is all the caller may keep of such a reply.
            reply.numberValid = false;
            return reply;
        }
        reply.microVersionNumber = *number;
    }

    const size_t p = version::FirstText + n;
    if (reply.microVersionNumber > kLastFourNumberFlashVersion) {
        const char a = char(rx[p]), b = char(rx[p + 1]), c = char(rx[p + 2]);
        const char d = char(rx[p + 3]), e = char(rx[p + 4]);
        reply.flashVersion = {a, '.', b, '.', c, '.', d, e};
    } else {
        for (size_t i = 0; i < 4; ++i) {
            if (i > 0)
                reply.flashVersion.push_back('.');
            reply.flashVersion += std::to_string(rx[p + i]);
        }
    }

    // Compared as whole numbers, not bytes: a sum above 255 never matches, and the
    // flash version is then shown whatever the reply's length says.
    const unsigned expectedLengthLowByte = unsigned(n) + 7u + rx[header::HeaderLength];
    reply.flashAvailable = expectedLengthLowByte != rx[header::Length + 3];
    return reply;
}

BatchVersionReply ReadBatchVersionReply(const MessageBuffer& rx)
{
    BatchVersionReply reply;
    const size_t n = rx[version::FirstTextCount];
    reply.first = DecodeReplyText(rx, version::FirstText, n);
    const size_t m = rx[version::FirstText + 4 + n];
    reply.second = DecodeReplyText(rx, version::FirstText + 5 + n, m);
    return reply;
}

} // namespace halvo
