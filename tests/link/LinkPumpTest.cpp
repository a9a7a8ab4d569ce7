// The pumps, tick by tick, against a scripted device.

#include "link/LinkPump.h"
#include "link/Reports.h"
#include "protocol/ByteOrder.h"
#include "tests/support/FakeHidDevice.h"

#include <gtest/gtest.h>

#include <numeric>

namespace halvo {
namespace {

using test::FakeHidDevice;
using test::InputPiece;
using test::Scripted;
using test::Status;

class MainPumpTest : public ::testing::Test {
protected:
    void Queue(size_t length)
    {
        std::iota(link.TxMessage.begin(), link.TxMessage.end(), uint8_t(0));
        link.QueueMessage(length);
    }
    void Tick() { MainPumpTick(link, &dev, true, [this](const std::string& s) { log.push_back(s); }); }

    LinkState link;
    FakeHidDevice dev;
    std::vector<std::string> log;
};

TEST_F(MainPumpTest, NormalSendTakesFiveTicks)
{
    Queue(62);
    link.TxTag = 0x1FE;

    Tick(); // LinkStart
    ASSERT_EQ(dev.commandCodes(), (std::vector<uint8_t>{LinkStart}));
    const auto& start = dev.commands[0];
    EXPECT_EQ(start[0], 3);
    EXPECT_EQ(GetLe32(&start[2]), 62u);
    EXPECT_EQ(start[6], 1);
    EXPECT_EQ(start[7], 0xFE);

    dev.statuses.push_back(Status(LinkAccept));
    Tick(); // accept seen
    EXPECT_EQ(link.SendState, SendStep::Pieces);
    EXPECT_TRUE(dev.outputs.empty());

    Tick(); // both pieces in one tick
    ASSERT_EQ(dev.outputs.size(), 2u);
    EXPECT_EQ(GetLe16(&dev.outputs[0][4]), 58);
    EXPECT_EQ(GetLe16(&dev.outputs[1][4]), 4);
    EXPECT_EQ(dev.outputs[1][6], 58); // continues where the first piece ended
    EXPECT_EQ(dev.outputs[1][1], 0xFE);

    Tick(); // LinkEnd carries the same tag, then the tag advances
    EXPECT_EQ(dev.commands.back()[1], LinkEnd);
    EXPECT_EQ(dev.commands.back()[7], 0xFE);
    EXPECT_EQ(link.TxTag, 0x1FFu);
    EXPECT_TRUE(link.SendPending);

    dev.statuses.push_back(Status(LinkAck));
    Tick();
    EXPECT_FALSE(link.SendPending);
    EXPECT_EQ(link.SendState, SendStep::Announce);
    EXPECT_EQ(dev.flushes, 5); // every successful poll flushes
}

TEST_F(MainPumpTest, BusyBacksOffFiveTicksThenAnnouncesAgainWithTheSameTag)
{
    Queue(27);
    link.TxTag = 7;
    Tick();                                              // tick 1: LinkStart
    dev.statuses.push_back(Status(LinkAccept, 0, 1));    // accept, but busy
    Tick();                                              // tick T = 2
    EXPECT_EQ(link.SendState, SendStep::BackOff);
    for (int t = 3; t <= 7; ++t) {
        Tick();
        EXPECT_EQ(dev.commands.size(), 1u) << "tick " << t;
    }
    EXPECT_EQ(link.SendState, SendStep::Announce);
    Tick(); // tick T + 6
    ASSERT_EQ(dev.commands.size(), 2u);
    EXPECT_EQ(dev.commands[1][1], LinkStart);
    EXPECT_EQ(dev.commands[1][7], 7);
    EXPECT_EQ(link.TxTag, 7u);

    dev.statuses.push_back(Status(LinkAccept));
    Tick();
    Tick();
    Tick();
    EXPECT_EQ(link.TxTag, 8u); // once, at LinkEnd
    EXPECT_EQ(GetLe16(&dev.outputs[0][2]), 0); // piece index starts again at 0
}

TEST_F(MainPumpTest, BusyStatusStaysVisibleToTheReceiveMachine)
{
    Queue(27);
    Tick();
    dev.statuses.push_back(Status(LinkStart, 30, 1)); // an announcement with byte 7 = 1
    Tick();
    EXPECT_EQ(link.SendState, SendStep::BackOff);
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Pieces);
    EXPECT_EQ(dev.commands.back()[1], LinkAccept);
}

TEST_F(MainPumpTest, AnnouncementWhileWaitingForAcceptIsConsumed)
{
    Queue(27);
    Tick();
    dev.statuses.push_back(Status(LinkStart, 40, 9));
    Tick();
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Idle);
    EXPECT_EQ(dev.commandCodes(), (std::vector<uint8_t>{LinkStart}));
    EXPECT_EQ(link.SendState, SendStep::AwaitAccept);
}

TEST_F(MainPumpTest, AnnouncementWhileWaitingForAckIsReceived)
{
    Queue(27);
    Tick();
    dev.statuses.push_back(Status(LinkAccept));
    Tick();
    Tick();
    Tick(); // LinkEnd, now waiting for LinkAck
    dev.statuses.push_back(Status(LinkStart, 40, 9, 0xAA, 0xBB));
    Tick();
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Pieces);
    const auto& accept = dev.commands.back();
    EXPECT_EQ(accept[1], LinkAccept);
    EXPECT_EQ(GetLe16(&accept[2]), 40);
    EXPECT_EQ(accept[4], 0); // the main pump sends 0 in bytes 4-5
    EXPECT_EQ(accept[5], 0);
    EXPECT_EQ(accept[6], 9);
    EXPECT_TRUE(link.SendPending); // still needs its own LinkAck
}

TEST_F(MainPumpTest, IncomingMessageOfFiftyEightBytesEndsWithAnEmptyPiece)
{
    dev.statuses.push_back(Status(LinkStart, 58, 3));
    Tick();
    ASSERT_EQ(link.ReceiveState, ReceiveStep::Pieces);
    const int pollsBefore = dev.statusReads;
    dev.inputs.push_back(InputPiece(58, std::vector<uint8_t>(58, 0x11)));
    dev.inputs.push_back(InputPiece(0, {}));
    Tick();
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Pieces);
    EXPECT_EQ(dev.lastReadSize, kMainReadSize);
    Tick();
    EXPECT_EQ(link.ReceiveState, ReceiveStep::AwaitEnd);
    EXPECT_EQ(dev.statusReads, pollsBefore); // no status read while pieces come in
    EXPECT_EQ(link.RxTotal, 58u);
    EXPECT_FALSE(link.ReplyReady);
    Tick(); // no LinkEnd status yet
    EXPECT_FALSE(link.ReplyReady);
    dev.statuses.push_back(Status(LinkEnd, 58, 3));
    Tick();
    EXPECT_TRUE(link.ReplyReady);
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Idle);
    EXPECT_EQ(dev.commands.back()[1], LinkAck);
    EXPECT_EQ(link.RxMessage[57], 0x11);
}

TEST_F(MainPumpTest, LengthFieldAboveFiftyEightTakesFiftyEightAndWantsMore)
{
    dev.statuses.push_back(Status(LinkStart, 100));
    Tick();
    dev.inputs.push_back(InputPiece(200, std::vector<uint8_t>(58, 0x22)));
    Tick();
    EXPECT_EQ(link.RxTotal, 58u);
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Pieces);
}

TEST_F(MainPumpTest, MessageLongerThanTheBufferIsCountedButNotWrittenPastIt)
{
    dev.statuses.push_back(Status(LinkStart, 1200));
    Tick();
    for (int i = 0; i < 20; ++i) { // 20 * 58 = 1160 bytes
        dev.inputs.push_back(InputPiece(58, std::vector<uint8_t>(58, uint8_t(i))));
        Tick();
    }
    dev.inputs.push_back(InputPiece(10, std::vector<uint8_t>(10, 0xEE)));
    Tick();
    EXPECT_EQ(link.RxTotal, 1170u);
    EXPECT_EQ(link.ReceiveState, ReceiveStep::AwaitEnd);
    EXPECT_EQ(link.RxMessage[1023], 17); // byte 1023 came from piece 17
    dev.statuses.push_back(Status(LinkEnd));
    Tick();
    EXPECT_TRUE(link.ReplyReady);
}

TEST_F(MainPumpTest, NoReportYetWaitsQuietlyAndAFailedReadIsLogged)
{
    dev.statuses.push_back(Status(LinkStart, 10));
    Tick();
    Tick();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Pieces);
    dev.readFails = true;
    Tick();
    Tick();
    EXPECT_EQ(log, (std::vector<std::string>{"ERROR: Bad Read Interrupt", "ERROR: Bad Read Interrupt"}));
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Pieces);
    dev.readFails = false;
    dev.inputs.push_back(InputPiece(10, std::vector<uint8_t>(10, 1)));
    Tick();
    EXPECT_EQ(link.ReceiveState, ReceiveStep::AwaitEnd);
}

// What did not come is never acted on: a status read that failed or came back
// short carries no status, whatever bytes it left in the buffer, and an input
// report shorter than its own length field names is a failed read.
TEST_F(MainPumpTest, ABrokenStatusReadBringsNoStatus)
{
    struct Case {
        const char* what;
        Scripted status;
    };
    const Case cases[] = {
        {"short read of an announcement", Scripted::Short(Status(LinkStart, 40, 7), 7)},
        {"two bytes of an announcement", Scripted::Short(Status(LinkStart, 40, 7), 2)},
        {"failed read", Scripted::Failure()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkState fresh;
        link = fresh;
        FakeHidDevice device;
        dev.statuses.clear();
        // Whatever the last good read held stays in the buffer the device fills.
        device.statuses.push_back(c.status);
        MainPumpTick(link, &device, true, {});
        EXPECT_EQ(link.ReceiveState, ReceiveStep::Idle);
        EXPECT_TRUE(device.commands.empty()) << "no LinkAccept for a status that did not come";
        EXPECT_EQ(device.flushes, 0) << "a failed poll flushes nothing";
    }

    // Waiting for LinkAccept, a short accept is no accept.
    Queue(27);
    Tick();
    dev.statuses.push_back(Scripted::Short(Status(LinkAccept), 4));
    Tick();
    EXPECT_EQ(link.SendState, SendStep::AwaitAccept);
    dev.statuses.push_back(Status(LinkAccept));
    Tick();
    EXPECT_EQ(link.SendState, SendStep::Pieces);
}

TEST_F(MainPumpTest, AReportTooShortForItsLengthIsAFailedRead)
{
    dev.statuses.push_back(Status(LinkStart, 30));
    Tick();
    ASSERT_EQ(link.ReceiveState, ReceiveStep::Pieces);
    // An earlier, longer report left its bytes in the report buffer.
    std::fill(link.DataReport.begin(), link.DataReport.end(), uint8_t(0xAB));

    const std::vector<uint8_t> whole = InputPiece(20, std::vector<uint8_t>(20, 0x33));
    struct Case {
        const char* what;
        size_t bytes;   // of the 64-byte report, id first
    };
    const Case cases[] = {
        {"only the id", 1},
        {"header cut short", 5},
        {"header without data", 6},
        {"half the data", 16},
        {"one byte short", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        dev.inputs.push_back(std::vector<uint8_t>(whole.begin(), whole.begin() + c.bytes));
        Tick();
        EXPECT_EQ(log, (std::vector<std::string>{"ERROR: Bad Read Interrupt"}));
        EXPECT_EQ(link.RxTotal, 0u) << "nothing taken from bytes that did not come";
        EXPECT_EQ(link.ReceiveState, ReceiveStep::Pieces);
    }
    log.clear();
    dev.inputs.push_back(std::vector<uint8_t>(whole.begin(), whole.begin() + 26));
    Tick();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(link.RxTotal, 20u);
    EXPECT_EQ(link.ReceiveState, ReceiveStep::AwaitEnd);
    EXPECT_EQ(link.RxMessage[19], 0x33);
}

// A device that left in the middle of its reply, or announced one and never
// sent a piece, must not hold the next exchange: a new exchange starts from
// idle machines.
TEST_F(MainPumpTest, ResetLinkLeavesBothMachinesIdle)
{
    dev.statuses.push_back(Status(LinkStart, 120));
    Tick();
    dev.inputs.push_back(InputPiece(58, std::vector<uint8_t>(58, 1)));
    Tick();
    Queue(62);
    Tick();
    ASSERT_EQ(link.ReceiveState, ReceiveStep::Pieces);
    ASSERT_EQ(link.SendState, SendStep::AwaitAccept);
    link.ReplyReady = true;

    ResetLink(link, &dev);
    EXPECT_EQ(link.SendState, SendStep::Announce);
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Idle);
    EXPECT_FALSE(link.SendPending);
    EXPECT_FALSE(link.ReplyReady);
    EXPECT_EQ(link.RxTotal, 0u);

    // The next exchange polls at once and goes its normal way.
    Queue(27);
    const int polls = dev.statusReads;
    Tick();
    EXPECT_EQ(dev.statusReads, polls + 1);
    EXPECT_EQ(dev.commands.back()[1], LinkStart);
}

TEST_F(MainPumpTest, TagByteWrapsAfter256Messages)
{
    for (int m = 0; m < 257; ++m) {
        Queue(25);
        Tick();
        EXPECT_EQ(dev.commands.back()[7], uint8_t(m));
        dev.statuses.push_back(Status(LinkAccept));
        Tick();
        Tick();
        Tick();
        dev.statuses.push_back(Status(LinkAck));
        Tick();
        ASSERT_FALSE(link.SendPending);
    }
    EXPECT_EQ(link.TxTag, 257u);
    EXPECT_EQ(dev.commands.back()[7], 0); // LinkEnd of message 256
}

TEST_F(MainPumpTest, NothingHappensWhileTheConnectionIsClosed)
{
    Queue(25);
    MainPumpTick(link, &dev, false, {});
    MainPumpTick(link, nullptr, true, {});
    EXPECT_EQ(dev.statusReads, 0);
    EXPECT_TRUE(dev.commands.empty());
}

// --- Service pump ---

class ServicePumpTest : public MainPumpTest {
protected:
    bool Step() { return ServicePumpStep(link, &dev, true); }
    // Queues a message and steps it through announce, accept, pieces, end and
    // acknowledgement; returns what the acknowledging step reported.
    bool SendWhole(size_t length)
    {
        Queue(length);
        Step();
        dev.statuses.push_back(Status(LinkAccept));
        Step();
        Step();
        Step();
        dev.statuses.push_back(Status(LinkAck));
        return Step();
    }
};

TEST_F(ServicePumpTest, IgnoresBusyAndEchoesBytesFourAndFive)
{
    Queue(62);
    Step(); // LinkStart
    dev.statuses.push_back(Status(LinkAccept, 0, 1));
    Step();
    EXPECT_EQ(link.SendState, SendStep::Pieces); // busy byte ignored
    Step();
    EXPECT_EQ(dev.outputs.size(), 2u);
    Step();
    dev.statuses.push_back(Status(LinkAck));
    EXPECT_FALSE(Step());
    EXPECT_FALSE(link.SendPending);
    EXPECT_EQ(dev.flushes, 0); // never flushes

    // Receiving: LinkAccept and LinkAck are built in the status as read.
    dev.statuses.push_back(Status(LinkStart, 58, 4, 0x12, 0x34));
    Step();
    auto accept = dev.commands.back();
    EXPECT_EQ(accept[1], LinkAccept);
    EXPECT_EQ(accept[4], 0x12);
    EXPECT_EQ(accept[5], 0x34);
    EXPECT_EQ(accept[6], 4);
    EXPECT_EQ(accept[7], 0);
    dev.inputs.push_back(InputPiece(58, std::vector<uint8_t>(58, 5)));
    Step();
    Step(); // nothing there yet: no log, no state change
    dev.inputs.push_back(InputPiece(0, {}));
    Step();
    EXPECT_EQ(dev.lastReadSize, kServiceReadSize);
    dev.statuses.push_back(Status(LinkEnd, 58, 4, 0x56, 0x78));
    Step();
    auto ack = dev.commands.back();
    EXPECT_EQ(ack[1], LinkAck);
    EXPECT_EQ(ack[4], 0x56);
    EXPECT_EQ(ack[5], 0x78);
    EXPECT_TRUE(link.ReplyReady);
}

TEST_F(ServicePumpTest, ReportsTheAcknowledgedAssignmentOnce)
{
    link.SerialSent = SerialSending::Assignment;
    EXPECT_TRUE(SendWhole(78));
    EXPECT_FALSE(link.SendPending);
    EXPECT_EQ(link.SerialSent, SerialSending::None);
    EXPECT_FALSE(SendWhole(62));
    EXPECT_FALSE(link.SendPending);
}

TEST_F(ServicePumpTest, ReceivesOnlyWhileOpenAndNoSendIsPending)
{
    dev.statuses.push_back(Status(LinkStart, 10));
    ServicePumpStep(link, &dev, false);
    EXPECT_EQ(dev.statusReads, 0);
    Queue(25);
    dev.statuses.clear();
    dev.statuses.push_back(Status(LinkStart, 10));
    Step(); // the send step runs, the announcement is not looked at
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Idle);
    EXPECT_EQ(dev.commandCodes(), (std::vector<uint8_t>{LinkStart}));
}

} // namespace
} // namespace halvo
