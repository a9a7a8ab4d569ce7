// The central history on a server that takes the connection and never
// answers, on the machine's time (libpq's connect_timeout, 2 s a try): a
// process-tier test, as it waits seconds on real time.

#include "history/CentralHistory.h"
#include "history/LocalHistory.h"
#include "history/Recorder.h"
#include "tests/history/QtPrinters.h"
#include "tools/HistoryRelay.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace halvo {
namespace {

// A server that takes the connection and never answers: the connection is
// given up (libpq's connect_timeout), the job's calls never wait for it, and
// the station keeps the row and says why once.
TEST(CentralHistoryTimeoutTest, AServerThatNeverAnswersIsGivenUpAndNoJobWaitsForIt)
{
    // Listening, never accepting: the kernel completes the handshake, and
    // nothing ever answers the client's first message.
    int port = 0;
    QString why;
    const int listener = ListenOnLoopback(0, &port, &why);
    ASSERT_GE(listener, 0) << qPrintable(why);
    const std::optional<CentralHistoryUrl> url =
        CentralHistoryUrl::Parse(QStringLiteral("postgresql://line:pw@127.0.0.1:%1/halvo").arg(port), &why);
    ASSERT_TRUE(url) << qPrintable(why);

    const OpenedCentralHistory opened = CentralHistory::Open(*url);
    EXPECT_FALSE(opened.history);
    EXPECT_TRUE(opened.error.contains(QLatin1String("timeout expired"))) << qPrintable(opened.error);

    QTemporaryDir dir;
    HistorySetup setup;
    setup.localPath = dir.filePath(QStringLiteral("history.sqlite"));
    setup.central = *url;
    setup.station = QStringLiteral("line-1");
    QStringList reports;
    {
        JobRecorder recorder(setup, [&reports](const QString& line) { reports << line; });
        // The jobs' calls only queue: both jobs are through long before one
        // try to connect gives up (2 s), which a call that waited for the
        // central history would sit through.
        QElapsedTimer jobs;
        jobs.start();
        for (int job = 0; job < 2; ++job) {
            recorder.Start({});
            recorder.Finish({});
        }
        EXPECT_LT(jobs.elapsed(), 1000);
        EXPECT_TRUE(recorder.Flush());
    }
    close(listener);
    ASSERT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
    EXPECT_TRUE(reports[0].startsWith(QLatin1String("The central job history cannot be reached: "))) << qPrintable(reports[0]);
    EXPECT_TRUE(reports[0].contains(QLatin1String("timeout expired"))) << qPrintable(reports[0]);
    OpenedLocalHistory local = LocalHistory::Open(setup.localPath);
    ASSERT_TRUE(local.history) << qPrintable(local.error);
    EXPECT_EQ(local.history->CountUnsent(&why), 2);
}

} // namespace
} // namespace halvo
