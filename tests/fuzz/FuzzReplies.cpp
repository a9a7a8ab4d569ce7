// Any bytes as a received message, any length for how many of them came: the
// readers must stay inside the 1024-byte buffer, and a reader told the length
// must never take a field the length does not reach as the message's word.
//
// Input: length (LE16), start and count for DecodeReplyText (LE16 each), then
// the message from byte 0; buffer bytes the input does not reach are 0. The top
// sixteen values of a 16-bit field stand for the top sixteen size_t values,
// where a sum of offsets would wrap.

#include "protocol/ByteOrder.h"
#include "protocol/Message.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace {

using halvo::MessageBuffer;

constexpr size_t kPrefixSize = 6;
constexpr size_t kDeviceInfoFieldsEnd = halvo::deviceinfo::Serial.end(); // 46
// The low byte of the first reply item's text count.
constexpr size_t kFirstTextCount = halvo::version::FirstReplyItem + halvo::version::item::TextCount.end() - 1;

size_t WideValue(const uint8_t* p)
{
    const uint16_t v = halvo::GetLe16(p);
    constexpr uint16_t kTopValues = 0xFFF0;
    if (v >= kTopValues)
        return std::numeric_limits<size_t>::max() - (0xFFFF - v);
    return v;
}

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

bool SameDeviceInfo(const std::optional<halvo::DeviceInfoReply>& a, const std::optional<halvo::DeviceInfoReply>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || (a->id == b->id && a->sourceAddress == b->sourceAddress && a->ident == b->ident &&
                  a->serialBlank == b->serialBlank);
}

// A copy of `rx` in which every byte the predicate names is inverted: a reader
// that says it does not look at those bytes must answer the same for both.
template <typename Pred> std::unique_ptr<MessageBuffer> Inverted(const MessageBuffer& rx, Pred invert)
{
    auto out = std::make_unique<MessageBuffer>(rx);
    for (size_t i = 0; i < out->size(); ++i)
        if (invert(i))
            (*out)[i] = uint8_t(~(*out)[i]);
    return out;
}

void CheckLengthReaders(const MessageBuffer& rx, size_t length)
{
    const std::optional<halvo::DeviceInfoReply> info = halvo::ReadDeviceInfoReply(rx, length);
    Require(info.has_value() == (length >= kDeviceInfoFieldsEnd));
    if (info) {
        Require(info->id == halvo::MessageIdOf(rx));
        Require(info->sourceAddress == halvo::SourceAddressOf(rx));
        Require(std::equal(info->ident.begin(), info->ident.end(), rx.begin() + halvo::deviceinfo::Ident));
        Require(info->serialBlank == std::all_of(rx.begin() + halvo::deviceinfo::SerialTail,
                                                 rx.begin() + kDeviceInfoFieldsEnd,
                                                 [](uint8_t b) { return b == 0xFF; }));
    }

    const bool accepted = halvo::VerifyAccepted(rx, length);
    if (length < halvo::flash::VerifyResult.end())
        Require(!accepted);

    // What lies at and beyond `length` is left over from an earlier message.
    const auto stale = Inverted(rx, [length](size_t i) { return i >= length; });
    Require(SameDeviceInfo(info, halvo::ReadDeviceInfoReply(*stale, length)));
    Require(accepted == halvo::VerifyAccepted(*stale, length));
}

void CheckDecode(const MessageBuffer& rx, size_t start, size_t count)
{
    const std::string text = halvo::DecodeReplyText(rx, start, count);
    Require(text.size() <= count / 2);
    Require(std::none_of(text.begin(), text.end(), [](char c) { return c == '\0' || c == ' '; }));

    // Only the low bytes inside the window may matter: start + 1, start + 3, ...
    const bool startInside = start < rx.size();
    const size_t end = startInside ? start + std::min(count, rx.size() - start) : 0;
    const auto others = Inverted(rx, [&](size_t i) {
        return !(startInside && i > start && i < end && (i - start) % 2 == 1);
    });
    Require(text == halvo::DecodeReplyText(*others, start, count));
}

void CheckVersionReaders(const MessageBuffer& rx)
{
    const halvo::MicroVersionReply micro = halvo::ReadMicroVersionReply(rx);
    Require(micro.microVersion ==
            halvo::DecodeReplyText(rx, halvo::version::FirstText, rx[kFirstTextCount]));
    std::string digits = micro.microVersion;
    std::erase(digits, '.');
    Require(micro.digits == digits);
    if (!micro.numberValid)
        Require(micro.flashVersion.empty() && micro.microVersionNumber == 0);
    else if (micro.digits.empty())
        Require(micro.microVersionNumber == 0);

    const halvo::BatchVersionReply batch = halvo::ReadBatchVersionReply(rx);
    Require(batch.first == micro.microVersion);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kPrefixSize)
        return 0;
    const size_t length = WideValue(data);
    const size_t start = WideValue(data + 2);
    const size_t count = WideValue(data + 4);

    // On the heap and exactly its own size, so that a read past its end meets
    // AddressSanitizer's red zone.
    auto rx = std::make_unique<MessageBuffer>();
    std::copy_n(data + kPrefixSize, std::min(size - kPrefixSize, rx->size()), rx->begin());

    halvo::MessageIdOf(*rx);
    halvo::SourceAddressOf(*rx);
    CheckLengthReaders(*rx, length);
    CheckDecode(*rx, start, count);
    CheckVersionReaders(*rx);
    return 0;
}
