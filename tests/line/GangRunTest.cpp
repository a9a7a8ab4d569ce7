// A gang (--all) as the station runs it, on virtual time (LineRun.h): one
// job per amplifier of the controller's first look, the gang's lines, its
// summary and exit status, a signal's abort, the start refusals, the board.
// What only processes show is tested through the real program
// (ProductionLineTest).

#include "core/FileCheck.h"
#include "core/NativePath.h"
#include "core/ResultFiles.h"
#include "line/Gang.h"
#include "protocol/Crc16.h"
#include "tests/line/LineRun.h"
#include "tests/support/FakeHidDevice.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

namespace halvo::test {
namespace {

class GangRunTest : public LineRunTest {
protected:
    std::optional<int> Prepare(const std::string& knobs, const QString& argument, std::optional<uint16_t> expectCrc = {})
    {
        return LineRunTest::Prepare(StationShift::PresentAtStart, knobs, argument, expectCrc);
    }
    void Start(const std::string& knobs, const QString& argument = QStringLiteral("getversion"), bool terminal = false)
    {
        LineRunTest::Start(StationShift::PresentAtStart, knobs, argument, terminal);
    }
};

const char kHeader[] = "port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds\r\n";

// Two amplifiers present at the start, a third arriving during the run: the
// two get one job each, sim-1's restart and its re-plug after the job are
// part of it, and the third is said once and left alone.
TEST_F(GangRunTest, EachAmplifierPresentAtTheStartGetsOneJobAndNoOtherDoes)
{
    Start("amps=3,3:arrive=10000", QStringLiteral("fw.s"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
    EXPECT_EQ(clock->elapsedMs(), 0) << "the first look took no time to settle";

    // Every worker programs one copy of the image, read once; its rows name the file.
    ASSERT_EQ(started.size(), 2u);
    const QByteArray copy = started[0].arguments.value(8);
    const QList<QByteArray> arguments = {"--gang-worker", "--amp",       "sim-1", "--status-fd", "3", "--image-of",
                                         NativeFromPath(dir.filePath(QStringLiteral("fw.s"))), "--", copy};
    EXPECT_EQ(started[0].folder, QStringLiteral("sim-1"));
    EXPECT_EQ(started[0].arguments, arguments);
    EXPECT_EQ(started[1].folder, QStringLiteral("sim-2"));
    EXPECT_EQ(started[1].arguments.value(2), "sim-2");
    EXPECT_EQ(started[1].arguments.value(8), copy);
    EXPECT_FALSE(copy.startsWith(NativeFromPath(dir.path()))) << copy.constData();
    QFile image(PathFromNative(copy));
    ASSERT_TRUE(image.open(QIODevice::ReadOnly)) << copy.constData();
    EXPECT_EQ(image.readAll(), Read("fw.s"));

    // sim-1 is programmed and restarts: its removal and return are its job's.
    FakeWorker& one = WorkerOn("sim-1");
    one.say("phase versions\nversion micro 1.108\nphase programming\n");
    one.say("progress 500/1000\n");
    one.say("progress 1000/1000\nphase finishing\nresult 0\n");
    controller->unplug(1);
    RunFor(1000);
    controller->plug(1);
    RunFor(200);
    one.say("phase versions\nversion micro 1.110\n");
    const int64_t oneEnded = clock->elapsedMs();
    one.exitWith(0);
    // sim-3 arrives, and again; sim-1 is taken off and plugged in again.
    ASSERT_TRUE(RunUntil([this] { return out.find("not picked up") != std::string::npos; }));
    controller->unplug(3);
    controller->plug(3);
    controller->unplug(1);
    RunFor(100);
    controller->plug(1);
    RunFor(100);
    FakeWorker& two = WorkerOn("sim-2");
    two.say("phase versions\nversion micro 1.108\nphase programming\nprogress 500/1000\nphase verifying\nresult -7\n");
    const int64_t twoEnded = clock->elapsedMs();
    two.exitWith(1);
    EXPECT_EQ(Finish(), ExitFailed);

    EXPECT_EQ(started.size(), 2u) << "a restart, a re-plug and a late arrival are no jobs";
    const QString seconds[] = {QString::number(oneEnded / 1000.0, 'f', 1), QString::number(twoEnded / 1000.0, 'f', 1)};
    // The image is said once, before the first job: unsigned, and which it is.
    const QString imageLine = QStringLiteral("The image %1 is not signed (no signature is required): SHA-256 %2\n")
                              .arg(dir.filePath(QStringLiteral("fw.s")),
                                   QString::fromLatin1(QCryptographicHash::hash(Read("fw.s"), QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(out, (imageLine + QStringLiteral("2 amplifier(s): sim-1, sim-2. Amplifiers that arrive from now on are not picked up.\n"
                                  "sim-1  programming   0%\n"
                                  "sim-1  programming  50%\n"
                                  "sim-1  finishing   100%\n"
                                  "sim-1  versions    100%\n"
                                  "sim-1  result 0 (done)\n"
                                  "An amplifier arrived on port sim-3 during the run: not picked up\n"
                                  "sim-2  verifying    50%\n"
                                  "sim-2  result -7 (image rejected)\n"
                                  "\n"
                                  "port   result  meaning         usb_serial  amp_serial  version_before  version_after  seconds\n"
                                  "sim-1  0       done            SIM0001                 1.108           1.110          %1\n"
                                  "sim-2  -7      image rejected  SIM0002                 1.108                          %2\n"
                                  "1 of 2 amplifier(s) done\n")
                                    .arg(seconds[0], seconds[1]))
                       .toStdString());
    EXPECT_EQ(err, "");
    EXPECT_EQ(Read("GangResult.csv"), QByteArray(kHeader) + QStringLiteral("sim-1,0,done,SIM0001,,1.108,1.110,%1\r\n"
                                                                           "sim-2,-7,image rejected,SIM0002,,1.108,,%2\r\n")
                                                                .arg(seconds[0], seconds[1])
                                                                .toUtf8());
}

// The exit status is 0 only when every amplifier's job did what was asked.
TEST_F(GangRunTest, TheExitStatusSaysWhetherEveryAmplifiersJobWasDone)
{
    struct End {
        const char* lines;
        int exitCode;
    };
    struct Case {
        const char* what;
        const char* knobs;
        std::set<QString> refused;
        std::vector<End> ends;   // of sim-1, sim-2, ... as far as they have workers
        int exitStatus;
        const char* rows;        // GangResult.csv after its header
        const char* last;        // the summary's last line
        const char* err;
        bool interrupted = false;   // a signal came while the jobs ran
    };
    const Case cases[] = {
        {"every job done", "amps=2", {}, {{"result 0\n", 0}, {"result 0\n", 0}}, ExitOk,
         "sim-1,0,done,SIM0001,,,,0.0\r\nsim-2,0,done,SIM0002,,,,0.0\r\n", "2 of 2 amplifier(s) done\n", ""},
        {"one image rejected", "amps=2", {}, {{"result 0\n", 0}, {"result -7\n", 1}}, ExitFailed,
         "sim-1,0,done,SIM0001,,,,0.0\r\nsim-2,-7,image rejected,SIM0002,,,,0.0\r\n", "1 of 2 amplifier(s) done\n", ""},
        {"a result file not written", "amps=1", {}, {{"result 0\n", 1}}, ExitFailed,
         "sim-1,0,result file not written,SIM0001,,,,0.0\r\n", "0 of 1 amplifier(s) done\n", ""},
        {"one worker not started", "amps=2", {QStringLiteral("sim-1")}, {{"result 0\n", 0}}, ExitFailed,
         "sim-1,,not started: no such program,SIM0001,,,,0.0\r\nsim-2,0,done,SIM0002,,,,0.0\r\n",
         "1 of 2 amplifier(s) done\n", "sim-1: no such program\n"},
        {"no amplifier present", "amps=2,1:absent,2:absent", {}, {}, ExitFailed, "", "0 of 0 amplifier(s) done\n",
         "no amplifier found\n"},
        {"interrupted, though every job was done", "amps=1", {}, {{"result 0\n", 0}}, ExitFailed,
         "sim-1,0,done,SIM0001,,,,0.0\r\n", "1 of 1 amplifier(s) done (interrupted)\n", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        refused = c.refused;
        Start(c.knobs);
        ASSERT_TRUE(RunUntil([&] { return workers.size() == c.ends.size() && !station->ports().empty() == !c.ends.empty(); }));
        if (c.interrupted)
            station->interrupt(SIGTERM);
        for (size_t k = 0; k < c.ends.size(); ++k) {
            FakeWorker& worker = *std::next(workers.begin(), std::ptrdiff_t(k))->second;
            worker.say(c.ends[k].lines);
            worker.exitWith(c.ends[k].exitCode);
        }
        EXPECT_EQ(Finish(), c.exitStatus);
        EXPECT_EQ(Read("GangResult.csv"), QByteArray(kHeader) + c.rows);
        EXPECT_EQ(LastLine(), c.last) << out;
        EXPECT_EQ(err, c.err);
        for (const auto& port : station->ports())
            if (!port->job.notStarted.isEmpty()) {
                EXPECT_EQ(port->job.exitStatus, kWorkerNotStarted);
            }
        if (c.ends.empty()) {
            EXPECT_EQ(out, "\nport  result  meaning  usb_serial  amp_serial  version_before  version_after  seconds\n"
                           "0 of 0 amplifier(s) done\n");
        }
        Reset();
    }
}

// The first signal aborts every job; a job still running 15 seconds later is
// ended for it. A signal that comes before the jobs have begun aborts them
// once they have; a second signal changes nothing.
TEST_F(GangRunTest, ASignalAbortsEveryJobAndKillsWhatStillRunsFifteenSecondsLater)
{
    for (const bool beforeTheJobs : {false, true}) {
        SCOPED_TRACE(beforeTheJobs ? "before the jobs began" : "while they run");
        Start("amps=2", QStringLiteral("fw.s"));
        // Before the jobs, the signal waits for them: they begin at once.
        int64_t interruptedAt = 0;
        if (beforeTheJobs)
            station->interrupt(SIGINT);
        ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
        if (!beforeTheJobs) {
            WorkerOn("sim-1").say("phase programming\n");
            WorkerOn("sim-2").say("phase programming\n");
            RunFor(3000);
            interruptedAt = clock->elapsedMs();
            station->interrupt(SIGINT);
        }
        EXPECT_EQ(WorkerOn("sim-1").terminations, 1);
        EXPECT_EQ(WorkerOn("sim-2").terminations, 1);
        station->interrupt(SIGTERM);
        EXPECT_EQ(WorkerOn("sim-1").terminations, 1) << "a second signal asks nothing more";

        // sim-1 ends as asked; sim-2 does not, and is ended 15 seconds later.
        WorkerOn("sim-1").say("result -4\n");
        const int64_t oneEnded = clock->elapsedMs();
        WorkerOn("sim-1").exitWith(1);
        EXPECT_EQ(Finish(Station::kKillAfterMs + 1000), ExitFailed);
        EXPECT_EQ(clock->elapsedMs(), interruptedAt + Station::kKillAfterMs);
        EXPECT_EQ(WorkerOn("sim-1").kills, 0);
        EXPECT_EQ(WorkerOn("sim-2").kills, 1);

        const size_t roster = out.find("2 amplifier(s): sim-1, sim-2.");
        const size_t interrupted = out.find("Interrupted (INT): aborting every amplifier's job\n");
        ASSERT_NE(roster, std::string::npos) << out;
        ASSERT_NE(interrupted, std::string::npos) << out;
        EXPECT_LT(roster, interrupted) << out;
        EXPECT_EQ(out.find("Interrupted", interrupted + 1), std::string::npos) << out;
        EXPECT_EQ(LastLine(), "0 of 2 amplifier(s) done (interrupted)\n") << out;
        EXPECT_EQ(Read("GangResult.csv"),
                  QByteArray(kHeader) +
                      QStringLiteral("sim-1,-4,aborted,SIM0001,,,,%1\r\nsim-2,,worker ended by signal 9,SIM0002,,,,%2\r\n")
                          .arg(oneEnded / 1000.0, 0, 'f', 1)
                          .arg((interruptedAt + Station::kKillAfterMs) / 1000.0, 0, 'f', 1)
                          .toUtf8());
        Reset();
    }
}

// The roster is the controller's first look at the bus once it has settled:
// an amplifier that arrives while it settles is in it, one removed meanwhile
// is not (and is passed over when it comes back), one that no USB port names
// is left out, said once; a look that never settles is taken as it stands
// kSettleMaxMs after the start.
TEST_F(GangRunTest, TheRosterIsTheControllersFirstLookOnceItHasSettled)
{
    enum class Does { Plug, Unplug, ArrivePortless };
    struct Step {
        int64_t atMs;
        Does does;
        int amp = 0;
    };
    struct Case {
        const char* what;
        const char* knobs;
        std::optional<int64_t> settlesAtMs;
        std::vector<Step> steps;
        int64_t rosterAtMs;   // when the jobs begin
        size_t jobs;
        const char* roster;   // the gang's line that names them
        const char* once;     // a line said once, or none
    };
    const auto portless = std::make_shared<FakeHidDevice>(
        false, DeviceStrings{"HALVO Audio Systems", "Ver 1.005", "A1", "/dev/hidraw7"});
    const Case cases[] = {
        {"it settles late, and what arrived meanwhile is in", "amps=2,2:arrive=300", 500, {}, 500, 2,
         "2 amplifier(s): sim-1, sim-2. Amplifiers that arrive from now on are not picked up.\n", nullptr},
        {"it never settles", "amps=2,2:arrive=300", std::nullopt, {}, kSettleMaxMs, 2,
         "2 amplifier(s): sim-1, sim-2. Amplifiers that arrive from now on are not picked up.\n", nullptr},
        {"one is removed while it settles", "amps=2", 500, {{200, Does::Unplug, 2}, {1000, Does::Plug, 2}}, 500, 1,
         "1 amplifier(s): sim-1. Amplifiers that arrive from now on are not picked up.\n",
         "An amplifier arrived on port sim-2 during the run: not picked up\n"},
        {"one has no USB port", "amps=1", 500, {{100, Does::ArrivePortless}, {200, Does::ArrivePortless}}, 500, 1,
         "1 amplifier(s): sim-1. Amplifiers that arrive from now on are not picked up.\n",
         "The amplifier at /dev/hidraw7 has no USB port that names it: left out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settlesAtMs = c.settlesAtMs;
        Start(c.knobs);
        for (const Step& step : c.steps)
            clock->post(int(step.atMs), [this, step, portless] {
                switch (step.does) {
                case Does::Plug: controller->plug(step.amp); break;
                case Does::Unplug: controller->unplug(step.amp); break;
                case Does::ArrivePortless: firstLook->arrive(portless); break;
                }
            });
        ASSERT_TRUE(RunUntil([this] { return !started.empty(); })) << out;
        EXPECT_EQ(clock->elapsedMs(), c.rosterAtMs);
        EXPECT_EQ(started.size(), c.jobs);
        EXPECT_NE(out.find(c.roster), std::string::npos) << out;
        RunFor(1000);
        if (c.once) {
            const size_t said = out.find(c.once);
            EXPECT_NE(said, std::string::npos) << out;
            EXPECT_EQ(out.find(c.once, said + 1), std::string::npos) << "once: " << out;
        }
        for (auto& [folder, worker] : workers) {
            worker->say("result 0\n");
            worker->exitWith(0);
        }
        EXPECT_EQ(Finish(), ExitOk);
        EXPECT_EQ(started.size(), c.jobs) << "no job after the roster";
        EXPECT_EQ(err, "");
        Reset();
    }
}

// The central history's last line, said as the forwarding is closed at the
// end of the shift, comes before the summary: the summary is the gang's last
// output, also on a terminal, where nothing after it moves back over it. The
// rows went on at the start and as the job ended.
TEST_F(GangRunTest, TheSummaryIsTheLastOutputAfterTheCentralHistorysLastLine)
{
    const std::string notice = "The central job history cannot be reached: 1 job(s) kept on this station until it can";
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "plain lines");
        forwarded.closing = QString::fromStdString(notice);
        Start("amps=1", QStringLiteral("getversion"), terminal);
        ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
        EXPECT_EQ(forwarded.syncs, 1) << "at the start";
        WorkerOn("sim-1").say("phase versions\nresult 0\n");
        WorkerOn("sim-1").exitWith(0);
        EXPECT_EQ(Finish(), ExitOk);
        EXPECT_EQ(forwarded.syncs, 2) << "and as the job ended";
        EXPECT_EQ(forwarded.closes, 1);
        EXPECT_EQ(shiftsOver, 1);
        const size_t said = out.find(notice + "\n");
        const size_t summary = out.rfind("\nport ");
        ASSERT_NE(said, std::string::npos) << out;
        ASSERT_NE(summary, std::string::npos) << out;
        EXPECT_LT(said, summary) << out;
        EXPECT_EQ(out.find('\x1b', summary), std::string::npos) << "nothing moves back over the summary: " << out;
        EXPECT_EQ(LastLine(), "1 of 1 amplifier(s) done\n");
        Reset();
    }
}

// Whatever stands in the way of a right start, the gang says why and does
// not start (exit status 2): the stale summary goes first of all, and no
// controller is made, so no amplifier is looked at and no worker starts.
TEST_F(GangRunTest, AStartThatCannotBeRightIsRefusedBeforeAnyAmplifierIsLookedAt)
{
    const QString crc = ImageCrcText(Crc16(SampleImage({})));
    const uint16_t wrong = crc == QLatin1String("1234") ? 0x4321 : 0x1234;
    SampleFirmwareOptions bad;
    bad.badChecksumAt = 9;
    Write("bad.s", QByteArray::fromStdString(MakeSRecordFile(bad)));
    struct Case {
        const char* what;
        const char* file;
        std::optional<uint16_t> expectCrc;
        bool summaryInTheWay;    // a folder where GangResult.csv goes
        std::vector<std::string> says;
    };
    const std::string gangDidNotStart = "nothing was done: the gang did not start\n";
    const Case cases[] = {
        {"a GangResult.csv that cannot be written", "fw.s", {}, true,
         {"GangResult.csv: Is a directory", "nothing was done: the gang could not report its result\n"}},
        {"the wrong image", "fw.s", wrong, false,
         {"the image's CRC-16 is " + crc.toStdString() + ", but --expect-crc asks for " +
              ImageCrcText(wrong).toStdString() + "\n",
          gangDidNotStart}},
        {"a file a programming run would refuse", "bad.s", {}, false,
         {"bad.s: refused: a record checksum is wrong", gangDidNotStart}},
        {"a file that cannot be read", "missing.s", {}, false, {"cannot read ", gangDidNotStart}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.summaryInTheWay)
            ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("GangResult.csv")));
        else
            Write("GangResult.csv", "a stale summary");
        EXPECT_EQ(Prepare("amps=2", QString::fromLatin1(c.file), c.expectCrc), ExitUsage);
        EXPECT_EQ(looks, 0) << "no amplifier is looked at";
        EXPECT_TRUE(started.empty()) << "no worker starts";
        for (const std::string& says : c.says)
            EXPECT_NE(err.find(says), std::string::npos) << err;
        if (!c.summaryInTheWay) {
            EXPECT_EQ(Read("GangResult.csv"), "(missing)") << "the stale summary goes first";
        }
        EXPECT_EQ(out, "");
        QDir(dir.path()).rmdir(QStringLiteral("GangResult.csv"));
        Reset();
    }
}

// A summary that cannot be written at the end is said; the table is still
// printed, and the gang fails.
TEST_F(GangRunTest, ASummaryThatCannotBeWrittenAtTheEndFailsTheGang)
{
    Start("amps=1");
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("GangResult.csv")));
    WorkerOn("sim-1").say("result 0\n");
    WorkerOn("sim-1").exitWith(0);
    EXPECT_EQ(Finish(), ExitFailed);
    EXPECT_EQ(LastLine(), "1 of 1 amplifier(s) done\n");
    EXPECT_NE(err.find("GangResult.csv"), std::string::npos) << err;
}

// On a terminal the rows are a board redrawn in place; its last state stands
// above the summary.
TEST_F(GangRunTest, OnATerminalTheRowsAreABoardRedrawnInPlace)
{
    Start("amps=2", QStringLiteral("getversion"), true);
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
    EXPECT_EQ(out, "2 amplifier(s): sim-1, sim-2. Amplifiers that arrive from now on are not picked up.\n"
                   "\r\x1b[2Ksim-1  waiting\n\r\x1b[2Ksim-2  waiting\n");
    WorkerOn("sim-1").say("phase versions\nresult 0\n");
    WorkerOn("sim-1").exitWith(0);
    WorkerOn("sim-2").say("phase versions\nresult -3\n");
    WorkerOn("sim-2").exitWith(1);
    EXPECT_EQ(Finish(), ExitFailed);
    const std::string last = "\x1b[2A\r\x1b[2Ksim-1  result 0 (done)\n"
                             "\r\x1b[2Ksim-2  result -3 (USB error or amplifier gone)\n"
                             "\n";
    EXPECT_NE(out.find(last + "port "), std::string::npos) << out;
}

} // namespace
} // namespace halvo::test
