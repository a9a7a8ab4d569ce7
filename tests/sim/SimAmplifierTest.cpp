// The simulated amplifier driven as the host drives a real one: raw reports where
// the order of statuses matters, the host's main pump everywhere else.

#include "sim/SimAmplifier.h"
#include "sim/SimController.h"
#include "SimTestHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace halvo::sim::test {
namespace {

using Status = std::array<uint8_t, 8>;

// One amplifier, the adapter the program would hold, and a host ticking it.
struct Bench {
    // The calls run through three layers: the host's counting device forwards to dev, and dev
    // hands them to amp. The host moves the shared clock on by 1 ms after each tick, so a tick
    // budget is also a time in milliseconds: 300 ticks leave ample room for latency=5.
    explicit Bench(const std::string& knobs)
        : amp(std::make_shared<SimAmplifier>(Knobs(knobs), clock.fn()))
        , dev(amp)
        , host(dev, &clock)
    {
        // Opening has to come before the reset, since a closed adapter fails its calls. The host's
        // counting layer opens only itself, not the device behind it.
        dev.open();
        host.reset();
    }
    // Members are built in this order, and fn() captures the address of this clock. It therefore
    // has to stand before the amplifier and stay where it is while the amplifier can still ask for
    // the time.
    ManualClock clock;
    std::shared_ptr<SimAmplifier> amp;
    SimHidDevice dev;
    TestHost host;
};

// Reads one status, with report id 3 in the first byte and the rest zero. A read is not neutral:
// one that shows 6 lets the amplifier go on to announce its reply, so an extra call can change
// what the next one returns.
Status Get(SimAmplifier& amp)
{
    Status s{3};
    EXPECT_TRUE(amp.hostGetFeature(s));
    return s;
}

// Sends one control report: id, code, a little-endian length in bytes 2 to 5, then two bytes whose
// use depends on the code. A length of 62 becomes 3E 00 00 00. A start or an end carries 1 and the
// message's tag there; an accept carries the announced tag in the first of the two.
void Command(SimAmplifier& amp, uint8_t code, uint32_t length = 0, uint8_t b6 = 0, uint8_t b7 = 0)
{
    Status c{3, code};
    PutLe32(&c[2], length);
    c[6] = b6;
    c[7] = b7;
    EXPECT_TRUE(amp.hostSetFeature(c));
}

// Cuts a message into output reports of 6 bytes of header and up to 58 of data: 100 bytes go out
// as 58 and 42 with indexes 0 and 1. The index starts at 0 again in each call.
void WritePieces(SimAmplifier& amp, const std::vector<uint8_t>& m, uint8_t tag)
{
    size_t offset = 0;
    uint16_t index = 0;
    // The body runs once even for an empty message, which gives a single piece of length 0. A
    // message of exactly 58 bytes gets no empty piece after it, unlike those the amplifier sends.
    do {
        std::array<uint8_t, 64> r{1, tag};
        PutLe16(&r[2], index++);
        size_t len = std::min<size_t>(58, m.size() - offset);
        PutLe16(&r[4], uint16_t(len));
        std::copy_n(m.begin() + offset, len, r.begin() + 6);
        offset += len;
        EXPECT_TRUE(amp.hostWriteOutput(r));
    } while (offset < m.size());
}

std::array<uint8_t, 64> ReadPiece(SimAmplifier& amp)
{
    std::array<uint8_t, 100> buf{2};
    // The host offers 80 bytes, more than a report holds; the result must be the report's own 64
    // and not the size of the buffer.
    EXPECT_EQ(amp.hostReadInput(std::span(buf.data(), 80)), 64u);
    std::array<uint8_t, 64> r{};
    std::copy_n(buf.begin(), 64, r.begin());
    return r;
}

// ---------------------------------------------------------------------------

TEST(SimLink, RequestAndReplyFollowTheControlStatuses)
{
    SimAmplifier amp(Knobs("1"));
    auto request = DeviceInfoRequest();

    Command(amp, 1);
    EXPECT_EQ(Get(amp)[1], 0);

    // The tag 7 goes into the start, the pieces and the end alike. Both sides use the same codes
    // with the roles swapped: 3 starts, 4 accepts, 5 ends and 6 acknowledges.
    Command(amp, 3, uint32_t(request.size()), 1, 7);
    Status accept = Get(amp);
    EXPECT_EQ(accept[1], 4);
    EXPECT_EQ(GetLe16(&accept[2]), request.size());
    EXPECT_EQ(accept[7], 0) << "a plain accept must not read as busy";

    WritePieces(amp, request, 7);
    Command(amp, 5, uint32_t(request.size()), 1, 7);
    // The message counts as complete as soon as the end arrives, before the host has read the
    // acknowledgement.
    EXPECT_EQ(amp.counters().messages, 1);
    ASSERT_EQ(amp.receivedMessages().size(), 1u);
    EXPECT_EQ(amp.receivedMessages().back(), request);

    // The acknowledgement comes first and stays until read; the reply is
    // announced only after that, and its pieces wait for the host's accept.
    EXPECT_EQ(Get(amp)[1], 6);
    EXPECT_EQ(amp.pendingInputReports(), 0u);
    Status announced = Get(amp);
    EXPECT_EQ(announced[1], 3);
    EXPECT_EQ(GetLe16(&announced[2]), kDeviceInfoLength);
    EXPECT_EQ(Get(amp)[1], 3) << "an announcement stays until accepted";
    EXPECT_EQ(amp.pendingInputReports(), 0u);
    // Nothing is queued yet, so this flush loses nothing. Had the pieces been queued with the
    // announcement, it would throw them away.
    amp.hostFlushInput();   // what the host does after every status read

    Command(amp, 4, GetLe16(&announced[2]), announced[7]);
    // The reply of 62 bytes needs two reports, 58 bytes and then 4.
    ASSERT_EQ(amp.pendingInputReports(), 2u);
    auto first = ReadPiece(amp);
    EXPECT_EQ(first[0], 2);
    EXPECT_EQ(first[1], announced[7]);
    EXPECT_EQ(GetLe16(&first[2]), 0);
    EXPECT_EQ(GetLe16(&first[4]), 58);
    EXPECT_NE(Get(amp)[1], 5) << "the end is shown only after the last piece was read";
    auto last = ReadPiece(amp);
    EXPECT_EQ(GetLe16(&last[2]), 1);
    EXPECT_EQ(GetLe16(&last[4]), kDeviceInfoLength - 58);

    Status end = Get(amp);
    EXPECT_EQ(end[1], 5);
    EXPECT_EQ(GetLe16(&end[2]), kDeviceInfoLength);
    EXPECT_EQ(end[7], announced[7]);
    EXPECT_EQ(Get(amp)[1], 5) << "the end stays until the host acknowledges";

    // Only the host's 6 takes the amplifier from the shown end back to idle.
    Command(amp, 6, kDeviceInfoLength, announced[7]);
    EXPECT_EQ(Get(amp)[1], 0);
    EXPECT_EQ(amp.counters().repliesSent, 1);
    EXPECT_EQ(amp.counters().byId.at(MsgDeviceInfo), 1);
}

// Resets the link at two points: with every piece written and only the end missing, and with a
// reply announced but not yet accepted. In both cases the command that would have carried on must
// find nothing left.
TEST(SimLink, ResetDropsPartialMessageAndPendingReply)
{
    SimAmplifier amp(Knobs("1"));
    auto request = DeviceInfoRequest();
    Command(amp, 3, uint32_t(request.size()), 1, 0);
    WritePieces(amp, request, 0);
    Command(amp, 1);
    Command(amp, 5, uint32_t(request.size()), 1, 0);
    EXPECT_EQ(amp.counters().messages, 0) << "an end after a reset completes nothing";

    Command(amp, 3, uint32_t(request.size()), 1, 1);
    WritePieces(amp, request, 1);
    Command(amp, 5, uint32_t(request.size()), 1, 1);
    // These two reads are needed to reach the second state: the first takes the acknowledgement,
    // and only then can the reply be announced.
    EXPECT_EQ(Get(amp)[1], 6);
    EXPECT_EQ(Get(amp)[1], 3);
    Command(amp, 1);
    EXPECT_EQ(Get(amp)[1], 0);
    // An accept would normally release the pieces of the announced reply; after the reset there is
    // none to release.
    Command(amp, 4);
    EXPECT_EQ(amp.pendingInputReports(), 0u);
}

// A transport that brings pieces and feature reports on two paths holds back
// the report that would end a message before its pieces are in, and only that
// one: a start retried after a busy answer or a reset in the middle of a
// message goes on at once.
TEST(SimLink, OnlyAnEndBeforeItsPiecesIsToWaitForThem)
{
    // The split is 58 and 42 bytes, so firstPiece alone leaves the message 42 bytes short.
    const std::vector<uint8_t> message(100, 0x5A);   // two pieces
    const std::vector<uint8_t> firstPiece(message.begin(), message.begin() + 58);
    const uint32_t size = uint32_t(message.size());
    // Builds the report without sending it, since the query takes one that is still on its way.
    // Byte 7 stays 0, the tag that start and the pieces use here.
    const auto report = [](uint8_t code, uint32_t length) {
        Status c{3, code};
        PutLe32(&c[2], length);
        c[6] = 1;
        return c;
    };
    const auto start = [&](SimAmplifier& amp) { Command(amp, LinkStart, size, 1, 0); };
    // `before` brings a new amplifier into the state in question, `report` is the one asked about,
    // and `toWait` tells whether it should be held back.
    struct Case {
        const char* what;
        const char* knobs;
        std::function<void(SimAmplifier&)> before;
        Status report;
        bool toWait;
    };
    // Only the first two rows expect a wait: a message is under way, its pieces are incomplete,
    // and the report is its end. Each other row breaks one of these conditions. With busy=1 the
    // first start was turned away, so no message is under way when it is repeated.
    const std::vector<Case> cases = {
        {"the end before any piece", "1", start, report(LinkEnd, size), true},
        {"the end with a piece still to come", "1",
         [&](SimAmplifier& amp) {
             start(amp);
             WritePieces(amp, firstPiece, 0);
         },
         report(LinkEnd, size), true},
        {"the end once every piece is in", "1",
         [&](SimAmplifier& amp) {
             start(amp);
             WritePieces(amp, message, 0);
         },
         report(LinkEnd, size), false},
        {"a start retried after a busy answer", "busy=1", start, report(LinkStart, size), false},
        {"a reset in the middle of a message", "1", start, report(LinkReset, 0), false},
        {"the host's accept of the amplifier's own message", "1", start, report(LinkAccept, 0), false},
        {"an end with no message begun", "1", [](SimAmplifier&) {}, report(LinkEnd, size), false},
        {"an end after the amplifier left the bus", "1",
         [&](SimAmplifier& amp) {
             start(amp);
             amp.leaveBus();
         },
         report(LinkEnd, size), false},
        {"a report of another id", "1", start, Status{2, LinkEnd}, false},
    };
    for (const Case& c : cases) {
        SimAmplifier amp(Knobs(c.knobs));
        c.before(amp);
        EXPECT_EQ(amp.endsMessageBeforeItsPieces(c.report), c.toWait) << c.what;
    }
    // Asking changes nothing: the message still completes once its end comes.
    SimAmplifier amp(Knobs("1"));
    start(amp);
    WritePieces(amp, firstPiece, 0);
    ASSERT_TRUE(amp.endsMessageBeforeItsPieces(report(LinkEnd, size)));
    // These 42 bytes go out with index 0 again, as this is a new call, and the message still
    // completes: it is the amount of data that decides here, not the index.
    WritePieces(amp, std::vector<uint8_t>(message.begin() + 58, message.end()), 0);
    EXPECT_FALSE(amp.endsMessageBeforeItsPieces(report(LinkEnd, size)));
    Command(amp, LinkEnd, size, 1, 0);
    EXPECT_EQ(amp.counters().messages, 1);
    ASSERT_EQ(amp.receivedMessages().size(), 1u);
    EXPECT_EQ(amp.receivedMessages().back(), message);
}

// Each report has one thing wrong. The feature report is one byte short of 8 or has the wrong id,
// the output report is one byte short of 64 or has the wrong id, and the status read has the right
// size but asks for id 4.
TEST(SimLink, RejectsMisshapenReports)
{
    SimAmplifier amp(Knobs("1"));
    std::array<uint8_t, 7> shortFeature{3, 1};
    std::array<uint8_t, 8> wrongFeature{2, 1};
    std::array<uint8_t, 63> shortOutput{1};
    std::array<uint8_t, 64> wrongOutput{2};
    Status wrongRead{4};
    EXPECT_FALSE(amp.hostSetFeature(shortFeature));
    EXPECT_FALSE(amp.hostSetFeature(wrongFeature));
    EXPECT_FALSE(amp.hostWriteOutput(shortOutput));
    EXPECT_FALSE(amp.hostWriteOutput(wrongOutput));
    EXPECT_FALSE(amp.hostGetFeature(wrongRead));
}

// The host's main pump flushes input after each status read; pieces that
// existed before its accept would be lost. Announced messages of every shape
// must still arrive whole.
TEST(SimLink, AnnouncedMessagesReachThePumpWhole)
{
    // The contents vary so that a lost or swapped piece shows. In the long message the values are
    // i * 7 modulo 256, so index 36 holds 252 and index 37 holds 3, and neighbouring pieces begin
    // with different values.
    std::vector<uint8_t> m58(58), m1100(1100);
    for (size_t i = 0; i < m58.size(); ++i)
        m58[i] = uint8_t(i + 1);
    for (size_t i = 0; i < m1100.size(); ++i)
        m1100[i] = uint8_t(i * 7);
    std::vector<uint8_t> head(58, 0xAB), tail(5, 0xCD);
    std::vector<uint8_t> joined = head;
    joined.insert(joined.end(), tail.begin(), tail.end());

    // With `pieces` empty the amplifier splits the message itself; otherwise each entry gives the
    // length field to send and the bytes behind it. `reports` is the number of pieces to be
    // queued, and `collected` is what the host should keep.
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        std::vector<SimAmplifier::Piece> pieces;
        size_t reports;
        std::vector<uint8_t> collected;
    };
    // The 58 bytes fill one report and an empty one closes the message, hence 2. In the second row
    // the field says 200, but only 58 bytes fit, so 58 + 5 = 63 are collected. The 1100 bytes make
    // 18 full pieces and one of 56, hence 19, and the host keeps the first 1024.
    const Case cases[] = {
        {"58 bytes end with an empty piece", m58, {}, 2, m58},
        {"a length field of 200 gives 58 bytes", joined, {{200, head}, {5, tail}}, 2, joined},
        {"longer than the host's buffer", m1100, {}, 19, std::vector<uint8_t>(m1100.begin(), m1100.begin() + 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b("1");
        b.amp->announce(c.message, c.pieces);
        EXPECT_EQ(b.amp->pendingInputReports(), 0u);
        // The tick that sees the announcement sends the accept; pieces follow.
        ASSERT_TRUE(b.host.runUntil([&] { return b.host.receiveState == ReceiveStep::Pieces; }, 5));
        // The condition is tested before each tick, so the run stops right after the accept and
        // before any piece is read; all of them must still be queued.
        EXPECT_EQ(b.amp->pendingInputReports(), c.reports);
        ASSERT_TRUE(b.host.runUntil([&] { return b.host.replyReady; }, 40));
        EXPECT_EQ(b.host.rx, c.collected);
        // The total counts bytes that arrived, even those the buffer could not keep: 1100 for the
        // long message although rx holds 1024. For the odd length field it is 63, not 205.
        EXPECT_EQ(b.host.link.RxTotal, c.pieces.empty() ? c.message.size() : joined.size());
        // This counter also rises when a read finds no report yet, so zero means that a piece was
        // there each time the host asked for one.
        EXPECT_EQ(b.host.failedReads, 0);
    }
}

// Time moves only by advance(), so each change can be pinned to the millisecond. The start at 0
// shows its accept at 5, the end sent at 5 shows its acknowledgement at 10, and the read at 10
// leads to the announcement at 15.
TEST(SimLink, LatencyDelaysEveryStatusChange)
{
    ManualClock clock;
    SimAmplifier amp(Knobs("latency=5"), clock.fn());
    Command(amp, 3, 62, 1, 0);
    clock.advance(4);
    EXPECT_EQ(Get(amp)[1], 0);
    clock.advance(1);
    EXPECT_EQ(Get(amp)[1], 4);

    auto request = DeviceInfoRequest();
    WritePieces(amp, request, 0);
    Command(amp, 5, uint32_t(request.size()), 1, 0);
    EXPECT_EQ(Get(amp)[1], 4) << "the acknowledgement is not visible yet";
    clock.advance(5);
    EXPECT_EQ(Get(amp)[1], 6);
    // The announcement is caused by that read and so comes later again.
    clock.advance(4);
    // Reading the acknowledgement a second time does not put the announcement off: it still
    // appears one millisecond later.
    EXPECT_EQ(Get(amp)[1], 6);
    clock.advance(1);
    EXPECT_EQ(Get(amp)[1], 3);
}

TEST(SimLink, UnpluggedAmplifierFailsEveryCall)
{
    SimAmplifier amp(Knobs("1"));
    int removals = 0;
    // Starts as true so that the false expected below must have come from the callback.
    bool restart = true;
    amp.onRemoved = [&](bool r) {
        ++removals;
        restart = r;
    };
    // Leaves a message waiting when the amplifier goes, to show that unplugging drops it: nothing
    // is pending afterwards, and the link is idle after the replug.
    amp.announce({1, 2, 3});
    amp.leaveBus();
    // Leaving a second time must not report another removal.
    amp.leaveBus();
    EXPECT_EQ(removals, 1);
    EXPECT_FALSE(restart);
    EXPECT_TRUE(amp.unplugged());

    Status s{3};
    std::array<uint8_t, 64> out{1};
    std::array<uint8_t, 80> in{2};
    EXPECT_FALSE(amp.hostGetFeature(s));
    EXPECT_FALSE(amp.hostSetFeature(Status{3, 4}));
    EXPECT_FALSE(amp.hostWriteOutput(out));
    EXPECT_EQ(amp.hostReadInput(in), 0u);
    EXPECT_EQ(amp.pendingInputReports(), 0u);

    amp.replug();
    EXPECT_TRUE(amp.hostGetFeature(s));
    EXPECT_EQ(s[1], 0) << "back with an idle link";
}

TEST(SimHidDeviceTest, TalksOnlyWhileOpenAndAttached)
{
    auto amp = std::make_shared<SimAmplifier>(Knobs("manufacturer=HALVO X,product=Ver 1.010,serial=S1"));
    SimHidDevice dev(amp);
    EXPECT_EQ(dev.manufacturer(), "HALVO X");
    EXPECT_EQ(dev.product(), "Ver 1.010");
    EXPECT_EQ(dev.serialNumber(), "S1");

    Status s{3};
    std::array<uint8_t, 80> in{2};
    EXPECT_FALSE(dev.getFeature(s)) << "closed";
    EXPECT_EQ(dev.read(in).result, ReadResult::Failed);
    ASSERT_TRUE(dev.open());
    EXPECT_TRUE(dev.getFeature(s));
    // An open device with nothing to deliver answers NotYet; Failed is kept for one that is closed
    // or gone.
    EXPECT_EQ(dev.read(in).result, ReadResult::NotYet);
    amp->announce({9});
    // This is the host's accept. Without it the announced byte would not be offered to read().
    EXPECT_TRUE(dev.setFeature(Status{3, 4}));
    const InputRead got = dev.read(in);
    EXPECT_EQ(got.result, ReadResult::Report);
    EXPECT_EQ(got.size, 64u) << "a whole report, id first";
    // The data begins after the 6 bytes of piece header.
    EXPECT_EQ(in[6], 9);

    dev.markGone();
    EXPECT_FALSE(dev.getFeature(s));
    EXPECT_EQ(dev.read(in).result, ReadResult::Failed);
    // Being gone is final for this adapter: it cannot be opened again.
    EXPECT_FALSE(dev.open());
}

// ---------------------------------------------------------------------------

TEST(SimFaults, EachKnobShowsAtTheHost)
{
    // One row holds what the host and the amplifier's counters should show for one fault.
    // `acknowledged` and `replyId` are separate because a fault can hit either alone: no-ack still
    // brings the reply, while no-reply still acknowledges the request.
    struct Case {
        const char* knobs;
        int warmup;                     // good exchanges before the observed one
        bool acknowledged;
        std::optional<uint16_t> replyId;
        bool unplugged;
        int linkStarts;                 // in the observed exchange
        int busyAnswers;
        int messages;                   // complete messages the amplifier took in all
    };
    // With busy=2 the first two starts are turned away and the third is taken, giving 3 starts, 2
    // busy answers and 1 message. With unplug=3 two exchanges succeed, and the amplifier leaves on
    // the third message, which it still counts but does not acknowledge.
    const Case cases[] = {
        {"1", 0, true, MsgDeviceInfo, false, 1, 0, 1},
        {"busy=2", 0, true, MsgDeviceInfo, false, 3, 2, 1},
        {"no-accept", 0, false, std::nullopt, false, 1, 0, 0},
        {"no-ack", 0, false, MsgDeviceInfo, false, 1, 0, 1},
        {"stall", 0, true, std::nullopt, false, 1, 0, 1},
        {"no-reply", 0, true, std::nullopt, false, 1, 0, 1},
        {"wrong-id", 0, true, uint16_t(MsgDeviceInfo + 1), false, 1, 0, 1},
        {"unplug=3", 2, false, std::nullopt, true, 1, 0, 3},
        {"latency=5", 0, true, MsgDeviceInfo, false, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knobs);
        Bench b(c.knobs);
        int removed = 0;
        b.amp->onRemoved = [&](bool restart) {
            EXPECT_FALSE(restart);
            ++removed;
        };
        for (int i = 0; i < c.warmup; ++i)
            ASSERT_TRUE(b.host.ask(DeviceInfoRequest(uint16_t(i))));

        // The counter runs on from the warm-up, so the observed exchange is the difference. The
        // message count below is not reduced this way and includes the warm-up.
        int startsBefore = b.amp->counters().linkStarts;
        b.host.queue(DeviceInfoRequest(uint16_t(c.warmup)));
        // The result is not checked, because rows with a missing acknowledgement or reply are
        // meant to use up all 300 ticks.
        b.host.runUntil([&] { return !b.host.sendPending && b.host.replyReady; }, 300);

        EXPECT_EQ(!b.host.sendPending, c.acknowledged);
        EXPECT_EQ(b.host.replyReady, c.replyId.has_value());
        // Without a reply rx may be empty, and reading the id at byte 18 would run past its end.
        if (c.replyId && b.host.replyReady) {
            EXPECT_EQ(GetBe16(&b.host.rx[18]), *c.replyId);
        }
        EXPECT_EQ(b.amp->unplugged(), c.unplugged);
        EXPECT_EQ(removed, c.unplugged ? 1 : 0);
        EXPECT_EQ(b.amp->counters().linkStarts - startsBefore, c.linkStarts);
        EXPECT_EQ(b.amp->counters().busyAnswers, c.busyAnswers);
        EXPECT_EQ(b.amp->counters().messages, c.messages);
    }
}

TEST(SimFaults, StallAnnouncesButNeverOffersAPiece)
{
    Bench b("stall");
    ASSERT_TRUE(b.host.send(DeviceInfoRequest()));
    // A condition that never holds uses up the whole budget, which gives a stray piece 50 ticks to
    // appear.
    b.host.runUntil([] { return false; }, 50);
    EXPECT_EQ(b.host.receiveState, ReceiveStep::Pieces) << "the host accepted and waits for pieces";
    EXPECT_EQ(b.amp->pendingInputReports(), 0u);
    // Nearly every one of the 50 ticks should be a read that finds nothing; the margin leaves room
    // for the ticks that deal with the announcement first.
    EXPECT_GT(b.host.failedReads, 40);
    // A reply counts as sent although none of its pieces was ever offered.
    EXPECT_EQ(b.amp->counters().repliesSent, 1);
}

// ---------------------------------------------------------------------------

TEST(SimAmplifierReplies, DeviceInformation)
{
    struct Case {
        const char* knobs;
        uint16_t address;
        std::array<uint8_t, 16> serial;
    };
    std::array<uint8_t, 16> blank;
    blank.fill(0xFF);
    std::array<uint8_t, 16> set{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0};
    // The first row also fixes the default address, 1, and the last the default serial number.
    const Case cases[] = {
        {"amp-serial=blank", 1, blank},
        {"address=0x1234,amp-serial=00112233445566778899AABBCCDDEEF0", 0x1234, set},
        {"address=7", 7, SimOptions{}.ampSerial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knobs);
        Bench b(c.knobs);
        auto request = DeviceInfoRequest(0x0042);
        auto r = b.host.ask(request);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), kDeviceInfoLength);
        // Numbers inside messages are big-endian, unlike those of the link reports. The header is
        // 25 bytes long, so payload byte n stands at 25 + n: the serial number at payload byte 5
        // is found at 30.
        EXPECT_EQ((*r)[0], 2);
        EXPECT_EQ((*r)[1], 25);
        EXPECT_EQ(GetBe32(&(*r)[2]), kDeviceInfoLength);
        // The amplifier's address now stands in the sender's place and the host's in the
        // receiver's, the reverse of the request's direction.
        EXPECT_EQ(GetBe16(&(*r)[6]), c.address);
        EXPECT_EQ(GetBe16(&(*r)[12]), kSourceAddress);
        EXPECT_EQ(GetBe16(&(*r)[18]), MsgDeviceInfo);
        EXPECT_EQ(GetBe16(&(*r)[20]), 0x0020);
        EXPECT_EQ((*r)[22], 5);
        EXPECT_EQ(GetBe16(&(*r)[25]), c.address);
        EXPECT_EQ((*r)[27], 10);
        EXPECT_EQ(GetBe16(&(*r)[28]), 16);
        EXPECT_TRUE(std::equal(c.serial.begin(), c.serial.end(), r->begin() + 30));
        EXPECT_EQ(GetBe16(&(*r)[50]), 10000);
        EXPECT_EQ((*r)[52], 5);

        // The amplifier numbers its own messages, whatever the host's numbers are.
        auto again = b.host.ask(DeviceInfoRequest(0x0900));
        ASSERT_TRUE(again);
        // The host's number jumps from 0x0042 to 0x0900, while the amplifier's must rise by just
        // one. The cast lets the comparison hold when 0xFFFF is followed by 0.
        EXPECT_EQ(GetBe16(&(*again)[23]),
                  uint16_t(GetBe16(&(*r)[23]) + 1));
    }
}

TEST(SimAmplifierReplies, Versions)
{
    auto body = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* knobs;
        bool twoItems;
        std::vector<uint8_t> payload;
    };
    // The byte before each text is its length in bytes at two per character: 10 for "1.108", 6 for
    // "1.2" and 0 for an empty text. The flash version follows without a length of its own, as
    // four raw bytes for 1.108, as five digit characters for 1.109 and 1.110, and as nothing for
    // none.
    const Case cases[] = {
        {"micro=1.108,flash=1.0.12.255", false,
         body({{0, 1, 0, 4, 1, 0, 10}, Text16("1.108"), {1, 0, 12, 255}})},
        {"micro=1.109,flash=12345", false,
         body({{0, 1, 0, 4, 1, 0, 10}, Text16("1.109"), {'1', '2', '3', '4', '5'}})},
        {"micro=1.110,flash=2.0.3.4", false,
         body({{0, 1, 0, 4, 1, 0, 10}, Text16("1.110"), {'1', '0', '1', '2', '5'}})},
        {"micro=1.003,flash=none", false, body({{0, 1, 0, 4, 1, 0, 10}, Text16("1.003")})},
        {"micro=1.108,boot=2.001", true,
         body({{0, 2, 0, 0, 1, 0, 10}, Text16("1.108"), {0, 4, 1, 0, 10}, Text16("2.001")})},
        {"micro=1.2,boot=", true, body({{0, 2, 0, 0, 1, 0, 6}, Text16("1.2"), {0, 4, 1, 0, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knobs);
        Bench b(c.knobs);
        auto r = b.host.ask(VersionRequest(c.twoItems));
        ASSERT_TRUE(r);
        EXPECT_EQ(GetBe16(&(*r)[18]), MsgGetVersion);
        EXPECT_EQ(GetBe32(&(*r)[2]), r->size());
        EXPECT_EQ(std::vector<uint8_t>(r->begin() + kHeaderSize, r->end()), c.payload);
        // For "1.003" without a flash version, byte 31 holds 10, and 10 + 7 + 25 = 42 is the whole
        // length. Four flash bytes would make it 46 and five 47, so the sum no longer matches.
        if (!c.twoItems) {
            // The host's own test for "no flash version": N + 7 + header length
            // against the low byte of the length.
            bool flashMissing = (*r)[31] + 7 + (*r)[1] == (*r)[5];
            EXPECT_EQ(flashMissing, std::string(c.knobs).find("none") != std::string::npos);
        }
    }
}

TEST(SimAmplifierReplies, AssignedSerialShowsInNextDeviceInformation)
{
    Bench b("amp-serial=blank,address=0x0203");
    EXPECT_TRUE(b.amp->serialBlank());
    std::array<uint8_t, 16> fresh{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    // Sent to another address it is not for this amplifier.
    ASSERT_TRUE(b.host.send(AssignSerial(0x0999, fresh)));
    // send() returned true, so the link acknowledged the message even though the amplifier did not
    // act on it. An acknowledgement says nothing about the address.
    EXPECT_TRUE(b.amp->serialBlank());

    ASSERT_TRUE(b.host.send(AssignSerial(0x0203, fresh)));
    // Gives an unwanted reply 20 ticks to arrive before its absence is checked.
    b.host.runUntil([] { return false; }, 20);
    EXPECT_FALSE(b.host.replyReady) << "an assignment is not answered";
    EXPECT_EQ(b.amp->serialNumber(), fresh);
    EXPECT_FALSE(b.amp->serialBlank());

    auto r = b.host.ask(DeviceInfoRequest());
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), r->begin() + 30));
}

// Reference CRC-16/MODBUS values of the whole 256 KiB flash, computed apart from
// the program: all erased, and erased with bytes 0..255 at 0x100.
constexpr uint16_t kErasedCrc = 0x8F01;
constexpr uint16_t kOneBlockCrc = 0x0EDA;

TEST(SimAmplifierReplies, VerificationComparesTheWholeFlash)
{
    struct Case {
        const char* name;
        const char* knobs;
        std::vector<uint32_t> blocks;   // written with bytes 0..255 after the begin
        bool beginAgain;                // a second begin erases them
        uint16_t crc;
        uint8_t result;
    };
    // A block at 0x40000 begins just past the 256 KiB. One at 0x3FFFF begins on the last byte and
    // runs over the end, and it must be dropped whole: writing even its first byte, 0, would
    // change the checksum. With reject the answer is 0 although the checksum matches.
    const Case cases[] = {
        {"erased, matching", "1", {}, false, kErasedCrc, 1},
        {"erased, one bit off", "1", {}, false, kErasedCrc ^ 1, 0},
        {"one block, matching", "1", {0x100}, false, kOneBlockCrc, 1},
        {"one block, erased crc", "1", {0x100}, false, kErasedCrc, 0},
        {"block outside the flash ignored", "1", {0x40000, 0x3FFFF}, false, kErasedCrc, 1},
        {"begin erases", "1", {0x100}, true, kErasedCrc, 1},
        {"reject", "reject", {}, false, kErasedCrc, 0},
    };
    std::array<uint8_t, 256> data;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(c.knobs);
        // Address 1 is the amplifier's own when the knobs name no other. Each send() waits for the
        // acknowledgement, so the begin, the blocks and the verification are taken in this order.
        ASSERT_TRUE(b.host.send(FlashBegin(1)));
        for (uint32_t a : c.blocks)
            ASSERT_TRUE(b.host.send(FlashBlock(1, a, data.data())));
        if (c.beginAgain) {
            ASSERT_TRUE(b.host.send(FlashBegin(1)));
        }
        auto r = b.host.ask(FlashVerify(1, c.crc));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), kFlashVerifyLength);
        EXPECT_EQ(GetBe16(&(*r)[18]), MsgFlashVerify);
        // The result is the second payload byte, 25 + 1.
        EXPECT_EQ((*r)[26], c.result);
    }
}

TEST(SimAmplifierTrace, OneLinePerReceivedMessage)
{
    // The process id keeps test processes running at the same time from sharing one trace.
    auto path = std::filesystem::temp_directory_path() /
        ("halvo-sim-trace-" + std::to_string(::getpid()) + ".txt");
    std::filesystem::remove(path);
    {
        // The bench lives only in this block, so the amplifier and its trace are finished with
        // before the file is read.
        Bench b("trace=" + path.string());
        std::array<uint8_t, 256> data{};
        ASSERT_TRUE(b.host.ask(DeviceInfoRequest(0x0101)));
        ASSERT_TRUE(b.host.send(FlashBlock(1, 0, data.data(), 0x0102)));
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::filesystem::remove(path);
    // The values are hexadecimal. 003E is the 62 bytes of the device information request, sent to
    // the broadcast address FFFF; 011F is 287, made up of 25 bytes of header, 6 of address and
    // size, and 256 of data.
    EXPECT_EQ(lines, (std::vector<std::string>{"id=0000 len=003E seq=0101 dest=FFFF",
                                               "id=0130 len=011F seq=0102 dest=0001"}));
}

} // namespace
} // namespace halvo::sim::test
