/*
 * Assembles the messages the host sends, each in a buffer the caller supplies, and picks the
 * fields out of the replies. A builder runs StartMessage, writes its payload behind the copied
 * header and ends with FinishMessage, whose result is the number of bytes to send. HeaderState
 * carries the addresses and the sequence number from one message to the next, so each build uses
 * up one sequence number. The readers keep no state and work on a fixed 1024-byte buffer that may
 * hold more than the current reply.
 */
#include "protocol/Message.h"

#include "protocol/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace halvo {

namespace {

constexpr char kVendorTag[] = {'H', 'a', 'l', 'v', 'o'};

// BuildHeader, the header changes the message's kind asks for, then the copy into tx.
void StartMessage(HeaderState& hs, MessageBuffer& tx, uint16_t id)
{
    // The broadcast address goes into the template only, so hs.DestAddress keeps the learned
    // address and the next BuildHeader puts it back.
    hs.BuildHeader(id);
    if (IsBroadcast(id))
        PutBe(hs.HeaderTemplate.data(), header::Dest, kBroadcastAddress);
    std::copy(hs.HeaderTemplate.begin(), hs.HeaderTemplate.end(), tx.begin());
}

size_t FinishMessage(MessageBuffer& tx, size_t length)
{
    // BuildHeader left this field 0. A length of 62 is stored as 00 00 00 3E in bytes 2 to 5.
    PutBe(tx.data(), header::Length, uint32_t(length));
    return length;
}

void Zero(MessageBuffer& tx, Field f)
{
    std::fill_n(tx.begin() + f.offset, f.width, uint8_t(0));
}

void Zero(MessageBuffer& tx, size_t from, size_t to)
{
    // Half-open range: `to` itself is untouched, and `from` must not lie beyond it.
    std::fill(tx.begin() + from, tx.begin() + to, uint8_t(0));
}

} // namespace

// Dots go first, wherever they stand, so "1.1.08" gives 1108 and ".-5" gives -5. A sign with no
// digit after it is no number.
std::optional<int32_t> MicroVersionNumber(std::string_view text)
{
    std::string digits;
    for (char c : text)
        if (c != '.')
            digits.push_back(c);
    if (digits.empty())
        return 0;
    size_t i = 0;
    bool negative = false;
    if (digits[0] == '-' || digits[0] == '+') {
        negative = digits[0] == '-';
        i = 1;
    }
    if (i == digits.size())
        return std::nullopt;
    // The negative side reaches one further, 2147483648 against 2147483647. Widening before the
    // negation matters, since that magnitude does not fit in 32 bits.
    const int64_t limit = negative ? -int64_t(std::numeric_limits<int32_t>::min())
                                   : int64_t(std::numeric_limits<int32_t>::max());
    int64_t value = 0;
    for (; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so value never grows past ten times the limit plus 9 and a
        // text of any length cannot overflow the 64-bit sum.
        if (value > limit)
            return std::nullopt;
    }
    return int32_t(negative ? -value : value);
}

void HeaderState::BuildHeader(uint16_t id)
{
    uint8_t* h = HeaderTemplate.data();
    PutBe(h, header::Format, header::kFormat);
    PutBe(h, header::HeaderLength, uint32_t(kHeaderSize));
    PutBe(h, header::Length, 0);
    PutBe(h, header::Source, SourceAddress);
    PutBe(h, header::SourceSub, 0);
    PutBe(h, header::Dest, DestAddress);
    PutBe(h, header::DestSub, 0);
    PutBe(h, header::Id, id);
    PutBe(h, header::Flags, header::kFlags);
    PutBe(h, header::Fixed, header::kFixed);
    PutBe(h, header::Sequence, SequenceNumber);
    // The sum is computed as int; the cast takes 0xFFFF + 1 back to 0.
    SequenceNumber = uint16_t(SequenceNumber + 1);
}

size_t BuildDeviceInfoRequest(HeaderState& hs, MessageBuffer& tx)
{
    using namespace deviceinfo;
    StartMessage(hs, tx, MsgDeviceInfo);
    // Copies bytes 6-7 of the header already in tx, so it has to come after StartMessage.
    std::copy_n(&tx[header::Source], header::Source.width, &tx[SenderAddress]);
    PutBe(tx.data(), Kind, kKind);
    PutBe(tx.data(), SerialCount, kSerialBytes);
    for (size_t i = 0; i < Serial.width; ++i)
        tx[Serial + i] = uint8_t(kFirstRequestSerialByte + i);
    // The amplifier reads nothing back from these four bytes; zeros keep the
    // request the same whatever message went before it.
    Zero(tx, Unset);
    PutBe(tx.data(), Word, kWord);
    PutBe(tx.data(), Trailer, kTrailer);
    // Clears bytes 53 to 61, which would otherwise still show an earlier message's content.
    Zero(tx, Trailer.end(), kDeviceInfoLength);
    return FinishMessage(tx, kDeviceInfoLength);
}

size_t BuildAssignSerial(HeaderState& hs, MessageBuffer& tx, const Ident& currentIdent,
                         const Guid& newSerial)
{
    using namespace assignserial;
    StartMessage(hs, tx, MsgAssignSerial);
    std::copy(currentIdent.begin(), currentIdent.end(), &tx[OldIdent]);
    // This id is not a broadcast, so the payload repeats the destination that the header carries.
    PutBe(tx.data(), Address, hs.DestAddress);
    PutBe(tx.data(), Trailer, deviceinfo::kTrailer);
    Zero(tx, Trailer.end(), VendorTag);
    std::memcpy(&tx[VendorTag], kVendorTag, VendorTag.width);
    PutBe(tx.data(), NewCount, deviceinfo::kSerialBytes);
    std::copy(newSerial.begin(), newSerial.end(), &tx[NewSerial]);
    return FinishMessage(tx, kAssignSerialLength);
}

size_t BuildVersionRequest(HeaderState& hs, MessageBuffer& tx)
{
    StartMessage(hs, tx, MsgGetVersion);
    // Byte 17 is the last byte of DestSub. It is set in tx after the header copy, which would
    // overwrite it, and the template stays unmarked for later messages.
    tx[version::kSubAddressByte] = version::kSubAddress;
    PutBe(tx.data(), version::ItemCount, 1);
    PutBe(tx.data(), version::FirstItem, version::kMicroItem);
    return FinishMessage(tx, kVersionRequestLength);
}

size_t BuildVersionRequestBatch(HeaderState& hs, MessageBuffer& tx)
{
    StartMessage(hs, tx, MsgGetVersion);
    PutBe(tx.data(), version::ItemCount, 2);
    PutBe(tx.data(), version::FirstItem, version::kBootItem);
    // Moving the base by one item width puts the second number in bytes 29-30, right behind the
    // first in 27-28.
    PutBe(tx.data() + version::FirstItem.width, version::FirstItem, version::kMicroItem);
    return FinishMessage(tx, kVersionRequestBatchLength);
}

size_t BuildFlashBegin(HeaderState& hs, MessageBuffer& tx)
{
    StartMessage(hs, tx, MsgFlashBegin);
    PutBe(tx.data(), flash::BeginWord, 0);
    return FinishMessage(tx, kFlashBeginLength);
}

// The span's fixed extent makes each block exactly 256 bytes, so a caller with less data must fill
// it up first. The data takes bytes 31 to 286.
size_t BuildFlashBlock(HeaderState& hs, MessageBuffer& tx, uint32_t address,
                       std::span<const uint8_t, kFlashBlockSize> data)
{
    StartMessage(hs, tx, MsgFlashBlock);
    PutBe(tx.data(), flash::BlockAddress, address);
    PutBe(tx.data(), flash::BlockLength, uint32_t(kFlashBlockSize));
    std::copy(data.begin(), data.end(), &tx[flash::BlockData]);
    return FinishMessage(tx, kFlashBlockLength);
}

size_t BuildFlashVerify(HeaderState& hs, MessageBuffer& tx, uint16_t crc)
{
    StartMessage(hs, tx, MsgFlashVerify);
    PutBe(tx.data(), flash::VerifyCrc, crc);
    return FinishMessage(tx, kFlashVerifyLength);
}

size_t BuildFlashFinish(HeaderState& hs, MessageBuffer& tx, const Ident& ident)
{
    StartMessage(hs, tx, MsgFlashFinish);
    std::copy(ident.begin(), ident.end(), &tx[flash::FinishIdent]);
    return FinishMessage(tx, kFlashFinishLength);
}

uint16_t MessageIdOf(const MessageBuffer& rx) { return uint16_t(GetBe(rx.data(), header::Id)); }

uint16_t SourceAddressOf(const MessageBuffer& rx) { return uint16_t(GetBe(rx.data(), header::Source)); }

std::optional<DeviceInfoReply> ReadDeviceInfoReply(const MessageBuffer& rx, size_t length)
{
    // Serial, Ident and SerialTail all end at byte 46, so this one check covers each field read
    // below. The message id is handed on unchecked for the caller to compare.
    if (length < deviceinfo::Serial.end())
        return std::nullopt;
    DeviceInfoReply reply;
    reply.id = MessageIdOf(rx);
    reply.sourceAddress = SourceAddressOf(rx);
    std::copy_n(&rx[deviceinfo::Ident], reply.ident.size(), reply.ident.begin());
    reply.serialBlank = GetBe(rx.data(), deviceinfo::SerialTail) == 0xFFFFFFFFu;
    return reply;
}

bool VerifyAccepted(const MessageBuffer& rx, size_t length)
{
    // The length test comes first because byte 26 may be left over from an earlier message.
    return length >= flash::VerifyResult.end() && rx[flash::VerifyResult] == 1;
}

std::string DecodeReplyText(const MessageBuffer& rx, size_t start, size_t count)
{
    std::string text;
    // Replies carry byte counts of at most 255, which keep every offset inside the
    // buffer; a larger request is cut at its end rather than read past it. A start
    // outside the buffer reads nothing: start + 1 would wrap at the top of size_t.
    if (start >= rx.size())
        return text;
    // Limiting count before the addition keeps start + count from wrapping. With an odd count the
    // last byte is a high byte and is skipped: 00 31 00 2E 00 gives "1.".
    const size_t end = start + std::min(count, rx.size() - start);
    for (size_t i = start + 1; i < end; i += 2) {
        const uint8_t b = rx[i];
        if (b != 0 && b != ' ')
            text.push_back(char(b));
    }
    return text;
}

namespace {

// The text count of the reply item that starts at `item`: its low byte.
size_t TextCountAt(const MessageBuffer& rx, size_t item)
{
    const size_t at = item + version::item::TextCount.end() - 1;
    // The low byte alone limits a count to 255. An item placed beyond the buffer counts as having
    // no text.
    return at < rx.size() ? rx[at] : 0;
}

} // namespace

MicroVersionReply ReadMicroVersionReply(const MessageBuffer& rx)
{
    MicroVersionReply reply;
    const size_t n = TextCountAt(rx, version::FirstReplyItem);
    reply.microVersion = DecodeReplyText(rx, version::FirstText, n);
    for (char c : reply.microVersion)
        if (c != '.')
            reply.digits.push_back(c);

    const std::optional<int32_t> number = MicroVersionNumber(reply.microVersion);
    // Which form the flash version takes depends on this number, so without one flashVersion stays
    // empty and flashAvailable keeps its default of true; test numberValid first.
    if (!number) {
        // The version text is all the caller may keep of such a reply.
        reply.numberValid = false;
        return reply;
    }
    reply.microVersionNumber = *number;

    // The flash version follows the text directly. With n at most 255, p is at most 287, so the
    // five bytes read below stay inside the buffer.
    const size_t p = version::FirstText + n;
    if (reply.microVersionNumber > version::kLastFourNumberFlashVersion) {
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
    // The sum is the length of a reply that stops after its text: 25 header bytes, 2 for the item
    // count, 5 ahead of the text, then n. For n = 8 that is 40, and a length byte of 40 means no
    // flash version followed.
    reply.flashAvailable = expectedLengthLowByte != rx[header::Length.end() - 1];
    return reply;
}

// The second item has no fixed place: it starts where the first text ends. With n = 6 it starts at
// 38, its count byte is 42 and its text begins at 43. Results go by position, in the order
// BuildVersionRequestBatch asks; the item numbers in the reply are not compared.
BatchVersionReply ReadBatchVersionReply(const MessageBuffer& rx)
{
    BatchVersionReply reply;
    const size_t n = TextCountAt(rx, version::FirstReplyItem);
    reply.first = DecodeReplyText(rx, version::FirstText, n);
    const size_t second = version::FirstText + n;
    reply.second = DecodeReplyText(rx, second + version::item::Text, TextCountAt(rx, second));
    return reply;
}

} // namespace halvo
