// JobRecorder: what a job sees of the history. Its calls only queue: a locked
// database holds up the rows, never the job, and a history that stays broken
// costs one report, not one per job.

#include "history/LocalHistory.h"
#include "history/Recorder.h"
#include "tests/history/LineCases.h"
#include "tests/history/QtPrinters.h"
#include "tests/history/RawDatabase.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace halvo {
namespace {

class JobRecorderTest : public ::testing::Test {
protected:
    JobRecorder Recorder(const QString& file)
    {
        return JobRecorder(file, [this](const QString& e) { reports << e; });
    }
    std::vector<HistoryRow> Rows()
    {
        OpenedLocalHistory opened = LocalHistory::Open(path);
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
    ASSERT_TRUE(recorder.Flush());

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
    ASSERT_TRUE(recorder.Flush());
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].startsWith(QLatin1String("The job history is not kept: "))) << qPrintable(reports[0]);
    EXPECT_TRUE(reports[0].contains(QLatin1String("cannot make the folder"))) << qPrintable(reports[0]);
}

// The calls return while another connection holds the database: the rows wait
// on the recorder's thread (nothing is done while the lock is held) and land,
// in order, once it goes. Each locked spell is said once, and again only after
// a write worked in between.
TEST_F(JobRecorderTest, ALockedDatabaseHoldsUpTheRowsNotTheJob)
{
    JobRecorder recorder = Recorder(path);
    recorder.Start({});
    recorder.Finish(Result(0));
    ASSERT_TRUE(recorder.Flush());
    RawDatabase other(path);

    other.Exec(QStringLiteral("BEGIN EXCLUSIVE"));
    JobStart second;
    second.port = QStringLiteral("sim-2");
    recorder.Start(second);
    recorder.Finish(Result(-3));
    JobStart third;
    third.port = QStringLiteral("sim-3");
    recorder.Start(third);
    EXPECT_FALSE(recorder.Flush(600)) << "the writes were done under another connection's lock";
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].startsWith(QLatin1String("The job history is held up: "))) << qPrintable(reports[0]);
    EXPECT_TRUE(reports[0].contains(QLatin1String("locked"))) << qPrintable(reports[0]);
    other.Exec(QStringLiteral("COMMIT"));
    ASSERT_TRUE(recorder.Flush());

    std::vector<HistoryRow> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].port, QStringLiteral("sim-2"));
    EXPECT_EQ(rows[1].result, -3);
    EXPECT_EQ(rows[0].port, QStringLiteral("sim-3"));
    EXPECT_FALSE(rows[0].Finished());
    EXPECT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));

    // A new spell after writes that worked is news.
    other.Exec(QStringLiteral("BEGIN EXCLUSIVE"));
    recorder.Finish(Result(0));
    EXPECT_FALSE(recorder.Flush(600));
    other.Exec(QStringLiteral("COMMIT"));
    ASSERT_TRUE(recorder.Flush());
    EXPECT_EQ(reports.size(), 2) << qPrintable(reports.join(u'\n'));
    rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].result, 0);
}

// The end of the process waits a bounded time for the writes; what is still
// held up then is said in one line, never dropped in silence.
TEST_F(JobRecorderTest, WritesStillHeldUpAtTheEndAreSaidInOneLine)
{
    JobRecorder recorder = Recorder(path);
    ASSERT_TRUE(recorder.Flush());
    RawDatabase other(path);
    other.Exec(QStringLiteral("BEGIN EXCLUSIVE"));
    for (int job = 0; job < 2; ++job) {
        recorder.Start({});
        recorder.Finish(Result(0));
    }
    recorder.Close(300);
    other.Exec(QStringLiteral("COMMIT"));
    ASSERT_EQ(reports.size(), 2) << qPrintable(reports.join(u'\n'));
    EXPECT_TRUE(reports[0].startsWith(QLatin1String("The job history is held up: "))) << qPrintable(reports[0]);
    EXPECT_TRUE(reports[1].startsWith(QLatin1String("The job history is not kept: the rows of 2 job(s) could not be "
                                                    "written before the program ended")))
        << qPrintable(reports[1]);
    EXPECT_TRUE(Rows().empty());
    recorder.Close();   // once closed, closed
    EXPECT_EQ(reports.size(), 2);
}

// A station's live state goes through the forwarding's thread into the
// history the page reads (here this PC's, no central one is set): the latest
// of each port, the station named as this station when the update leaves it
// unnamed. A history that cannot take it costs one line for all the
// publications, and the jobs' rows are not held up by it.
TEST(LinePublishingTest, TheLatestOfEachPortIsPublishedAndAFailureIsSaidOnce)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    {
        HistorySetup setup = HistorySetup::Local(path);
        setup.station = QStringLiteral("bench-4");
        QStringList reports;
        HistoryForwarder forwarder(setup, [&reports](const QString& e) { reports << e; });
        LineUpdate first = test::Update({test::Port(QStringLiteral("sim-1"), QStringLiteral("working"), 10)}, true);
        first.station.station.clear();
        forwarder.Publish(first);
        LineUpdate later = test::Update({test::Port(QStringLiteral("sim-1"), QStringLiteral("working"), 50),
                                         test::Port(QStringLiteral("sim-2"), QStringLiteral("empty"))});
        later.station.station.clear();
        forwarder.Publish(later);
        ASSERT_TRUE(forwarder.Flush());
        EXPECT_TRUE(reports.isEmpty()) << qPrintable(reports.join(u'\n'));
    }
    OpenedLocalHistory opened = LocalHistory::OpenReadOnly(path);
    ASSERT_TRUE(opened.history) << qPrintable(opened.error);
    const LineState line = test::ReadLineOf(*opened.history);
    ASSERT_EQ(line.stations.size(), 1u);
    EXPECT_EQ(line.stations[0].station.station, QStringLiteral("bench-4"));
    ASSERT_EQ(line.stations[0].ports.size(), 2u);
    EXPECT_EQ(line.stations[0].ports[0].port.percent, 50);

    // A folder that cannot be made: every publication fails, said once.
    QFile plain(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    QStringList reports;
    HistoryForwarder broken(HistorySetup::Local(plain.fileName() + QStringLiteral("/history.sqlite")),
                            [&reports](const QString& e) { reports << e; });
    for (int percent : {10, 20, 30})
        broken.Publish(test::Update({test::Port(QStringLiteral("sim-1"), QStringLiteral("working"), percent)}));
    EXPECT_TRUE(broken.Flush(3000)) << "a publication waiting for its next try holds up nobody";
    ASSERT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
    EXPECT_TRUE(reports[0].startsWith(QLatin1String("The line's live state is not published: "))) << qPrintable(reports[0]);
    EXPECT_TRUE(reports[0].endsWith(QLatin1String("; the jobs go on"))) << qPrintable(reports[0]);
    broken.Close(200);
    EXPECT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
}

// This station's file held by another connection (a worker writing its row)
// holds the publication up for a moment, said to nobody: it lands once the
// lock goes.
TEST(LinePublishingTest, AFileHeldByAWriterHoldsThePublicationUpUnsaid)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    QStringList reports;
    HistoryForwarder forwarder(HistorySetup::Local(path), [&reports](const QString& e) { reports << e; });
    forwarder.Publish(test::Update({}, true));
    ASSERT_TRUE(forwarder.Flush());
    RawDatabase other(path);
    other.Exec(QStringLiteral("BEGIN EXCLUSIVE"));
    forwarder.Publish(test::Update({test::Port(QStringLiteral("sim-1"), QStringLiteral("working"), 20)}));
    EXPECT_TRUE(forwarder.Flush(2000));
    other.Exec(QStringLiteral("COMMIT"));
    bool landed = false;
    for (int waited = 0; waited < 5000 && !landed; waited += 50) {
        QThread::msleep(50);
        landed = RawDatabase(path).Value(QStringLiteral("SELECT count(*) FROM line_ports")) == QLatin1String("1");
    }
    EXPECT_TRUE(landed);
    forwarder.Close();
    EXPECT_TRUE(reports.isEmpty()) << qPrintable(reports.join(u'\n'));
}

} // namespace
} // namespace halvo
