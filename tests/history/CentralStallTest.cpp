// A central history behind a bad link (a relay the test controls, in front of
// the run's server), on the machine's time: a link that stops answering and
// keeps the connection open, one that answers each statement a second late,
// one that closes the connection in the middle of a statement. The station's
// recorder gives up within its bound, keeps the rows, says so once, and no
// job waits; once the link is good again the rows go. Each bound is measured
// and printed.

#include "history/CentralHistory.h"
#include "history/LocalHistory.h"
#include "history/Recorder.h"
#include "tests/history/CentralServer.h"
#include "tests/history/QtPrinters.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace halvo {
namespace {

using test::CentralLook;

struct BadLink {
    const char* what;
    std::function<void(TcpRelay&)> fault;
    std::function<void(TcpRelay&)> mend;
    // What the station says first, once; nullptr: nothing, the rows go late.
    const char* said;
    // Two rounds of a job on the bad link: how long the recorder may take to
    // be idle again after each, and takes at least.
    int atMostMs[2];
    int atLeastMs[2];
    // After the two rounds: the lines said, the rows the central history holds.
    int reports;
    int central;
};

TEST(CentralStallTest, ABadLinkIsGivenUpWithinItsBoundAndTheRowsGoOnceItIsGood)
{
    // The margin over each bound: a loaded machine's scheduling, not a slack
    // in the program.
    constexpr int kMargin = 3000;
    const BadLink links[] = {
        // The first round's sync waits out the call's bound (5 s) and is cut
        // off; the second round's connection gets no answer to its start and
        // is given up by libpq's connect_timeout (2 s). The first round's row
        // reached the server, which took it: only its answer was held. The
        // station keeps it unsent, and it replaces itself when sent again.
        {"stops answering",
         [](TcpRelay& r) { r.ReplyAfter(-1); },
         [](TcpRelay& r) {
             r.Cut();
             r.ReplyAfter(0);
             QString error;
             EXPECT_TRUE(r.Restore(&error)) << qPrintable(error);
         },
         "no end within 5000 ms: the connection was cut off", {5000 + kMargin, 2000 + kMargin}, {5000, 2000}, 1, 2},
        // A statement a second: each round's row takes a second to go, well
        // inside the bound, and nothing is said.
        {"a second a statement", [](TcpRelay& r) { r.ReplyAfter(1000); }, [](TcpRelay& r) { r.ReplyAfter(0); },
         nullptr, {1000 + kMargin, 1000 + kMargin}, {1000, 1000}, 0, 3},
        // The connection ends as the rows go: said at once; the next round's
        // sync connects again and sends both.
        {"closes in the middle", [](TcpRelay& r) { r.CutWhenClientSends("INSERT INTO jobs"); }, [](TcpRelay&) {},
         "server closed the connection unexpectedly", {kMargin, kMargin}, {0, 0}, 2, 3},
    };
    for (const BadLink& link : links) {
        SCOPED_TRACE(link.what);
        PostgresServer* server = nullptr;
        test::CentralDatabase database = test::MakeCentralDatabase(&server);
        ASSERT_TRUE(server);
        const std::unique_ptr<TcpRelay> relay = test::RelayTo(*server, &database);
        QString why;
        const std::optional<CentralHistoryUrl> url = CentralHistoryUrl::Parse(database.url, &why);
        ASSERT_TRUE(url) << qPrintable(why);
        const auto centralRows = [&] {
            return CentralLook(*server, database.name).Value(QStringLiteral("SELECT count(*) FROM jobs")).toInt();
        };
        QTemporaryDir dir;
        HistorySetup setup;
        setup.localPath = dir.filePath(QStringLiteral("history.sqlite"));
        setup.central = *url;
        setup.station = QStringLiteral("line-1");
        QStringList reports;
        {
            JobRecorder recorder(setup, [&reports](const QString& line) { reports << line; });
            // A job, and the time until the recorder is idle again (Flush
            // waits 2 s at most a call).
            const auto round = [&] {
                QElapsedTimer took;
                took.start();
                recorder.Start({});
                recorder.Finish({});
                // The job's calls only queue.
                EXPECT_LT(took.elapsed(), 500);
                while (!recorder.Flush() && took.elapsed() < 30000) {
                }
                return took.elapsed();
            };
            round();
            ASSERT_TRUE(reports.isEmpty()) << qPrintable(reports.join(u'\n'));
            ASSERT_EQ(centralRows(), 1);

            link.fault(*relay);
            for (int i = 0; i < 2; ++i) {
                const qint64 tookMs = round();
                std::printf("[ measured ] %s, round %d: the recorder idle again after %lld ms (at most %d)\n",
                            link.what, i + 1, static_cast<long long>(tookMs), link.atMostMs[i]);
                EXPECT_LE(tookMs, link.atMostMs[i]) << "round " << i + 1;
                EXPECT_GE(tookMs, link.atLeastMs[i]) << "round " << i + 1;
            }
            ASSERT_EQ(reports.size(), link.reports) << qPrintable(reports.join(u'\n'));
            if (link.said) {
                EXPECT_TRUE(reports[0].startsWith(QLatin1String("The central job history cannot be reached: ")))
                    << qPrintable(reports[0]);
                EXPECT_TRUE(reports[0].contains(QLatin1String(link.said))) << qPrintable(reports[0]);
            }
            for (const QString& line : reports)
                EXPECT_FALSE(line.contains(database.password));
            EXPECT_EQ(centralRows(), link.central);

            link.mend(*relay);
            round();
        }
        EXPECT_EQ(centralRows(), 4);
        if (link.said) {
            ASSERT_EQ(reports.size(), 2) << qPrintable(reports.join(u'\n'));
            EXPECT_TRUE(reports[1].startsWith(QLatin1String("The central job history has caught up: ")))
                << qPrintable(reports[1]);
        } else {
            EXPECT_TRUE(reports.isEmpty()) << qPrintable(reports.join(u'\n'));
        }
        OpenedLocalHistory kept = LocalHistory::Open(setup.localPath);
        ASSERT_TRUE(kept.history) << qPrintable(kept.error);
        EXPECT_EQ(kept.history->CountUnsent(&why), 0) << qPrintable(why);
    }
}

// A recorder that ends while its sync waits on a link that has stopped
// answering ends within its bound for closing: the call in flight is cut off
// then, not at its own bound. The row stays on the station.
TEST(CentralStallTest, TheEndOfARecorderIsNotHeldByACallInFlight)
{
    PostgresServer* server = nullptr;
    test::CentralDatabase database = test::MakeCentralDatabase(&server);
    ASSERT_TRUE(server);
    const std::unique_ptr<TcpRelay> relay = test::RelayTo(*server, &database);
    QString why;
    const std::optional<CentralHistoryUrl> url = CentralHistoryUrl::Parse(database.url, &why);
    ASSERT_TRUE(url) << qPrintable(why);
    QTemporaryDir dir;
    HistorySetup setup;
    setup.localPath = dir.filePath(QStringLiteral("history.sqlite"));
    setup.central = *url;
    setup.station = QStringLiteral("line-1");
    QStringList reports;
    QElapsedTimer closing;
    {
        JobRecorder recorder(setup, [&reports](const QString& line) { reports << line; });
        recorder.Start({});
        recorder.Finish({});
        ASSERT_TRUE(recorder.Flush());
        relay->ReplyAfter(-1);
        recorder.Start({});
        recorder.Finish({});
        closing.start();
    }
    const qint64 tookMs = closing.elapsed();
    std::printf("[ measured ] a recorder ending with its sync on a silent link: %lld ms (bound %d ms)\n",
                static_cast<long long>(tookMs), kHistoryCloseBoundMs);
    EXPECT_LE(tookMs, kHistoryCloseBoundMs + 1000);
    ASSERT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
    EXPECT_TRUE(reports[0].contains(QLatin1String("the connection was cut off"))) << qPrintable(reports[0]);
    OpenedLocalHistory kept = LocalHistory::Open(setup.localPath);
    ASSERT_TRUE(kept.history) << qPrintable(kept.error);
    EXPECT_EQ(kept.history->CountUnsent(&why), 1) << qPrintable(why);
}

} // namespace
} // namespace halvo
