// A gang (--all) as the station runs it, on virtual time: the simulated
// amplifiers' controller on the tests' clock, and workers the test stands in
// for, so that every end of a job is reached on demand. What only processes
// show (pipes, process groups, locks, the real worker) is tested through the
// real program (ProductionLineTest).

#include "core/FileCheck.h"
#include "core/NativePath.h"
#include "core/ResultFiles.h"
#include "line/Gang.h"
#include "line/StationRun.h"
#include "protocol/Crc16.h"
#include "sim/SimController.h"
#include "tests/support/FakeWorker.h"
#include "tests/support/InFolder.h"
#include "tests/support/VirtualClock.h"
#include "tools/SampleFirmware.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

namespace halvo::test {
namespace {

struct StartedWorker {
    QString folder;
    QList<QByteArray> arguments;
};

class GangRunTest : public InFolder {
protected:
    void SetUp() override
    {
        InFolder::SetUp();
        Write("fw.s", QByteArray::fromStdString(MakeSRecordFile({})));
    }
    void TearDown() override
    {
        Reset();
        InFolder::TearDown();
    }

    // A gang on the simulated amplifiers `knobs`, up to its start; false when
    // it refuses to start.
    bool Prepare(const std::string& knobs, const QString& argument, std::optional<uint16_t> expectCrc = {},
                 bool terminal = false)
    {
        clock = std::make_unique<VirtualClock>();
        std::string error;
        auto set = sim::SimOptions::ParseSet(knobs, &error);
        EXPECT_TRUE(set) << error;
        if (!set)
            return false;
        controller = std::make_unique<sim::SimController>(std::move(*set), *clock, [this] { return clock->now(); });
        StationPlant plant{*clock,
                           [this](const QString& folder, const QList<QByteArray>& arguments,
                                  QString* why) -> std::unique_ptr<Worker> {
                               started.push_back({folder, arguments});
                               if (refused.count(folder) != 0) {
                                   *why = QStringLiteral("no such program");
                                   return nullptr;
                               }
                               auto worker = std::make_unique<FakeWorker>();
                               workers[folder] = worker.get();
                               return worker;
                           },
                           terminal,
                           [this](std::string text) { out += text; },
                           [this](const QString& line) { err += line.toStdString() + '\n'; }};
        run = std::make_unique<StationRun>(StationSetup{argument, expectCrc, {}, StationShift::PresentAtStart},
                                           std::move(plant));
        return run->prepare();
    }
    void Start(const std::string& knobs, const QString& argument = QStringLiteral("getversion"), bool terminal = false)
    {
        ASSERT_TRUE(Prepare(knobs, argument, {}, terminal)) << err;
        station = &run->build(*controller, {});
        run->start();
    }
    // The exit status, once the shift is over.
    int Finish(int ms = 30000)
    {
        EXPECT_TRUE(RunUntil([this] { return station->over(); }, ms)) << out;
        return run->finish();
    }

    bool RunUntil(const std::function<bool()>& done, int ms = 30000)
    {
        return test::RunUntil(*clock, done, ms);
    }
    // Runs the loop for `ms` of virtual time exactly.
    void RunFor(int ms)
    {
        bool reached = false;
        clock->post(ms, [&reached] { reached = true; });
        EXPECT_TRUE(RunUntil([&reached] { return reached; }, ms + 1));
    }
    // Another gang after this one, in the same folder.
    void Reset()
    {
        run.reset();
        controller.reset();
        clock.reset();
        station = nullptr;
        started.clear();
        workers.clear();
        out.clear();
        err.clear();
    }

    FakeWorker& WorkerOn(const char* port) { return *workers.at(QString::fromLatin1(port)); }
    // The summary's last line on standard output.
    std::string LastLine() const
    {
        const size_t end = out.find_last_of('\n', out.size() - 2);
        return end == std::string::npos ? out : out.substr(end + 1);
    }

    std::unique_ptr<VirtualClock> clock;
    std::unique_ptr<sim::SimController> controller;
    std::unique_ptr<StationRun> run;
    Station* station = nullptr;
    std::vector<StartedWorker> started;
    std::map<QString, FakeWorker*> workers;
    std::set<QString> refused;   // folders whose worker cannot be started
    std::string out;             // standard output
    std::string err;             // standard error, a line each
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
    EXPECT_EQ(out, QStringLiteral("2 amplifier(s): sim-1, sim-2. Amplifiers that arrive from now on are not picked up.\n"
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
                       .arg(seconds[0], seconds[1])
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

// Whatever stands in the way of a right start, the gang says why and does
// not start (exit status 2): the stale summary goes first of all, and its
// station is never built, so no amplifier is looked at.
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
        EXPECT_FALSE(Prepare("amps=2", QString::fromLatin1(c.file), c.expectCrc));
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
