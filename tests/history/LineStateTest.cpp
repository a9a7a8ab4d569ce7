// The line's live state in a station's own history (SQLite): written as the
// stations publish it, read back by a history opened only to read, and the
// schema step that brings an older file the tables.

#include "history/HistorySchema.h"
#include "history/LocalHistory.h"
#include "tests/history/LineCases.h"
#include "tests/history/RawDatabase.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halvo {
namespace {

class LineStateTest : public ::testing::Test {
protected:
    std::unique_ptr<LocalHistory> OpenWriting()
    {
        OpenedLocalHistory opened = LocalHistory::Open(path);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        return std::move(opened.history);
    }
    std::unique_ptr<LocalHistory> OpenReading()
    {
        OpenedLocalHistory opened = LocalHistory::OpenReadOnly(path);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        return std::move(opened.history);
    }

    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("history.sqlite"));
};

TEST_F(LineStateTest, WhatAStationPublishesIsReadBackAsItCame)
{
    std::unique_ptr<LocalHistory> writer = OpenWriting();
    ASSERT_TRUE(writer);
    std::unique_ptr<LocalHistory> reader = OpenReading();
    ASSERT_TRUE(reader);
    test::ExpectLineRoundTrip(
        [&](const LineUpdate& update) {
            QString error;
            const bool ok = writer->PublishLine(update, &error);
            EXPECT_TRUE(ok) << qPrintable(error);
            return ok;
        },
        *reader);
    // A station not heard from within the hours asked for is not on the line.
    RawDatabase(path).Exec(QStringLiteral("UPDATE line_stations SET heartbeat = '2024-03-05T10:00:00Z'"));
    QString error;
    const std::optional<LineState> line = reader->ReadLine(24, &error);
    ASSERT_TRUE(line) << qPrintable(error);
    EXPECT_TRUE(line->stations.empty());
}

// Opened to read, the history makes nothing and writes nothing: a file that
// is not there stays not there, and a write through it is refused.
TEST_F(LineStateTest, AHistoryOpenedToReadMakesAndWritesNothing)
{
    OpenedLocalHistory missing = LocalHistory::OpenReadOnly(path);
    EXPECT_FALSE(missing.history);
    EXPECT_TRUE(missing.error.contains(QLatin1String("no such file"))) << qPrintable(missing.error);
    EXPECT_FALSE(QFile::exists(path));

    OpenWriting().reset();
    std::unique_ptr<LocalHistory> reader = OpenReading();
    ASSERT_TRUE(reader);
    QString error;
    EXPECT_FALSE(reader->PublishLine(test::Update({}, true), &error));
    EXPECT_TRUE(error.contains(QLatin1String("cannot publish"))) << qPrintable(error);
    EXPECT_TRUE(error.contains(QLatin1String("readonly"), Qt::CaseInsensitive)) << qPrintable(error);
    EXPECT_EQ(RawDatabase(path).Value(QStringLiteral("SELECT count(*) FROM line_stations")), QStringLiteral("0"));
}

// A file of the version before the line's tables: read as it is, nothing was
// published; opened to write, it gets them.
TEST_F(LineStateTest, AnOlderFileGetsTheLinesTablesWhenOpenedToWrite)
{
    OpenWriting().reset();
    {
        RawDatabase raw(path);
        raw.Exec(QStringLiteral("DROP TABLE line_stations"));
        raw.Exec(QStringLiteral("DROP TABLE line_ports"));
        raw.Exec(QStringLiteral("DROP INDEX jobs_amp"));
        raw.Exec(QStringLiteral("DROP INDEX jobs_usb"));
        raw.Exec(QStringLiteral("PRAGMA user_version = %1").arg(kLineStateSchemaVersion - 1));
    }
    {
        std::unique_ptr<LocalHistory> reader = OpenReading();
        ASSERT_TRUE(reader);
        EXPECT_FALSE(test::ReadLineOf(*reader).published);
    }
    EXPECT_EQ(RawDatabase(path).Value(QStringLiteral("PRAGMA user_version")).toInt(), kLineStateSchemaVersion - 1);
    std::unique_ptr<LocalHistory> writer = OpenWriting();
    ASSERT_TRUE(writer);
    EXPECT_EQ(RawDatabase(path).Value(QStringLiteral("PRAGMA user_version")).toInt(), LocalSchemaVersion());
    QString error;
    ASSERT_TRUE(writer->PublishLine(test::Update({test::Port(QStringLiteral("sim-1"), QStringLiteral("done"))}, true),
                                    &error))
        << qPrintable(error);
    const LineState line = test::ReadLineOf(*writer);
    ASSERT_EQ(line.stations.size(), 1u);
    EXPECT_EQ(line.stations[0].ports.size(), 1u);
}

} // namespace
} // namespace halvo
