// Report layouts: the cutting of messages into output reports, and ResetLink.

#include "link/Reports.h"
#include "protocol/ByteOrder.h"
#include "tests/support/FakeHidDevice.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Runs the link's report functions against a fake HID device and checks the raw bytes it recorded.
// The cutting test drives one message through SendChunk until TxRemaining is used up, then
// rebuilds it from the recorded output reports. The other tests compare whole 8-byte command
// reports, and what ResetLink and the link commands leave in LinkState.
struct CutCase {
    uint32_t length;
    std::vector<uint16_t> pieces;
    friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.length << " bytes"; }
};

class CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTest, CutsIntoFiftyEightBytePieces)
{
    const CutCase& c = GetParam();
    LinkState link;
    // Since 7 is odd, the values repeat only after 256 bytes, so a skipped, repeated or swapped
    // piece shows up in the joined message.
    for (size_t i = 0; i < link.TxMessage.size(); ++i)
        link.TxMessage[i] = uint8_t(i * 7);
    link.TxLength = c.length;
    link.TxRemaining = int32_t(c.length);
    // Wider than a byte on purpose: the reports are expected to carry only the low byte, 0x05.
    link.TxTag = 0x305;
    test::FakeHidDevice dev;
    // Each call sends one piece and has to lower TxRemaining, or the loop would not end.
    do {
        SendChunk(link, dev);
    } while (link.TxRemaining > 0);

    ASSERT_EQ(dev.outputs.size(), c.pieces.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < dev.outputs.size(); ++i) {
        const auto& r = dev.outputs[i];
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(r[1], 0x05);
        // Bytes 2 and 3 hold the piece's index from 0, bytes 4 and 5 its length, both low byte
        // first. That leaves 64 - 6 = 58 bytes for data.
        EXPECT_EQ(GetLe16(&r[2]), i);
        EXPECT_EQ(GetLe16(&r[4]), c.pieces[i]);
        joined.insert(joined.end(), r.begin() + 6, r.begin() + 6 + c.pieces[i]);
        for (size_t k = 6 + c.pieces[i]; k < 64; ++k)
            EXPECT_EQ(r[k], 0) << "padding byte " << k << " of piece " << i;
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(link.TxMessage.begin(), link.TxMessage.begin() + c.length));
}

// 116 is exactly two full pieces, with no empty third one; 1024 is 17 * 58 = 986 plus a last piece
// of 38.
INSTANTIATE_TEST_SUITE_P(Lengths, CutTest,
                         ::testing::Values(CutCase{58, {58}}, CutCase{59, {58, 1}},
                                           CutCase{287, {58, 58, 58, 58, 55}}, CutCase{116, {58, 58}},
                                           CutCase{1024, {58, 58, 58, 58, 58, 58, 58, 58, 58, 58, 58, 58, 58,
                                                          58, 58, 58, 58, 38}}));

TEST(ResetLinkTest, SendsResetThenReadsStatusAndLeavesIt)
{
    LinkState link;
    test::FakeHidDevice dev;
    dev.statuses.push_back(test::Status(LinkStart, 300, 2));
    ResetLink(link, &dev);
    ASSERT_EQ(dev.commands.size(), 1u);
    EXPECT_EQ(dev.commands[0], (test::Report8{3, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(dev.statusReads, 1);
    EXPECT_EQ(link.ControlReport, test::Status(LinkStart, 300, 2));
    ResetLink(link, nullptr); // no device: nothing to do, nothing breaks
}

TEST(CommandTest, AcceptAndAckCarryTheAnnouncementWithZeroBytesFourAndFive)
{
    LinkState link;
    test::FakeHidDevice dev;
    link.RxLength = 0x1234;
    link.RxTag = 0x9A;
    link.TxLength = 287;
    link.TxTag = 0x1FF;
    SendLinkAccept(link, dev);
    SendLinkAck(link, dev);
    SendLinkEnd(link, dev);
    EXPECT_EQ(dev.commands[0], (test::Report8{3, 4, 0x34, 0x12, 0, 0, 0x9A, 0}));
    EXPECT_EQ(dev.commands[1], (test::Report8{3, 6, 0x34, 0x12, 0, 0, 0x9A, 0}));
    // 287 is 0x011F, sent low byte first. The last byte is 0xFF from tag 0x1FF, so the tag steps
    // to 0x200 only after the report is built.
    EXPECT_EQ(dev.commands[2], (test::Report8{3, 5, 0x1F, 0x01, 0, 0, 1, 0xFF}));
    EXPECT_EQ(link.TxTag, 0x200u);
}

} // namespace
} // namespace halvo
