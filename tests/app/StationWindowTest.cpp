// The station's window on the offscreen platform, on virtual time: simulated
// amplifiers arrive and leave through their controller, and workers the test
// stands in for report their status lines and end, so that every state of a
// tile is reached on demand. The station's processes are tested through the
// real program elsewhere (StationProcessTest).

#include "app/StationWindow.h"
#include "line/Station.h"
#include "sim/SimController.h"
#include "tests/app/AppFixture.h"
#include "tests/support/FakeWorker.h"
#include "tests/support/VirtualClock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

namespace halvo::test {
namespace {

// Drives a StationWindow over a real Station, whose amplifiers come from a SimController and whose
// workers are FakeWorkers the test speaks for. Start builds the clock, controller, station and
// window, each on the ones before it; the station's worker factory counts every start and keeps a
// pointer to each fake. A test then plugs, unplugs, or lets a worker say status lines and exit,
// moves virtual time with RunUntil or RunFor, and reads the outcome from the window's widgets by
// object name.
class StationWindowTest : public ::testing::Test {
protected:
    // Ports whose first job is to be refused go into `refused` before this call, as jobs can begin
    // once the station starts. An ASSERT that fails here leaves this function only, not the test
    // that called it.
    void Start(const std::string& knobs)
    {
        clock = std::make_unique<VirtualClock>();
        std::string error;
        auto set = sim::SimOptions::ParseSet(knobs, &error);
        ASSERT_TRUE(set) << error;
        controller = std::make_unique<sim::SimController>(std::move(*set), *clock, [this] { return clock->now(); });
        station = std::make_unique<Station>(*controller, *clock, [this](const StationPort& port, QString* error) {
            // Counted before the refusal is looked at, so `jobs` holds attempts to start, not
            // workers that ran.
            ++jobs[port.port];
            if (refused.count(port.port) != 0) {
                *error = QStringLiteral("no such program");
                // No worker, with the reason in *error, is the factory's way to say the job could
                // not start; the reason ends up on the tile after "not started: ".
                return std::unique_ptr<Worker>();
            }
            auto worker = std::make_unique<FakeWorker>();
            // The pointer is kept before ownership moves out with the return value. A later job on
            // the same port replaces the entry, so workers.size() counts ports that got a worker,
            // not jobs.
            workers[port.port] = worker.get();
            return std::unique_ptr<Worker>(std::move(worker));
        });
        StationShown shown;
        shown.file = QStringLiteral("/line/fw-1.110.s");
        shown.crc = QStringLiteral("D4E0");
        shown.version = QStringLiteral("1.110");
        shown.release = QStringLiteral("SHA-256 e6f5650b, signed by the key DA40FE61967F8AB, version 1.110");
        window = std::make_unique<StationWindow>(*station, shown, dialogs);
        // The window follows the station before start(), so it is already attached when the first
        // ports and jobs come up.
        station->follow(window.get());
        window->show();
        station->start();
    }

    void TearDown() override
    {
        // Torn down from user to used: the window refers to the station, the station to the
        // controller, and both lower ones to the clock. Left to the destructor, `dialogs`,
        // `workers`, `jobs` and `refused`, declared after the window, would be gone before the
        // window and station that refer to them.
        window.reset();
        station.reset();
        controller.reset();
        clock.reset();
    }

    // True if `done` came to hold within the limits, `ms` being virtual time and `realMs` the
    // machine's own. The qualified name inside is needed, since this member hides the free
    // function of the same name.
    bool RunUntil(const std::function<bool()>& done, int ms = 30000, int realMs = 60000)
    {
        return test::RunUntil(*clock, done, ms, realMs);
    }
    // The condition never holds, so the wait ends at its limit and the whole of `ms` is played
    // through.
    void RunFor(int ms) { RunUntil([] { return false; }, ms); }

    // A missing widget is recorded as a failure here and returned as null, so the readers below
    // check for null and the test goes on. ASSERT is no choice in a function that returns a value.
    template <typename T> T* Control(const QString& name) const
    {
        T* control = window->findChild<T*>(name);
        EXPECT_NE(control, nullptr) << qPrintable(name);
        return control;
    }
    // A missing label reads as empty text, but Control has failed the test by then, so a
    // comparison with an empty string cannot hide it.
    QString Text(const QString& name) const
    {
        QLabel* label = Control<QLabel>(name);
        return label ? label->text() : QString();
    }
    // Builds the object name from port and part: "sim-1" and "result" give "tile-sim-1-result".
    QString TileText(const char* port, const char* part) const
    {
        return Text(QStringLiteral("tile-%1-%2").arg(QLatin1String(port), QLatin1String(part)));
    }
    // The colour is read from the frame's palette, not from painted pixels; a missing tile gives
    // an invalid colour, which equals none of the state colours.
    QColor TileColour(const char* port) const
    {
        QFrame* tile = Control<QFrame>(QStringLiteral("tile-%1").arg(QLatin1String(port)));
        return tile ? tile->palette().color(QPalette::Window) : QColor();
    }
    QColor TileTextColour(const char* port) const
    {
        QLabel* result = Control<QLabel>(QStringLiteral("tile-%1-result").arg(QLatin1String(port)));
        return result ? result->palette().color(QPalette::WindowText) : QColor();
    }
    // -1 stands for a missing bar, apart from the 0 of a job that has not progressed.
    int TileProgress(const char* port) const
    {
        QProgressBar* bar = Control<QProgressBar>(QStringLiteral("tile-%1-progress").arg(QLatin1String(port)));
        return bar ? bar->value() : -1;
    }
    QPushButton* Stop() const { return Control<QPushButton>(QStringLiteral("BtnStop")); }

    std::unique_ptr<VirtualClock> clock;
    std::unique_ptr<sim::SimController> controller;
    std::unique_ptr<Station> station;
    std::unique_ptr<StationWindow> window;
    ScriptedDialogs dialogs;
    // Observers only: the fakes belong to whoever took the factory's unique_ptr.
    std::map<QString, FakeWorker*> workers;
    std::map<QString, int> jobs;
    std::set<QString> refused;   // ports whose worker cannot be started
};

TEST_F(StationWindowTest, TilesShowEachPortDoneFailedAndWorkingInTextAndColour)
{
    // Three amplifiers: sim-1 is there from the start, sim-2 arrives at 2000 ms and sim-3 at 4000
    // ms.
    Start("amps=3,2:arrive=2000,3:arrive=4000");
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 3; }));
    // Whole seconds by integer division, so any time from 4000 to 4999 ms passes.
    EXPECT_EQ(clock->elapsedMs() / 1000, 4) << "each one's job began when it arrived";

    // sim-1 is programmed and restarts: its removal and return are its job's.
    FakeWorker& one = *workers[QStringLiteral("sim-1")];
    one.say("phase versions\nversion micro 1.108\nphase programming\nprogress 1000/1000\nphase verifying\n"
            "phase finishing\nresult 0\n");
    // Unplugged after "result 0" but before the worker has exited: while the job still runs, the
    // station takes the removal and return as its restart. After exitWith the same steps would
    // empty the port and begin a new job, as the end of this test does.
    controller->unplug(1);
    RunFor(1000);
    controller->plug(1);
    RunFor(200);
    one.say("phase versions\nversion micro 1.110\n");
    one.exitWith(0);
    // sim-2's image is rejected; sim-3 is a third of the way through.
    FakeWorker& two = *workers[QStringLiteral("sim-2")];
    two.say("phase programming\nprogress 500/1000\nphase verifying\nresult -7\n");
    two.exitWith(1);
    workers[QStringLiteral("sim-3")]->say("phase programming\nprogress 370/1000\n");
    RunFor(10000);

    EXPECT_EQ(jobs, (std::map<QString, int>{{"sim-1", 1}, {"sim-2", 1}, {"sim-3", 1}})) << "a restart is no job";
    const QColor green = StationWindow::StateColour(PortState::Done);
    const QColor red = StationWindow::StateColour(PortState::Failed);
    const QColor neutral = StationWindow::StateColour(PortState::Working);
    // Only the relations between the colours are checked, so the shades may change as long as done
    // stays greenish, failed reddish and working distinct from done.
    EXPECT_NE(green, red);
    EXPECT_NE(neutral, green);
    EXPECT_GT(green.green(), green.red());
    EXPECT_GT(red.red(), red.green());

    EXPECT_EQ(TileText("sim-1", "port"), QStringLiteral("sim-1"));
    EXPECT_EQ(TileText("sim-1", "serial"), QStringLiteral("SIM0001"));
    EXPECT_EQ(TileText("sim-1", "result"), QStringLiteral("done"));
    EXPECT_EQ(TileText("sim-1", "phase"), QStringLiteral("now runs 1.110"));
    EXPECT_EQ(TileProgress("sim-1"), 1000);
    EXPECT_EQ(TileColour("sim-1"), green);
    EXPECT_EQ(TileTextColour("sim-1"), QColor(Qt::white));

    EXPECT_EQ(TileText("sim-2", "result"), QStringLiteral("failed -7"));
    EXPECT_EQ(TileText("sim-2", "meaning"), QStringLiteral("image rejected"));
    EXPECT_EQ(TileText("sim-1", "meaning"), QString());
    EXPECT_EQ(TileText("sim-2", "serial"), QStringLiteral("SIM0002"));
    EXPECT_EQ(TileColour("sim-2"), red);

    EXPECT_EQ(TileText("sim-3", "result"), QStringLiteral("working"));
    EXPECT_EQ(TileText("sim-3", "phase"), QStringLiteral("programming 37 %"));
    // The bar counts in thousandths: 370/1000 stands at 370 while the text says 37 %.
    EXPECT_EQ(TileProgress("sim-3"), 370);
    EXPECT_EQ(TileColour("sim-3"), neutral);
    // Its clock runs, a second at a time, on the station's time.
    const QString elapsed = TileText("sim-3", "elapsed");
    ASSERT_TRUE(elapsed.endsWith(QLatin1String(" s"))) << qPrintable(elapsed);
    // The job began near 4000 ms and about 11200 ms have been played since, so the label reads
    // about "11 s"; chopped(2) drops " s" and leaves 11. One second of slack covers a label that
    // has yet to tick.
    EXPECT_NEAR(elapsed.chopped(2).toInt(), (clock->elapsedMs() - 4000) / 1000, 1) << qPrintable(elapsed);

    EXPECT_EQ(Text(QStringLiteral("StationFile")), QStringLiteral("/line/fw-1.110.s"));
    EXPECT_EQ(Text(QStringLiteral("StationCrc")), QStringLiteral("CRC-16 D4E0"));
    EXPECT_EQ(Text(QStringLiteral("StationVersion")), QStringLiteral("version 1.110"));
    EXPECT_EQ(Text(QStringLiteral("StationRelease")),
              QStringLiteral("SHA-256 e6f5650b, signed by the key DA40FE61967F8AB, version 1.110"));
    EXPECT_EQ(Text(QStringLiteral("StationDone")), QStringLiteral("Done 1"));
    EXPECT_EQ(Text(QStringLiteral("StationFailed")), QStringLiteral("Failed 1"));
    // One done out of two ended jobs; sim-3, still working, does not count.
    EXPECT_EQ(Text(QStringLiteral("StationYield")), QStringLiteral("Yield 50.0 %"));
    // One done in the time since the first job began.
    const QString perHour = Text(QStringLiteral("StationPerHour"));
    ASSERT_TRUE(perHour.endsWith(QLatin1String(" per hour"))) << qPrintable(perHour);
    const double hours = double(clock->elapsedMs()) / 3600000.0;
    // At about 15200 ms, hours is about 0.0042, so one job done makes some 237 per hour. The
    // tolerance is a tenth of that.
    EXPECT_NEAR(perHour.section(u' ', 0, 0).toDouble(), 1 / hours, 0.1 / hours) << qPrintable(perHour);

    // The last results, newest first.
    QTableWidget* results = Control<QTableWidget>(QStringLiteral("StationResults"));
    // Ended jobs only, so sim-3 has no row; sim-2 ended last and stands in row 0.
    ASSERT_EQ(results->rowCount(), 2);
    EXPECT_EQ(results->item(0, 1)->text(), QStringLiteral("sim-2"));
    EXPECT_EQ(results->item(0, 2)->text(), QStringLiteral("SIM0002"));
    EXPECT_EQ(results->item(0, 3)->text(), QStringLiteral("-7 image rejected"));
    EXPECT_EQ(results->item(1, 3)->text(), QStringLiteral("0 done"));
    EXPECT_EQ(results->item(1, 3)->foreground().color(), green);

    // Readable from a metre away: the result larger than the rest.
    QLabel* result = Control<QLabel>(QStringLiteral("tile-sim-3-result"));
    QLabel* serial = Control<QLabel>(QStringLiteral("tile-sim-3-serial"));
    EXPECT_GE(result->font().pointSize(), 20);
    EXPECT_GT(result->font().pointSize(), serial->font().pointSize());

    // Taken off: the port is empty and says what it did last.
    controller->unplug(1);
    RunFor(100);
    EXPECT_EQ(TileText("sim-1", "result"), QStringLiteral("empty"));
    EXPECT_EQ(TileText("sim-1", "phase"), QStringLiteral("last: done"));
    EXPECT_EQ(TileColour("sim-1"), StationWindow::StateColour(PortState::Empty));
    // Plugged in again: a new job.
    controller->plug(1);
    ASSERT_TRUE(RunUntil([this] { return jobs[QStringLiteral("sim-1")] == 2; }));
    EXPECT_EQ(TileText("sim-1", "result"), QStringLiteral("working"));
    EXPECT_EQ(TileColour("sim-1"), neutral);
}

// An amplifier's serial string is shown as it came, markup and all: no label
// of the window reads its text as rich text.
TEST_F(StationWindowTest, AnAmplifiersStringsAreShownNotReadAsMarkup)
{
    Start("amps=1,1:serial=<b>A&amp;B</b><img src=x>");
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
    RunFor(500);
    EXPECT_EQ(TileText("sim-1", "serial"), QStringLiteral("<b>A&amp;B</b><img src=x>"));
    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    // Without this an empty list would let the loop below pass with nothing checked.
    ASSERT_FALSE(labels.isEmpty());
    // The text compared above proves little by itself, as QLabel::text() returns its source string
    // even when it is drawn as rich text. The format decides how it is shown.
    for (const QLabel* label : labels)
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << qPrintable(label->objectName());
}

// A worker that cannot be started is a failed job of its port: said on its
// tile, counted, and the amplifier left alone until it is plugged in again.
TEST_F(StationWindowTest, AWorkerThatCannotStartFailsItsJobUntilTheNextPlugIn)
{
    refused.insert(QStringLiteral("sim-1"));
    Start("amps=1");
    ASSERT_TRUE(RunUntil([this] { return jobs[QStringLiteral("sim-1")] == 1; }));
    // Nothing is left for the station to wait for: it sleeps.
    EXPECT_FALSE(RunUntil([this] { return jobs[QStringLiteral("sim-1")] > 1; }, 5000, 500));
    EXPECT_EQ(jobs[QStringLiteral("sim-1")], 1) << "left alone while it stays plugged in";
    EXPECT_EQ(TileText("sim-1", "meaning"), QStringLiteral("not started: no such program"));
    EXPECT_EQ(TileColour("sim-1"), StationWindow::StateColour(PortState::Failed));
    EXPECT_EQ(Text(QStringLiteral("StationFailed")), QStringLiteral("Failed 1"));
    EXPECT_FALSE(station->everyJobDone());

    // Cleared before the re-plug, or the second attempt would be refused as well.
    refused.clear();
    controller->unplug(1);
    controller->plug(1);
    ASSERT_TRUE(RunUntil([this] { return jobs[QStringLiteral("sim-1")] == 2; }));
    // The count of 2 above shows only a second attempt; the entry in `workers` shows that it was
    // given a worker.
    EXPECT_EQ(workers.count(QStringLiteral("sim-1")), 1u) << "the re-plug got a worker";
}

TEST_F(StationWindowTest, StopEndsAfterTheRunningJobsAndASecondPressAbortsThemOnceConfirmed)
{
    // The third amplifier arrives at 3000 ms, after Stop is pressed, so just two jobs are running
    // when the station is told to stop.
    Start("amps=3,3:arrive=3000");
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
    QPushButton* stop = Stop();
    ASSERT_NE(stop, nullptr);
    // By keyboard: Alt+S, and Stop comes first in the focus chain.
    EXPECT_EQ(stop->text(), QStringLiteral("&Stop"));
    EXPECT_EQ(stop->nextInFocusChain(), Control<QTableWidget>(QStringLiteral("StationResults")));

    stop->click();
    EXPECT_TRUE(station->stopping());
    EXPECT_EQ(stop->text(), QStringLiteral("&Abort running jobs"));
    // An amplifier plugged in meanwhile is left alone.
    RunFor(4000);
    EXPECT_EQ(workers.size(), 2u);
    EXPECT_EQ(TileText("sim-3", "result"), QStringLiteral("left alone"));
    EXPECT_TRUE(Text(QStringLiteral("StationMessage")).contains(QLatin1String("left alone")));

    // The second press asks; No changes nothing.
    stop->click();
    ASSERT_EQ(dialogs.questions.size(), 1u);
    EXPECT_TRUE(dialogs.questions[0].contains(QLatin1String("Abort the 2 running job(s)")));
    EXPECT_FALSE(station->aborting());
    EXPECT_EQ(workers[QStringLiteral("sim-1")]->terminations, 0);
    // The scripted dialog now answers Yes; with no answer set, the press before it counted as No.
    dialogs.questionAnswers = {true};
    stop->click();
    EXPECT_TRUE(station->aborting());
    EXPECT_EQ(workers[QStringLiteral("sim-1")]->terminations, 1);
    EXPECT_EQ(workers[QStringLiteral("sim-2")]->terminations, 1);

    // One ends with -4; the other does not, and is ended 15 seconds later.
    workers[QStringLiteral("sim-1")]->say("result -4\n");
    workers[QStringLiteral("sim-1")]->exitWith(1);
    // sim-2 has not ended yet, so the station is not over and the window must stay.
    EXPECT_TRUE(window->isVisible());
    // sim-2 never answers its termination, so only the kill can end the station; the extra 500 ms
    // leave room for that end to be handled.
    ASSERT_TRUE(RunUntil([this] { return station->over(); }, Station::kKillAfterMs + 500));
    EXPECT_GE(clock->elapsedMs(), Station::kKillAfterMs);
    EXPECT_EQ(workers[QStringLiteral("sim-2")]->kills, 1);
    EXPECT_FALSE(window->isVisible()) << "the window goes with the station";
    // The tiles can still be read, because the window is hidden and not destroyed until TearDown.
    EXPECT_EQ(TileText("sim-1", "result"), QStringLiteral("failed -4"));
    EXPECT_EQ(TileText("sim-1", "meaning"), QStringLiteral("aborted"));
    EXPECT_EQ(TileText("sim-2", "result"), QStringLiteral("failed"));
    EXPECT_EQ(TileText("sim-2", "meaning"), QStringLiteral("worker ended by signal 9"));
    EXPECT_FALSE(station->everyJobDone());
}

TEST_F(StationWindowTest, ClosingTheWindowIsStop)
{
    Start("amps=1");
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
    // close() acts as the first press of Stop: the station begins stopping and the window stays
    // open until its job has ended.
    window->close();
    EXPECT_TRUE(station->stopping());
    EXPECT_TRUE(window->isVisible()) << "the running job ends first";
    workers[QStringLiteral("sim-1")]->say("phase programming\nresult 0\n");
    workers[QStringLiteral("sim-1")]->exitWith(0);
    // 100 ms is far below the kill delay, so the station must end because its last job did.
    ASSERT_TRUE(RunUntil([this] { return station->over(); }, 100));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(station->everyJobDone());
    // Closing once asks nothing; the question belongs to a second press, which would abort running
    // jobs.
    EXPECT_TRUE(dialogs.questions.empty());
}

} // namespace
} // namespace halvo::test
