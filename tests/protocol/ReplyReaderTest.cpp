/*
 * Checks the functions that read replies out of a MessageBuffer. The tests place bytes at fixed
 * offsets, call a reader and compare the fields it returns. Since the buffer can hold remains of
 * an earlier, longer message, several cases pair the same bytes with different received lengths.
 * The version replies have a variable layout, in which the byte count of a text decides where the
 * next field starts, so helpers compose them.
 */
#include "protocol/Message.h"

#include "HexBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo {
namespace {

using test::HexBytes;

// Writes without a bounds check: at plus the number of bytes must stay within the buffer.
void Put(MessageBuffer& rx, size_t at, const std::vector<uint8_t>& bytes)
{
    std::copy(bytes.begin(), bytes.end(), rx.begin() + at);
}

// Two bytes per character, high byte zero, as the amplifier sends its texts.
void PutText(MessageBuffer& rx, size_t at, const std::string& text)
{
    // Character i takes the bytes at + 2i and at + 2i + 1. The text "1.2" at 32 becomes 00 31 00
    // 2E 00 32 in bytes 32 to 37.
    for (size_t i = 0; i < text.size(); ++i) {
        rx[at + 2 * i] = 0;
        rx[at + 2 * i + 1] = uint8_t(text[i]);
    }
}

TEST(ReplyReaders, DeviceInfoReplyFields)
{
    MessageBuffer rx{};
    Put(rx, 6, HexBytes("12 34"));
    Put(rx, 18, HexBytes("01 0D"));
    // The ident takes the 18 bytes 28 to 45, and its last four, here AC to AF, are the ones that
    // decide whether the serial number is blank.
    Put(rx, 28, HexBytes("00 10 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"));

    EXPECT_EQ(SourceAddressOf(rx), 0x1234);
    EXPECT_EQ(MessageIdOf(rx), 0x010D);
    const auto reply = ReadDeviceInfoReply(rx, 62);
    ASSERT_TRUE(reply);
    // The reader passes the id on as received and does not insist on that of a device info
    // message.
    EXPECT_EQ(reply->id, 0x010D);
    EXPECT_EQ(reply->sourceAddress, 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(reply->ident.begin(), reply->ident.end()),
              HexBytes("00 10 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"));
    EXPECT_FALSE(reply->serialBlank);
}

TEST(ReplyReaders, OnlyTheLastFourSerialBytesDecideBlankness)
{
    struct Case {
        std::string serial; // message bytes 30-45
        bool blank;
    };
    // Message bytes 42 to 45 must all be FF for a blank serial number. The second case is blank
    // although its first twelve bytes are set, and one differing bit in the last four, as in FE or
    // 7F, makes it a real one.
    const std::vector<Case> cases = {
        {"FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", true},
        {"01 02 03 04 05 06 07 08 09 0A 0B 0C FF FF FF FF", true},
        {"FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FE", false},
        {"FF FF FF FF FF FF FF FF FF FF FF FF 7F FF FF FF", false},
        {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        MessageBuffer rx{};
        Put(rx, 30, HexBytes(c.serial));
        const auto reply = ReadDeviceInfoReply(rx, 46);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->serialBlank, c.blank);
    }
}

TEST(ReplyReaders, ADeviceInfoReplyTooShortForItsSerialNumberIsNone)
{
    // An earlier, longer message left a blank serial number in the buffer; a
    // reply that ends before byte 45 must not be read as saying so.
    MessageBuffer rx{};
    Put(rx, 42, HexBytes("FF FF FF FF"));
    // A length of 45 ends with byte 44, one short of the serial number's last byte. The same
    // buffer is accepted below with 46.
    for (size_t length : {0u, 25u, 45u})
        EXPECT_FALSE(ReadDeviceInfoReply(rx, length)) << length;
    EXPECT_TRUE(ReadDeviceInfoReply(rx, 46));
}

TEST(ReplyReaders, VerificationAcceptedOnlyByOneInAReplyThatHoldsIt)
{
    struct Case {
        uint8_t value;   // message byte 26
        size_t length;   // bytes that came
        bool accepted;
    };
    // Byte 26 has arrived only when the length is at least 27. Of the values, 1 alone means
    // accepted; other nonzero ones do not.
    const Case cases[] = {
        {1, 27, true}, {0, 27, false}, {2, 27, false}, {0xFF, 27, false},
        // A 1 left there by an earlier reply is no acceptance.
        {1, 26, false}, {1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.value) << " in " << c.length << " bytes");
        MessageBuffer rx{};
        rx[26] = c.value;
        rx[25] = 1; // the byte before must not count
        EXPECT_EQ(VerifyAccepted(rx, c.length), c.accepted);
    }
}

TEST(ReplyText, KeepsOddOffsetBytesThatAreNeitherZeroNorSpace)
{
    struct Case {
        std::string name;
        std::string bytes;
        size_t count;
        std::string text;
    };
    // The count is in bytes and is taken in pairs, so 5 gives two characters and 1 gives none. Of
    // each pair only the second byte is looked at: 41 31 20 2E 00 32 reads as 31 2E 32, which is
    // "1.2".
    const std::vector<Case> cases = {
        {"plain", "00 31 00 2E 00 32", 6, "1.2"},
        {"spaces and zero bytes dropped", "00 20 00 31 00 2E 00 00 00 32 00 20", 12, "1.2"},
        {"high bytes never looked at", "41 31 20 2E 00 32", 6, "1.2"},
        {"odd count leaves the last byte out", "00 31 00 2E 00 32", 5, "1."},
        {"count one gives nothing", "00 31", 1, ""},
        {"count zero gives nothing", "00 31", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBuffer rx;
        // Filled with a visible character, so that reading past the count would show up as x in
        // the text.
        rx.fill('x');
        Put(rx, 100, HexBytes(c.bytes));
        EXPECT_EQ(DecodeReplyText(rx, 100, c.count), c.text);
    }
}

TEST(ReplyText, StopsAtTheEndOfTheBuffer)
{
    MessageBuffer rx{};
    rx[1021] = 'a';
    rx[1023] = 'b';
    // A count of 255 asks for 127 pairs, far more than the two placed here. The text has to end
    // with the buffer, and a start at the buffer's end gives an empty one.
    EXPECT_EQ(DecodeReplyText(rx, 1020, 255), "ab");
    EXPECT_EQ(DecodeReplyText(rx, kMessageBufferSize, 255), "");
}

// A one-item version reply: header length 25, id 0x010D, the first text with
// byte count n at 31, the flash bytes right behind the n text bytes, and a
// length field that says the flash bytes are there.
MessageBuffer MicroReply(const std::string& text, const std::vector<uint8_t>& flash, int n = -1)
{
    MessageBuffer rx{};
    // Without n the count fits the text, two bytes per character. An explicit n can cut the text
    // short or be odd.
    const size_t count = n < 0 ? 2 * text.size() : size_t(n);
    rx[1] = 25;
    Put(rx, 18, HexBytes("01 0D"));
    rx[31] = uint8_t(count);
    PutText(rx, 32, text);
    // Written after the text on purpose, because with a short count the two overlap. For "1.1089"
    // and n = 11 the flash bytes start at 43, over the last text byte, and the five whole pairs
    // before it read "1.108".
    Put(rx, 32 + count, flash);
    // Only the low byte of the length is set. Sums above 255 are cut off, so tests with long texts
    // set this byte themselves.
    rx[5] = uint8_t(32 + count + flash.size());
    return rx;
}

TEST(MicroVersionReply, ReadsVersionNumberAndFlashVersion)
{
    struct Case {
        std::string name;
        MessageBuffer rx;
        std::string micro;
        std::string digits;
        bool valid;
        int32_t number;
        std::string flash;
    };
    const std::vector<uint8_t> numbers{1, 0, 12, 255, 0x77};
    const std::vector<uint8_t> chars{0x31, 0x32, 0x33, 0x34, 0x35};
    // The version number is the text without its dots, read as an integer: "1.108" gives 1108.
    // From 1109 on the flash bytes are characters, below that four numbers. A text with no digits
    // at all counts as a valid 0, while letters, a lone sign or a value outside int32_t make the
    // number invalid and leave it 0.
    const std::vector<Case> cases = {
        {"1.108 is the last four-number form", MicroReply("1.108", numbers), "1.108", "1108", true,
         1108, "1.0.12.255"},
        {"1.109 is the first five-character form", MicroReply("1.109", chars), "1.109", "1109", true,
         1109, "1.2.3.45"},
        {"1.200 five characters", MicroReply("1.200", chars), "1.200", "1200", true, 1200, "1.2.3.45"},
        {"1.000 four numbers", MicroReply("1.000", numbers), "1.000", "1000", true, 1000,
         "1.0.12.255"},
        {"spaces dropped", MicroReply(" 1.2 ", numbers), "1.2", "12", true, 12, "1.0.12.255"},
        {"empty text", MicroReply("", {9, 8, 7, 6}), "", "", true, 0, "9.8.7.6"},
        {"only dots", MicroReply("..", {9, 8, 7, 6}), "..", "", true, 0, "9.8.7.6"},
        // The flash bytes follow the byte count, not the characters decoded.
        {"odd count", MicroReply("1.1089", numbers, 11), "1.108", "1108", true, 1108, "1.0.12.255"},
        {"largest number", MicroReply("2147483647", chars), "2147483647", "2147483647", true,
         2147483647, "1.2.3.45"},
        {"smallest number", MicroReply("-2147483648", numbers), "-2147483648", "-2147483648", true,
         -2147483647 - 1, "1.0.12.255"},
        {"letters", MicroReply("1.x08", numbers), "1.x08", "1x08", false, 0, ""},
        {"too large", MicroReply("2147483648", numbers), "2147483648", "2147483648", false, 0, ""},
        {"too many digits", MicroReply("1.23456789012", numbers), "1.23456789012", "123456789012",
         false, 0, ""},
        {"sign alone", MicroReply("-", numbers), "-", "-", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MicroVersionReply reply = ReadMicroVersionReply(c.rx);
        EXPECT_EQ(reply.microVersion, c.micro);
        EXPECT_EQ(reply.digits, c.digits);
        EXPECT_EQ(reply.numberValid, c.valid);
        EXPECT_EQ(reply.microVersionNumber, c.number);
        // The number selects the form of the flash version, so without a valid number there is no
        // form to expect.
        if (c.valid) {
            EXPECT_EQ(reply.flashVersion, c.flash);
        }
    }
}

TEST(MicroVersionReply, FlashIsUnavailableWhenTheReplyEndsAfterTheText)
{
    struct Case {
        size_t n;
        uint8_t headerLength; // message byte 1
        uint8_t lengthLow;    // message byte 5
        bool available;
    };
    // The flash bytes are missing when byte 5 equals n + 7 + byte 1, the end of the text. With n =
    // 10 and a header of 25 that is 42, and with a header of 26 it is 43. The sum is compared in
    // full and not cut to a byte, so the sums 262 and 256 match no value of byte 5.
    const std::vector<Case> cases = {
        {10, 25, 42, false},
        {10, 25, 46, true},
        {0, 25, 32, false},
        {0, 25, 36, true},
        {10, 26, 43, false}, // the header length byte enters the sum as received
        {10, 26, 42, true},
        // 230 + 7 + 25 = 262: the byte 262 mod 256 = 6 must not match.
        {230, 25, 6, true},
        {224, 25, 0, true},
        {222, 26, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("N=" + std::to_string(c.n) + " byte1=" + std::to_string(c.headerLength) +
                     " byte5=" + std::to_string(c.lengthLow));
        // A text of dots alone leaves no digits, so the number is 0 and the flash bytes 1, 2, 3, 4
        // are read in the four-number form.
        MessageBuffer rx = MicroReply(std::string(c.n / 2, '.'), {1, 2, 3, 4}, int(c.n));
        // Replaces the two bytes that MicroReply filled in, so this has to come after it.
        rx[1] = c.headerLength;
        rx[5] = c.lengthLow;
        const MicroVersionReply reply = ReadMicroVersionReply(rx);
        EXPECT_EQ(reply.flashAvailable, c.available);
        // The version text is filled in even when the flash bytes are reported as unavailable, so
        // a caller has to look at flashAvailable first.
        EXPECT_EQ(reply.flashVersion, "1.2.3.4");
    }
}

TEST(BatchVersionReply, ReadsBothTextsBehindTheirCounts)
{
    struct Case {
        std::string name;
        std::string first;
        std::string second;
        int n; // -1: two bytes per character of `first`
    };
    // The count is a single byte, so 127 characters, 254 bytes, is the longest text it can
    // describe.
    const std::vector<Case> cases = {
        {"two texts", "1.108", "2.001", -1},
        {"empty second text", "1.108", "", -1},
        {"empty first text", "", "2.001", -1},
        {"longest first text", std::string(127, '7'), "2.001", -1},
        {"odd first count", "1.108", "2.001", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBuffer rx;
        // 0x41 is the letter A, so a reader that runs past a count picks up letters that are in
        // neither text.
        rx.fill(0x41);
        const size_t n = c.n < 0 ? 2 * c.first.size() : size_t(c.n);
        rx[31] = uint8_t(n);
        PutText(rx, 32, c.first);
        // Five bytes lie between the first text and the second. The last of them, at 36 + n, is
        // the second count, filled in on the next line. With the odd count 9 they also cover the
        // last text byte, so this must come after PutText.
        Put(rx, 32 + n, HexBytes("01 00 0C FF 00"));
        rx[36 + n] = uint8_t(2 * c.second.size());
        PutText(rx, 37 + n, c.second);

        const BatchVersionReply reply = ReadBatchVersionReply(rx);
        // An odd count loses its unpaired byte: 9 bytes are four pairs, and "1.108" is read as
        // "1.10".
        const std::string expectedFirst = c.n < 0 ? c.first : c.first.substr(0, size_t(c.n) / 2);
        EXPECT_EQ(reply.first, expectedFirst);
        EXPECT_EQ(reply.second, c.second);
    }
}

} // namespace
} // namespace halvo
