// Every job the window runs becomes a row of the history: what it was, on which
// amplifier, with which file, and how it ended; a programmed amplifier's new
// version once it is back. And a gang worker's wait for that return.

#include "core/JobHistory.h"
#include "core/ResultFiles.h"
#include "history/LocalHistory.h"
#include "tests/app/AppFixture.h"
#include "tools/SampleFirmware.h"

#include <QCoreApplication>

namespace halvo::test {
namespace {

constexpr int kRunMs = 40000;

class JobHistoryTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        EnsureUpgradeFile();
    }
    void TearDown() override
    {
        // The window tells the history of its end: it goes first.
        if (form) {
            form->close();
            RunFor(10);
        }
        form.reset();
        AppTest::TearDown();
    }
    void Listen(JobMode mode)
    {
        recorder = std::make_unique<JobRecorder>(path(), [this](const QString& why) { failures << why; });
        history = std::make_unique<JobHistory>(mode, *recorder);
        events = history.get();
    }
    QString path() const { return dir.filePath(QStringLiteral("history.sqlite")); }
    // Oldest first.
    std::vector<HistoryRow> Rows()
    {
        // The recorder writes on a thread of its own.
        if (recorder) {
            EXPECT_TRUE(recorder->Flush());
        }
        OpenedLocalHistory opened = LocalHistory::Open(path());
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        if (!opened.history)
            return {};
        QString error;
        auto rows = opened.history->Read({}, &error);
        EXPECT_TRUE(rows) << qPrintable(error);
        std::vector<HistoryRow> out = rows.value_or(std::vector<HistoryRow>{});
        std::reverse(out.begin(), out.end());
        return out;
    }
    void ClickLoad(const QString& file)
    {
        dialogs.fileAnswers.push_back(file);
        BtnLoad()->click();
    }

    std::unique_ptr<JobRecorder> recorder;
    std::unique_ptr<JobHistory> history;
    QStringList failures;
};

TEST_F(JobHistoryTest, EveryKindOfJobInTheWindowIsOneRowWithWhatItLearned)
{
    Listen(JobMode::Window);
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("micro=1.003,amp-serial=blank");
    ASSERT_TRUE(WaitForArrival());
    // The boot-loader upgrade first, then the operator's file, each after the
    // amplifier's return.
    ClickLoad(file);
    ASSERT_TRUE(RunUntil([this] { return BtnLoad()->isEnabled(); }, 2 * kRunMs));
    ASSERT_TRUE(RunUntil([this] { return Amp().counters().restarts == 2 && WaitForArrival(); }, 8000));
    // The serial-number service on the start message.
    QCoreApplication::postEvent(core.get(), new StartJobEvent(0, 1));
    RunFor(100);
    ASSERT_TRUE(RunUntil([this] { return !core->jobs().serialServiceRunning(); }, 10000));

    const std::vector<HistoryRow> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    const HistoryRow& upgrade = rows[0];
    EXPECT_EQ(upgrade.mode, QStringLiteral("window"));
    EXPECT_EQ(upgrade.job, QStringLiteral("upgrade"));
    EXPECT_TRUE(upgrade.filePath.endsWith(QStringLiteral("KOVUpgrade.up"))) << qPrintable(upgrade.filePath);
    EXPECT_EQ(upgrade.versionBefore, QStringLiteral("1.003"));
    EXPECT_EQ(upgrade.versionAfter, QStringLiteral("1.004"));
    EXPECT_EQ(upgrade.result, 0);

    const HistoryRow& program = rows[1];
    EXPECT_EQ(program.job, QStringLiteral("program"));
    EXPECT_EQ(program.filePath, file);
    EXPECT_EQ(program.port, QStringLiteral("sim-1"));
    EXPECT_EQ(program.fileSize, QFileInfo(file).size());
    EXPECT_EQ(program.fileCrc.size(), 4);
    EXPECT_EQ(program.versionBefore, QStringLiteral("1.004"));
    EXPECT_EQ(program.versionAfter, QStringLiteral("1.110"));
    EXPECT_EQ(program.result, 0);
    // The blank amplifier got its serial number on the way: the row keeps it.
    EXPECT_EQ(program.ampSerial.size(), 32);
    EXPECT_NE(program.ampSerial, QStringLiteral("FFFFFFFF").rightJustified(32, u'0'));

    EXPECT_EQ(rows[2].job, QStringLiteral("serial"));
    EXPECT_TRUE(rows[2].Finished());
    EXPECT_EQ(rows[2].result, 0);
    for (const HistoryRow& r : rows)
        EXPECT_TRUE(r.Finished()) << qPrintable(r.job);
    EXPECT_TRUE(failures.isEmpty()) << qPrintable(failures.join(u'\n'));
}

// A run cut off by an error before it had a result (a file with a field that
// is no number, in the window) leaves its row unfinished: the next job does
// not close it with a result of its own.
TEST_F(JobHistoryTest, ARunCutOffByAnErrorStaysUnfinished)
{
    Listen(JobMode::Window);
    std::string text = MakeSRecordFile({});
    text[text.find("\r\nS3", 5000) + 20] = 'G';   // a data digit that is not hexadecimal
    const QString bad = dir.filePath(QStringLiteral("bad.s"));
    {
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qsizetype(text.size()));
    }
    const QString good = WriteFirmware(QStringLiteral("fw.s"));
    Start("1");
    ASSERT_TRUE(WaitForArrival());
    ClickLoad(bad);
    ASSERT_TRUE(RunUntil([this] { return !dialogs.messages.empty(); }, kRunMs));
    // The Load button stays off after such an error; a start message runs the
    // next job.
    dialogs.fileAnswers.push_back(good);
    QCoreApplication::postEvent(core.get(), new StartJobEvent(0, 0));
    ASSERT_TRUE(RunUntil([this] { return Amp().counters().restarts == 1 && WaitForArrival(); }, 2 * kRunMs));

    const std::vector<HistoryRow> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].filePath, bad);
    EXPECT_FALSE(rows[0].Finished());
    EXPECT_FALSE(rows[0].result.has_value());
    EXPECT_EQ(rows[1].filePath, good);
    EXPECT_EQ(rows[1].result, 0);
}

TEST_F(JobHistoryTest, BatchJobsAreRowsAndAFileRefusedBeforeAnyJobIsNone)
{
    Listen(JobMode::Batch);
    Start("1", {QStringLiteral("getversion")});
    ASSERT_TRUE(RunUntilClosed(5000));
    StartAgain({QStringLiteral("nowhere.s")});
    ASSERT_TRUE(RunUntilClosed(5000));

    const std::vector<HistoryRow> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].job, QStringLiteral("getversion"));
    EXPECT_EQ(rows[0].mode, QStringLiteral("batch"));
    EXPECT_EQ(rows[0].versionBefore, QStringLiteral("1.108"));
    EXPECT_EQ(rows[0].result, 0);
    EXPECT_EQ(rows[1].job, QStringLiteral("program"));
    EXPECT_TRUE(rows[1].filePath.endsWith(QStringLiteral("nowhere.s")));
    EXPECT_EQ(rows[1].result, ResultBadFile);
}

// A gang worker ends its run only once its amplifier is back and has told its
// new version, or once it has waited long enough; Abort ends the wait and
// leaves the result as it was.
TEST_F(JobHistoryTest, AGangWorkerWaitsForTheReturnAndNeverLetsItChangeTheResult)
{
    struct Case {
        const char* what;
        const char* knobs;
        bool abort;
        const char* versionAfter;
        const char* logLine;
    };
    const Case cases[] = {
        {"back after its restart", "1", false, "1.110", nullptr},
        {"never back", "restart-delay=600000", false, "",
         "The amplifier did not come back after its restart: its new versions are not known"},
        {"Abort during the wait", "restart-delay=600000", true, "", "Aborted the wait for the amplifier's return"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path());
        Listen(JobMode::Gang);
        const QString file = WriteFirmware(QStringLiteral("fw.s"));
        Start(c.knobs, {file});
        core->setWaitForReturn(true);
        ASSERT_TRUE(RunUntil([this] { return Amp().counters().restarts == 1; }, kRunMs));
        if (c.abort) {
            RunFor(2000);
            btnAbort()->click();
        }
        ASSERT_TRUE(RunUntilClosed(60000));
        EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
        EXPECT_EQ(core->exitStatus(), 0);
        const std::vector<HistoryRow> rows = Rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].mode, QStringLiteral("gang"));
        EXPECT_EQ(rows[0].result, 0);
        EXPECT_EQ(rows[0].versionAfter, QString::fromLatin1(c.versionAfter));
        if (c.logLine) {
            EXPECT_EQ(LogCount(c.logLine), 1);
        }
        form.reset();
    }
}

} // namespace
} // namespace halvo::test
