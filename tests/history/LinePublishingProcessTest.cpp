// The station's heartbeat on the machine's time: while its shift goes on the
// forwarding writes the station's row again every 2 s with nothing new to
// say, so that a reader tells a station that went silent from one that is
// quiet; once the shift has ended it writes no more.

#include "history/LocalHistory.h"
#include "history/Recorder.h"
#include "tests/history/LineCases.h"
#include "tests/history/RawDatabase.h"

#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(LinePublishingProcessTest, TheStationsRowIsWrittenAgainUntilItsShiftEnds)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    QStringList reports;
    HistoryForwarder forwarder(HistorySetup::Local(path), [&reports](const QString& e) { reports << e; });
    forwarder.Publish(test::Update({test::Port(QStringLiteral("sim-1"), QStringLiteral("working"), 5)}, true));
    ASSERT_TRUE(forwarder.Flush());
    const auto heartbeat = [&] {
        return RawDatabase(path).Value(QStringLiteral("SELECT heartbeat FROM line_stations"));
    };
    const QString first = heartbeat();
    ASSERT_FALSE(first.isEmpty());
    // The heartbeat is kept to the second: a later one is a later text.
    bool beat = false;
    for (int waited = 0; waited < 8000 && !beat; waited += 100) {
        QThread::msleep(100);
        beat = heartbeat() > first;
    }
    EXPECT_TRUE(beat) << "no heartbeat within 8 s";
    EXPECT_EQ(RawDatabase(path).Value(QStringLiteral("SELECT percent FROM line_ports")), QStringLiteral("5"))
        << "a heartbeat changes no port";

    forwarder.Publish(test::Update({}, false, true));
    ASSERT_TRUE(forwarder.Flush());
    const QString last = heartbeat();
    QThread::msleep(3500);
    EXPECT_EQ(heartbeat(), last) << "a station whose shift ended has no heartbeat";
    forwarder.Close();
    EXPECT_TRUE(reports.isEmpty()) << qPrintable(reports.join(u'\n'));
}

} // namespace
} // namespace halvo
