// The tick timer on the machine's own time: its ticks reach the main thread
// at about its interval while it is enabled, none while it is not, and a tick
// whose handler is slow is neither entered again nor made up twice later.

#include "link/TickTimer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace halvo {
namespace {

void SpinFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

TEST(TickTimerTest, TicksOnTheMainThreadWhileEnabledAndNeverPileUp)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    const auto mainThread = std::this_thread::get_id();
    int ticks = 0;
    int reentered = 0;
    bool inHandler = false;
    int slowMs = 0;
    bool offThread = false;
    TickTimer timer(std::chrono::milliseconds(1), QThread::HighestPriority, [&] {
        offThread |= std::this_thread::get_id() != mainThread;
        reentered += inHandler;
        inHandler = true;
        ++ticks;
        // Slow the way the waits are: spinning the event loop, in which the
        // timer's next expiries come due.
        if (slowMs > 0)
            SpinFor(slowMs);
        inHandler = false;
    });

    SpinFor(30);
    EXPECT_EQ(ticks, 0) << "disabled at start";

    QElapsedTimer clock;
    clock.start();
    timer.setEnabled(true);
    SpinFor(200);
    timer.setEnabled(false);
    const int fast = ticks;
    // At most one tick a millisecond; the lower bound leaves room for a loaded
    // machine, the point being that it ticks at all.
    EXPECT_GE(fast, 20);
    EXPECT_LE(fast, int(clock.elapsed()) + 1);
    SpinFor(50);
    EXPECT_EQ(ticks, fast) << "no tick after it was switched off";

    // A handler that spins the event loop for 10 ms: one tick at a time, never
    // entered again from inside.
    slowMs = 10;
    clock.restart();
    timer.setEnabled(true);
    SpinFor(200);
    timer.setEnabled(false);
    const int slow = ticks - fast;
    EXPECT_GE(slow, 5);
    EXPECT_LE(slow, int(clock.elapsed()) / 10 + 2);
    EXPECT_EQ(reentered, 0);
    EXPECT_FALSE(offThread);
    EXPECT_EQ(timer.ticks(), uint64_t(ticks));
}

TEST(TickTimerTest, TicksAHandlerHeldUpAreNotMadeUpInABurst)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    QElapsedTimer clock;
    std::vector<qint64> at;   // when each tick ran, ms after the first
    TickTimer timer(std::chrono::milliseconds(1), QThread::HighestPriority, [&] {
        if (at.empty())
            clock.start();
        at.push_back(clock.elapsed());
        if (at.size() == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
    });
    timer.setEnabled(true);
    SpinFor(120);
    timer.setEnabled(false);
    ASSERT_GE(at.size(), 2u);
    // The first tick held the main thread for 60 ms. The ticks of the next 10 ms
    // come at the interval again, not as the 60 that were missed.
    const auto burst = std::count_if(at.begin() + 1, at.end(), [](qint64 t) { return t >= 60 && t < 70; });
    EXPECT_LE(burst, 12);
}

} // namespace
} // namespace halvo
