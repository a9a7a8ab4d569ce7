/*
 * Checks the message builders byte by byte against messages written out in hex. A HeaderState
 * carries the destination address and the running sequence number from one message to the next,
 * and a builder uses it to write header and payload into a MessageBuffer and returns the message
 * length. The first tests look at the header fields and at what carries over between messages, the
 * next at the ids and lengths, and the last runs the builders through one common table.
 */
#include "protocol/Message.h"

#include "HexBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace halvo {
namespace {

using test::HexBytes;

// The range is half open: from is included, to is not, so (tx, 12, 18) gives the six bytes 12 to
// 17.
std::vector<uint8_t> MessageBytes(const MessageBuffer& tx, size_t from, size_t to)
{
    return {tx.begin() + from, tx.begin() + to};
}

TEST(MessageHeader, FlashBlockHeaderMatchesTrace)
{
    HeaderState hs;
    hs.DestAddress = 0x0001;
    hs.SequenceNumber = 0x0102;
    MessageBuffer tx{};
    std::array<uint8_t, kFlashBlockSize> block{};

    BuildFlashBlock(hs, tx, 0, block);

    // Numbers stand high byte first. Bytes 4 and 5, 01 1F, are the length of the whole message,
    // 287; bytes 12 and 13 the destination; bytes 18 and 19 the id 0x0130; bytes 23 and 24 the
    // sequence number.
    EXPECT_EQ(MessageBytes(tx, 0, kHeaderSize),
              HexBytes("02 19 00 00 01 1F F0 05 00 00 00 00 00 01 00 00 00 00 01 30 00 20 05 01 02"));
    // The message carries the number as it was before the call, and the state moves on to the next
    // one.
    EXPECT_EQ(hs.SequenceNumber, 0x0103);
}

TEST(MessageHeader, SequenceStartsAtZeroAndWrapsAfterFFFF)
{
    HeaderState hs;
    hs.BuildHeader(MsgFlashBegin);
    EXPECT_EQ(hs.HeaderTemplate[23], 0x00);
    EXPECT_EQ(hs.HeaderTemplate[23 + 1], 0x00);

    // The last number is still sent as FF FF. The counter then wraps to 0, which the following
    // header carries.
    hs.SequenceNumber = 0xFFFF;
    hs.BuildHeader(MsgFlashBegin);
    EXPECT_EQ(hs.HeaderTemplate[23], 0xFF);
    EXPECT_EQ(hs.HeaderTemplate[23 + 1], 0xFF);
    EXPECT_EQ(hs.SequenceNumber, 0);

    hs.BuildHeader(MsgFlashBegin);
    EXPECT_EQ(hs.HeaderTemplate[23], 0x00);
    EXPECT_EQ(hs.HeaderTemplate[23 + 1], 0x00);
    EXPECT_EQ(hs.SequenceNumber, 1);
}

// The sub-address mark of the arrival-time request must not leak into the header
// of whatever message follows it.
TEST(MessageHeader, VersionSubAddressMarkIsNotCarriedIntoTheNextHeader)
{
    HeaderState hs;
    hs.DestAddress = 0x1234;
    MessageBuffer tx{};

    BuildVersionRequest(hs, tx);
    EXPECT_EQ(MessageBytes(tx, 12, 18), HexBytes("FF FF 00 00 00 F0"));

    // The broadcast request put FF FF in the address bytes of its own header only, so the next
    // message must show the device address from DestAddress again.
    BuildFlashBegin(hs, tx);
    EXPECT_EQ(MessageBytes(tx, 12, 18), HexBytes("12 34 00 00 00 00"));
    EXPECT_EQ(hs.HeaderTemplate[17], 0x00);
}

TEST(MessageHeader, BuildHeaderReadsDestAddressAtTheCall)
{
    HeaderState hs;
    hs.DestAddress = 0x0001;
    hs.BuildHeader(MsgFlashVerify);
    hs.DestAddress = 0x1234;
    // Changing DestAddress does not touch a header that is already built. It takes effect with the
    // next BuildHeader call.
    EXPECT_EQ(hs.HeaderTemplate[12], 0x00);
    EXPECT_EQ(hs.HeaderTemplate[12 + 1], 0x01);
    hs.BuildHeader(MsgFlashVerify);
    EXPECT_EQ(hs.HeaderTemplate[12], 0x12);
    EXPECT_EQ(hs.HeaderTemplate[12 + 1], 0x34);
}

TEST(MessageTable, EveryMessageWithItsLengthAndDestination)
{
    struct Row {
        uint16_t id;
        const char* name;
        size_t length;
        bool broadcast;
    };
    const Row expected[] = {
        {0x0000, "MsgDeviceInfo", 62, true},       {0x0006, "MsgAssignSerial", 78, false},
        {0x010D, "MsgGetVersion", 31, true},       {0x012A, "MsgFlashFinish", 43, false},
        {0x012D, "MsgFlashBegin", 27, false},      {0x012E, "MsgFlashVerify", 27, false},
        {0x0130, "MsgFlashBlock", 287, false},
    };
    // Paired with the rows above by position, so a new message has to go into both arrays at the
    // same place.
    const std::pair<uint16_t, size_t> declared[] = {
        {MsgDeviceInfo, kDeviceInfoLength}, {MsgAssignSerial, kAssignSerialLength},
        {MsgGetVersion, kVersionRequestBatchLength}, {MsgFlashFinish, kFlashFinishLength},
        {MsgFlashBegin, kFlashBeginLength}, {MsgFlashVerify, kFlashVerifyLength},
        {MsgFlashBlock, kFlashBlockLength},
    };
    // The loop indexes both arrays with one counter, so a difference in size must end the test
    // here.
    ASSERT_EQ(std::size(declared), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Row& row = expected[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(declared[i].first, row.id);
        EXPECT_EQ(declared[i].second, row.length);
        EXPECT_EQ(IsBroadcast(row.id), row.broadcast);
    }
    // The id 0x010D has two forms: 29 bytes when one version is asked for, 31 for the batch in the
    // table above.
    EXPECT_EQ(kVersionRequestLength, 29u);
    EXPECT_FALSE(IsBroadcast(0x0001));
    EXPECT_FALSE(IsBroadcast(0xFFFF));
}

// Every builder against the whole message it must produce. The buffer starts
// filled with 0xEE so that a byte the builder should write but does not, or a
// byte past the message that it touches, shows.
struct BuilderCase {
    std::string name;
    // One common signature for all builders. Those that take more than the state and the buffer
    // are wrapped in a lambda that supplies the rest.
    std::function<size_t(HeaderState&, MessageBuffer&)> build;
    std::vector<uint8_t> expected;
};

const Ident kIdent{0x00, 0x10, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                   0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
const Guid kNewSerial{0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
                      0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F};
// The same 18 bytes as kIdent in text form. The two must be changed together, or the AssignSerial
// and FlashFinish cases fail.
const std::string kIdentHex = "00 10 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F";

// Each byte equals its index, so a block that is shifted or copied only in part differs from the
// expected bytes.
std::array<uint8_t, kFlashBlockSize> CountingBlock()
{
    std::array<uint8_t, kFlashBlockSize> block;
    std::iota(block.begin(), block.end(), uint8_t(0));
    return block;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The expected bytes assume the state that the test below sets: destination 12 34 and sequence
// number 00 07. Broadcast messages show FF FF as destination instead. Arguments appear high byte
// first, so the block offset 0x3FF00 becomes 00 03 FF 00, followed by the block length 01 00.
std::vector<BuilderCase> BuilderCases()
{
    // The lambda for the block case keeps a copy, because the returned cases are run after this
    // local is gone.
    const auto block = CountingBlock();
    return {
        {"DeviceInfoRequest", BuildDeviceInfoRequest,
         HexBytes("02 19 00 00 00 3E F0 05 00 00 00 00 FF FF 00 00 00 00 00 00 00 20 05 00 07"
                  " F0 05 0A 00 10 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19"
                  " 00 00 00 00 27 10 05 00 00 00 00 00 00 00 00 00")},
        {"AssignSerial",
         [](HeaderState& hs, MessageBuffer& tx) { return BuildAssignSerial(hs, tx, kIdent, kNewSerial); },
         HexBytes("02 19 00 00 00 4E F0 05 00 00 00 00 12 34 00 00 00 00 00 06 00 20 05 00 07 " +
                  kIdentHex +
                  " 12 34 05 00 00 00 00 00 00 00 00 00 48 61 6C 76 6F 00 10"
                  " 50 51 52 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F")},
        {"VersionRequest", BuildVersionRequest,
         HexBytes("02 19 00 00 00 1D F0 05 00 00 00 00 FF FF 00 00 00 F0 01 0D 00 20 05 00 07"
                  " 00 01 00 04")},
        {"VersionRequestBatch", BuildVersionRequestBatch,
         HexBytes("02 19 00 00 00 1F F0 05 00 00 00 00 FF FF 00 00 00 00 01 0D 00 20 05 00 07"
                  " 00 02 00 00 00 04")},
        {"FlashBegin", BuildFlashBegin,
         HexBytes("02 19 00 00 00 1B F0 05 00 00 00 00 12 34 00 00 00 00 01 2D 00 20 05 00 07"
                  " 00 00")},
        {"FlashBlock",
         [block](HeaderState& hs, MessageBuffer& tx) { return BuildFlashBlock(hs, tx, 0x3FF00, block); },
         Concat(HexBytes("02 19 00 00 01 1F F0 05 00 00 00 00 12 34 00 00 00 00 01 30 00 20 05 00 07"
                         " 00 03 FF 00 01 00"),
                {block.begin(), block.end()})},
        {"FlashVerify",
         [](HeaderState& hs, MessageBuffer& tx) { return BuildFlashVerify(hs, tx, 0x0B40); },
         HexBytes("02 19 00 00 00 1B F0 05 00 00 00 00 12 34 00 00 00 00 01 2E 00 20 05 00 07"
                  " 0B 40")},
        {"FlashFinish",
         [](HeaderState& hs, MessageBuffer& tx) { return BuildFlashFinish(hs, tx, kIdent); },
         HexBytes("02 19 00 00 00 2B F0 05 00 00 00 00 12 34 00 00 00 00 01 2A 00 20 05 00 07 " +
                  kIdentHex)},
    };
}

TEST(MessageBuilders, WriteWholeMessageAndNothingBeyond)
{
    for (const BuilderCase& c : BuilderCases()) {
        SCOPED_TRACE(c.name);
        HeaderState hs;
        hs.DestAddress = 0x1234;
        hs.SequenceNumber = 0x0007;
        MessageBuffer tx;
        tx.fill(0xEE);

        const size_t length = c.build(hs, tx);

        // The length is used below as an offset into the buffer, so a wrong one must stop the test
        // first.
        ASSERT_EQ(length, c.expected.size());
        EXPECT_EQ(MessageBytes(tx, 0, length), c.expected);
        // Everything behind the message must still hold the fill value.
        EXPECT_TRUE(std::all_of(tx.begin() + length, tx.end(), [](uint8_t b) { return b == 0xEE; }));
        // Each builder uses up exactly one sequence number.
        EXPECT_EQ(hs.SequenceNumber, 0x0008);
    }
}

} // namespace
} // namespace halvo
