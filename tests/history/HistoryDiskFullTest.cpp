// A job's row on a disk that is full for a moment: the write waits for room,
// as it waits for a lock, instead of being dropped, and the row lands once
// there is room again. Against a small tmpfs of the test's own (the tests run
// as root); on the machine's time.

#include "history/LocalHistory.h"
#include "history/Recorder.h"
#include "tests/history/QtPrinters.h"
#include "tests/history/SmallDisk.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(HistoryDiskFullTest, ARowWaitsForRoomAndLandsOnceThereIsSome)
{
    test::SmallDisk disk("1m");
    ASSERT_TRUE(disk.mounted) << "cannot mount a small tmpfs (the test needs root and mount -t tmpfs): "
                              << qPrintable(disk.why);
    const QString path = disk.Path("history.sqlite");
    QStringList reports;
    JobRecorder recorder(path, [&reports](const QString& line) { reports << line; });
    JobStart start;
    start.port = QStringLiteral("sim-1");
    JobEnd end;
    end.result = -7;
    recorder.Start(start);
    recorder.Finish(end);
    ASSERT_TRUE(recorder.Flush());

    ASSERT_GT(disk.Fill(), 0);
    start.port = QStringLiteral("sim-2");
    end.result = 0;
    recorder.Start(start);
    recorder.Finish(end);
    // Held up, said once, and not given up.
    EXPECT_FALSE(recorder.Flush(500));
    EXPECT_FALSE(recorder.Flush(300));
    ASSERT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
    EXPECT_TRUE(reports[0].startsWith(QLatin1String("The job history is held up: "))) << qPrintable(reports[0]);
    EXPECT_TRUE(reports[0].contains(QLatin1String("full"))) << qPrintable(reports[0]);

    disk.Free();
    ASSERT_TRUE(recorder.Flush(5000));
    recorder.Close();
    EXPECT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
    OpenedLocalHistory opened = LocalHistory::OpenReadOnly(path);
    ASSERT_TRUE(opened.history) << qPrintable(opened.error);
    QString error;
    const std::vector<HistoryRow> rows = opened.history->Read({}, &error).value_or(std::vector<HistoryRow>{});
    ASSERT_EQ(rows.size(), 2u) << qPrintable(error);
    EXPECT_EQ(rows[0].port, QStringLiteral("sim-2"));
    EXPECT_EQ(rows[0].result, 0);
    EXPECT_TRUE(rows[0].Finished());
    EXPECT_EQ(rows[1].result, -7);
}

} // namespace
} // namespace halvo
