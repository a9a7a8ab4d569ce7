// The waits: order inside a pass, the countdown, nesting, cancellation.

#include "link/QtGlue.h"
#include "tests/support/VirtualClock.h"
#include "link/Waits.h"
#include "protocol/Errors.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>

namespace halvo {
namespace {

class ScriptedPump : public EventPump {
public:
    std::function<void(int pass)> onPass;
    int passes = 0;
    void processPending() override
    {
        ++passes;
        if (onPass)
            onPass(passes);
    }
};

class Switch : public TimerSwitch {
public:
    bool on = false;
    void setEnabled(bool e) override { on = e; }
    bool isEnabled() const override { return on; }
};

class WaitsTest : public ::testing::Test {
protected:
    LinkState link;
    Switch endProg;
    ScriptedPump pump;
    Waits waits{link, endProg, pump};
};

TEST_F(WaitsTest, AwaitSentWithNothingPendingReturnsAfterOnePass)
{
    waits.AwaitSent();
    EXPECT_EQ(pump.passes, 1);
    EXPECT_TRUE(endProg.on);
    EXPECT_EQ(waits.WaitTicks, 0);
}

TEST_F(WaitsTest, AwaitReplyWithReplyAlreadyReadyReturnsAfterOnePassAndClearsIt)
{
    link.ReplyReady = true;
    waits.AwaitReply();
    EXPECT_EQ(pump.passes, 1);
    EXPECT_FALSE(link.ReplyReady);
}

struct TimeoutCase {
    const char* name;
    bool send;
    const char* text;
    friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
};

class TimeoutTest : public WaitsTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, FourCountdownTicksRaiseTheTimeout)
{
    link.SendPending = true;
    int countdownTicks = 0;
    pump.onPass = [&](int pass) {
        if (pass % 3 == 0) {
            waits.tmrEndProgTimer();
            ++countdownTicks;
        }
    };
    try {
        GetParam().send ? waits.AwaitSent() : waits.AwaitReply();
        FAIL() << "no time-out";
    } catch (const EUsbError& e) {
        EXPECT_STREQ(e.what(), GetParam().text);
    }
    EXPECT_EQ(countdownTicks, 4);
    EXPECT_EQ(pump.passes, 12);
    EXPECT_TRUE(link.SendPending); // nothing of the link is reset
}

TEST_P(TimeoutTest, CompletionInTheSamePassAsTheLastTickStillTimesOut)
{
    link.SendPending = true;
    pump.onPass = [&](int pass) {
        waits.tmrEndProgTimer();
        if (pass == 4) {
            link.SendPending = false;
            link.ReplyReady = true;
        }
    };
    EXPECT_THROW(GetParam().send ? waits.AwaitSent() : waits.AwaitReply(), EUsbError);
}

INSTANTIATE_TEST_SUITE_P(Waits, TimeoutTest,
                         ::testing::Values(TimeoutCase{"send", true, "Time out in send USB Message"},
                                           TimeoutCase{"receive", false, "Time out in receive USB Message"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaitsTest, CompletionBeforeTheLastTickReturns)
{
    link.SendPending = true;
    pump.onPass = [&](int pass) {
        waits.tmrEndProgTimer();
        if (pass == 3)
            link.SendPending = false;
    };
    waits.AwaitSent();
    EXPECT_EQ(pump.passes, 3);
    EXPECT_EQ(waits.WaitTicks, 0);
}

TEST_F(WaitsTest, PauseCountsTicksAndPauseZeroTakesOnePass)
{
    waits.Pause(0);
    EXPECT_EQ(pump.passes, 1);
    pump.passes = 0;
    pump.onPass = [&](int pass) {
        if (pass % 2 == 0)
            waits.tmrEndProgTimer();
    };
    waits.Pause(5);
    EXPECT_EQ(pump.passes, 10);
    EXPECT_TRUE(endProg.on);
    // Asked to end early, the pause ends at the first pass that says so,
    // with its countdown cleared.
    pump.passes = 0;
    bool cut = false;
    pump.onPass = [&](int pass) {
        waits.tmrEndProgTimer();
        cut = pass == 2;
    };
    waits.Pause(5, [&] { return cut; });
    EXPECT_EQ(pump.passes, 2);
    EXPECT_EQ(waits.WaitTicks, 0);
}

TEST_F(WaitsTest, NestedWaitKeepsTheOuterCountdown)
{
    link.SendPending = true;
    bool inner = false;
    int innerPasses = 0;
    int ticksLeftAfterInner = -1;
    pump.onPass = [&](int pass) {
        waits.tmrEndProgTimer();
        if (inner) {
            if (++innerPasses == 3)
                link.ReplyReady = true;
            return;
        }
        if (pass == 1) {
            // An exchange started inside the outer wait, with its own countdown;
            // the outer wait has three ticks left here.
            inner = true;
            waits.AwaitReply();
            inner = false;
            ticksLeftAfterInner = waits.WaitTicks;
        }
    };
    EXPECT_THROW(waits.AwaitSent(), EUsbError);
    EXPECT_EQ(innerPasses, 3);
    EXPECT_EQ(ticksLeftAfterInner, 3);
    // One pass before the inner wait, three inside it, three more for the outer.
    EXPECT_EQ(pump.passes, 1 + 3 + 3);
}

TEST_F(WaitsTest, ClosingTheWindowEndsEveryWait)
{
    bool closing = false;
    waits.cancelled = [&] { return closing; };
    link.SendPending = true;
    pump.onPass = [&](int pass) { closing = pass >= 2; };
    EXPECT_THROW(waits.AwaitSent(), ERunCancelled);
    EXPECT_EQ(pump.passes, 2);
    for (const auto& wait : std::vector<std::function<void()>>{[&] { waits.SpinUntil([] { return false; }); },
                                                                [&] { waits.Pause(3); }}) {
        pump.passes = 0;
        closing = false;
        EXPECT_THROW(wait(), ERunCancelled);
        EXPECT_EQ(pump.passes, 2);
    }
}

// With the real event loop and a running one-second countdown timer, a device
// that never acknowledges times out between three and four seconds after the
// wait began, whenever in the timer's second it began. On virtual time, so the
// bounds hold however loaded the machine is.
TEST(QtWaitsTest, SendTimeoutComesThreeToFourSecondsAfterTheWaitBegins)
{
    test::UseVirtualTimeDispatcher();
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    for (const int startMs : {0, 1, 370, 999}) {
        SCOPED_TRACE(startMs);
        test::VirtualClock clock;
        LinkState link;
        QtEventPump pump;
        Waits* waits = nullptr;
        auto endProg = clock.makeTimer(std::chrono::milliseconds(1000), QThread::LowestPriority,
                                       [&] { waits->tmrEndProgTimer(); });
        Waits w(link, *endProg, pump);
        waits = &w;
        endProg->setEnabled(true);
        // Start at a moment of the running timer's second.
        bool started = false;
        clock.post(1000 + startMs, [&] { started = true; });
        while (!started)
            pump.processPending();

        link.SendPending = true;
        const int64_t begin = clock.elapsedMs();
        EXPECT_THROW(w.AwaitSent(), EUsbError);
        const int64_t ms = clock.elapsedMs() - begin;
        EXPECT_GT(ms, 3000);
        EXPECT_LE(ms, 4000);
    }
}

} // namespace
} // namespace halvo
