// The live port states a run publishes for the line's page (line/LivePorts.h),
// on virtual time (LineRun.h): what is handed to the history and when.

#include "tests/line/LineRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>

namespace halvo::test {
namespace {

class LivePortsTest : public LineRunTest {
protected:
    // A port's publications: "MS STATE PHASE PERCENT", the percent "-" when unset.
    std::vector<std::string> PortLog(const QString& port) const
    {
        std::vector<std::string> log;
        for (const auto& [ms, update] : forwarded.published)
            for (const LivePort& p : update.ports)
                if (p.port == port) {
                    std::ostringstream line;
                    line << ms << ' ' << p.state.toStdString() << ' ' << p.phase.toStdString() << ' '
                         << (p.percent ? std::to_string(*p.percent) : std::string("-"));
                    log.push_back(line.str());
                }
        return log;
    }
};

// A station's port: its first showing and each change of state at once,
// phases and progress at most once a second (the latest of the second, at its
// end), the amplifier's removal at once however soon; the shift's start
// clears what an earlier one left, its end says so with every port.
TEST_F(LivePortsTest, StatesGoAtOnceAndProgressAtMostOnceASecond)
{
    Start(StationShift::UntilStopped, "amps=1", QStringLiteral("fw.s"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
    ASSERT_FALSE(forwarded.published.empty());
    const LineUpdate& first = forwarded.published.front().second;
    EXPECT_TRUE(first.newShift);
    EXPECT_TRUE(first.ports.empty());
    EXPECT_EQ(first.station.shift, QStringLiteral("station"));
    EXPECT_EQ(first.station.filePath, dir.filePath(QStringLiteral("fw.s")));
    EXPECT_EQ(first.station.fileCrc.size(), 4);
    EXPECT_FALSE(first.station.ended);

    FakeWorker& one = WorkerOn("sim-1");
    one.say("phase versions\nversion micro 1.108\nphase programming\n");
    RunFor(300);
    one.say("progress 100/1000\n");
    RunFor(300);
    one.say("progress 200/1000\nprogress 300/1000\n");
    RunFor(1500);
    one.say("progress 1000/1000\nphase finishing\nresult 0\n");
    one.exitWith(0);
    RunFor(100);
    controller->unplug(1);
    RunFor(100);
    station->interrupt(SIGINT);
    Finish();

    EXPECT_EQ(PortLog(QStringLiteral("sim-1")), (std::vector<std::string>{
                                                    "0 working  0",
                                                    "1000 working programming 30",
                                                    "2100 working finishing 100",
                                                    "2100 done finishing 100",
                                                    "2200 empty finishing 100",
                                                    "2300 empty finishing 100",
                                                }));
    const auto done = std::find_if(forwarded.published.begin(), forwarded.published.end(), [](const auto& p) {
        return !p.second.ports.empty() && p.second.ports[0].state == QStringLiteral("done");
    });
    ASSERT_NE(done, forwarded.published.end());
    const LivePort& tile = done->second.ports[0];
    EXPECT_EQ(tile.result, 0);
    EXPECT_EQ(tile.usbSerial, QStringLiteral("SIM0001"));
    ASSERT_TRUE(tile.jobSeconds);
    EXPECT_DOUBLE_EQ(*tile.jobSeconds, 2.1);
    EXPECT_TRUE(tile.jobStarted.isValid());
    EXPECT_EQ(done->second.station.done, 1);

    const LineUpdate& last = forwarded.published.back().second;
    EXPECT_TRUE(last.station.ended);
    EXPECT_EQ(last.station.done, 1);
    EXPECT_EQ(last.station.failed, 0);
    ASSERT_EQ(last.ports.size(), 1u);
    for (size_t i = 1; i + 1 < forwarded.published.size(); ++i)
        EXPECT_FALSE(forwarded.published[i].second.station.ended) << i;
}

// --all publishes the same way: its shift is "gang", a getversion names no
// file, a failure goes at once, and the end shows every port as it ended.
TEST_F(LivePortsTest, AGangPublishesItsPortsAsAStationDoes)
{
    Start(StationShift::PresentAtStart, "amps=2", QStringLiteral("getversion"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
    RunFor(200);
    WorkerOn("sim-1").say("phase versions\nresult 0\n");
    WorkerOn("sim-1").exitWith(0);
    WorkerOn("sim-2").say("phase versions\nresult -5\n");
    WorkerOn("sim-2").exitWith(1);
    Finish();

    ASSERT_FALSE(forwarded.published.empty());
    EXPECT_TRUE(forwarded.published.front().second.newShift);
    EXPECT_EQ(forwarded.published.front().second.station.shift, QStringLiteral("gang"));
    EXPECT_TRUE(forwarded.published.front().second.station.filePath.isEmpty());
    const std::vector<std::string> two = PortLog(QStringLiteral("sim-2"));
    ASSERT_GE(two.size(), 2u);
    EXPECT_EQ(two.front(), "0 working  0");
    EXPECT_NE(std::find(two.begin(), two.end(), "200 failed versions 0"), two.end()) << two.back();

    const LineUpdate& last = forwarded.published.back().second;
    EXPECT_TRUE(last.station.ended);
    EXPECT_EQ(last.station.done, 1);
    EXPECT_EQ(last.station.failed, 1);
    ASSERT_EQ(last.ports.size(), 2u);
    EXPECT_EQ(last.ports[0].state, QStringLiteral("done"));
    EXPECT_EQ(last.ports[1].state, QStringLiteral("failed"));
    EXPECT_EQ(last.ports[1].result, -5);
}

} // namespace
} // namespace halvo::test
