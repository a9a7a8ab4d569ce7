// JobRecorder: what a job sees of the history. It never stops the job, and a
// history that stays broken costs one report, not one per job.

#include "app/history/History.h"
#include "tests/history/QtPrinters.h"
#include "tests/history/RawDatabase.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halvo {
namespace {

class JobRecorderTest : public ::testing::Test {
protected:
    JobRecorder Recorder(const QString& file, int busyTimeoutMs = 10000)
    {
        return JobRecorder(file, [this](const QString& e) { reports << e; }, HistoryOptions{busyTimeoutMs});
    }
    std::vector<HistoryRow> Rows()
    {
        OpenedHistory opened = History::Open(path);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        QString error;
        return opened.history ? opened.history->Read({}, &error).value_or(std::vector<HistoryRow>{})
                              : std::vector<HistoryRow>{};
    }
    static JobEnd Result(int code)
    {
        JobEnd end;
        end.result = code;
        return end;
    }

    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("history.sqlite"));
    QStringList reports;
};

TEST_F(JobRecorderTest, JobsAreRecordedAndAStartWithoutFinishStaysUnfinished)
{
    JobRecorder recorder = Recorder(path);
    recorder.Finish(Result(-4));   // no job started yet: nothing to complete
    JobStart start;
    start.port = QStringLiteral("sim-1");
    recorder.Start(start);
    recorder.Start(start);         // the first job never reached its end
    recorder.Finish(Result(-3));
    recorder.Finish(Result(-4));   // already finished: the row keeps -3

    const std::vector<HistoryRow> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].result, -3);
    EXPECT_FALSE(rows[1].Finished());
    EXPECT_TRUE(reports.isEmpty()) << qPrintable(reports.join(u'\n'));
}

TEST_F(JobRecorderTest, HistoryThatCannotBeOpenedIsReportedOnceAndJobsGoOn)
{
    QFile plain(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    JobRecorder recorder = Recorder(plain.fileName() + QStringLiteral("/history.sqlite"));
    for (int job = 0; job < 3; ++job) {
        recorder.Start({});
        recorder.Finish(Result(0));
    }
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].contains(QLatin1String("cannot make the folder"))) << qPrintable(reports[0]);
}

TEST_F(JobRecorderTest, FailureIsReportedAgainOnlyAfterAWriteWorkedInBetween)
{
    JobRecorder recorder = Recorder(path, 100);
    recorder.Start({});
    RawDatabase other(path);

    other.Exec(QStringLiteral("BEGIN EXCLUSIVE"));
    recorder.Finish(Result(0));    // fails: reported
    recorder.Start({});            // fails: same trouble, not reported again
    recorder.Finish(Result(0));    // no row to finish
    other.Exec(QStringLiteral("COMMIT"));
    EXPECT_EQ(reports.size(), 1);

    recorder.Start({});            // works: the next failure is news
    other.Exec(QStringLiteral("BEGIN EXCLUSIVE"));
    recorder.Finish(Result(0));
    other.Exec(QStringLiteral("COMMIT"));

    ASSERT_EQ(reports.size(), 2);
    for (const QString& r : reports)
        EXPECT_TRUE(r.contains(QLatin1String("locked"))) << qPrintable(r);
    const std::vector<HistoryRow> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].Finished());
    EXPECT_FALSE(rows[1].Finished());
}

} // namespace
} // namespace halvo
