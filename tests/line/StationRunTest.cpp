// A station until stopped as its run puts it together, on virtual time
// (LineRun.h): how its shift ends with its followers. What only processes
// show is tested through the real program (StationProcessTest).

#include "core/ResultFiles.h"
#include "tests/line/LineRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace halvo::test {
namespace {

// A window as the station hears it: what it was told, and when it went.
class HeardWindow : public StationFollower {
public:
    explicit HeardWindow(std::vector<std::string>& heard) : heard_(heard) {}
    ~HeardWindow() override { heard_.push_back("gone"); }
    void said(const QString& text) override { heard_.push_back("said " + text.toStdString()); }
    void ended() override { heard_.push_back("ended"); }

private:
    std::vector<std::string>& heard_;
};

class StationRunTest : public LineRunTest {};

// At the end of the shift the central history says its last while every
// follower is there to hear it, the window among them; the followers leave
// the station as they go, so nothing the station says afterwards reaches one.
TEST_F(StationRunTest, TheCentralHistorysLastLineReachesEveryFollowerBeforeTheyGo)
{
    const std::string notice = "The central job history cannot be reached: 1 job(s) kept on this station until it can";
    forwarded.closing = QString::fromStdString(notice);
    std::vector<std::string> heard;
    Start(StationShift::UntilStopped, "amps=1", QStringLiteral("getversion"), false,
          [&heard](Station&, const StationShown&) { return std::make_unique<HeardWindow>(heard); });
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
    WorkerOn("sim-1").say("phase versions\nresult 0\n");
    WorkerOn("sim-1").exitWith(0);
    station->interrupt(SIGINT);
    EXPECT_EQ(Finish(), ExitOk);

    EXPECT_EQ(forwarded.syncs, 2) << "at the start and as the job ended";
    EXPECT_EQ(forwarded.closes, 1);
    EXPECT_EQ(shiftsOver, 1);
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(heard.end() - 3, heard.end()),
              (std::vector<std::string>{"said " + notice, "ended", "gone"}));
    const size_t said = out.find(notice + "\n");
    const size_t ended = out.find("The station has ended: 1 job(s), done 1, failed 0, yield 100.0 %\n");
    ASSERT_NE(said, std::string::npos) << out;
    ASSERT_NE(ended, std::string::npos) << out;
    EXPECT_LT(said, ended) << out;

    const std::string before = out;
    run->station().say(QStringLiteral("after the run"));
    EXPECT_EQ(out, before) << "the lines left the station";
    EXPECT_EQ(heard.back(), "gone");
}

// A station given its ports (its configuration's ports) takes only the
// amplifiers they name, by port or by USB serial, and says once of each other
// port that it leaves its amplifier alone.
TEST_F(StationRunTest, AStationGivenItsPortsLeavesEveryOtherAmplifierAlone)
{
    for (const char* text : {"sim-1", "serial:SIM0003"}) {
        std::string why;
        ports.push_back(*AmpSelector::Parse(text, &why));
    }
    Start(StationShift::UntilStopped, "amps=4,4:arrive=500", QStringLiteral("getversion"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
    RunFor(1000);
    EXPECT_EQ(workers.size(), 2u);
    EXPECT_EQ(workers.count(QStringLiteral("sim-1")), 1u);
    EXPECT_EQ(workers.count(QStringLiteral("sim-3")), 1u);
    for (const char* port : {"sim-2", "sim-4"}) {
        const std::string line = std::string(port) + ": an amplifier arrived (USB serial SIM000" + port[4] +
                                 ") on a port this station does not take: left alone\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(out.find(line), out.rfind(line)) << "said once: " << out;
    }
    for (const char* port : {"sim-1", "sim-3"}) {
        WorkerOn(port).say("result 0\n");
        WorkerOn(port).exitWith(0);
    }
    station->interrupt(SIGTERM);
    EXPECT_EQ(Finish(), ExitOk);
    EXPECT_EQ(station->jobsStarted(), 2);
}

} // namespace
} // namespace halvo::test
