// The job history store: schema, rows written at the start and completed at the
// end, reading, and the databases and places it must refuse without harm.

#include "history/HistorySchema.h"
#include "history/HistorySetup.h"
#include "history/LocalHistory.h"
#include "tests/history/QtPrinters.h"
#include "tests/history/RawDatabase.h"
#include "tests/history/ScopedEnv.h"
#include "tests/history/StatsCases.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace halvo {
namespace {

// An unreadable file gives a marker instead of failing the test, so when a before and after copy
// are compared, a file that vanished shows up as different from its old content.
QByteArray FileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// Opening WriteOnly truncates, so the file ends up holding exactly these bytes, and the QFile
// closes and flushes on return. A failed ASSERT leaves only this helper: the failure is recorded,
// but the calling test goes on.
void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

LocalHistoryOptions BusyTimeout(int ms)
{
    LocalHistoryOptions options;
    options.busyTimeoutMs = ms;
    return options;
}

// A null string leaves that filter off and an empty limit means no limit, so Query({}, {}, {})
// would ask for every row. A limit of 0 is different from no limit: it asks for no rows.
HistoryQuery Query(const QString& port, const QString& usbSerial, std::optional<int64_t> limit)
{
    HistoryQuery query;
    query.port = port;
    query.usbSerial = usbSerial;
    query.limit = limit;
    return query;
}

// The date is fixed, so a test needs only the clock time to know the stored text: Utc(10, 1, 30)
// is read back as 2024-03-05T10:01:30Z.
QDateTime Utc(int h, int m, int s)
{
    return QDateTime(QDate(2024, 3, 5), QTime(h, m, s), QTimeZone::utc());
}

class HistoryStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<LocalHistory> Open(const QString& path, LocalHistoryOptions options = {})
    {
        OpenedLocalHistory opened = LocalHistory::Open(path, options);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        EXPECT_TRUE(opened.error.isEmpty());
        return std::move(opened.history);
    }
    std::vector<HistoryRow> Read(LocalHistory& history, const HistoryQuery& query = {})
    {
        QString error;
        std::optional<std::vector<HistoryRow>> rows = history.Read(query, &error);
        EXPECT_TRUE(rows) << qPrintable(error);
        return rows ? *rows : std::vector<HistoryRow>{};
    }
    int64_t Start(LocalHistory& history, const JobStart& start)
    {
        QString error;
        const std::optional<int64_t> id = history.RecordStart(start, &error);
        EXPECT_TRUE(id) << qPrintable(error);
        return id.value_or(-1);
    }

    // Must stay declared before path: members are initialised in order of declaration, and path is
    // built from this folder. The stores are locals of the test body, so they are closed before
    // the fixture removes the folder.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("history.sqlite"));
};

TEST_F(HistoryStoreTest, MissingOrEmptyFileGetsTheSchemaAndKeepsRowsWhenOpenedAgain)
{
    WriteFile(dir.filePath(QStringLiteral("empty.sqlite")), {});
    for (const QString& file : {dir.filePath(QStringLiteral("new/folder/history.sqlite")),
                                dir.filePath(QStringLiteral("empty.sqlite"))}) {
        SCOPED_TRACE(qPrintable(file));
        {
            std::unique_ptr<LocalHistory> history = Open(file);
            ASSERT_TRUE(history);
            Start(*history, {});
        }
        std::unique_ptr<LocalHistory> again = Open(file);
        ASSERT_TRUE(again);
        EXPECT_EQ(Read(*again).size(), 1u);

        RawDatabase raw(file);
        EXPECT_GT(LocalSchemaVersion(), 0);
        EXPECT_EQ(raw.Value(QStringLiteral("PRAGMA user_version")).toInt(), LocalSchemaVersion());
        EXPECT_EQ(raw.Value(QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
        QStringList expected;
        for (const char* c : kHistoryColumns)
            expected << QString::fromLatin1(c);
        // Kept for the statistics and the forwarding, never printed; the
        // image's columns came after them.
        expected.insert(17, QStringLiteral("seconds"));
        expected.insert(18, QStringLiteral("revision"));
        expected.insert(19, QStringLiteral("sent_revision"));
        EXPECT_EQ(raw.Column(QStringLiteral("PRAGMA table_info(jobs)"), 1), expected);
    }
}

TEST_F(HistoryStoreTest, StartWithoutEndReadsAsUnfinishedAfterTheStoreIsClosed)
{
    JobStart start;
    start.mode = JobMode::Batch;
    start.job = JobKind::Upgrade;
    start.port = QStringLiteral("1-1.4");
    start.usbSerial = QStringLiteral("USB0042");
    start.ampSerial = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    start.versionBefore = QStringLiteral("1.003");
    start.filePath = QStringLiteral("/opt/halvo/KOVUpgrade.up");
    start.fileSize = 657000;
    start.fileCrc = 0x0a1b;
    // Two hours ahead of UTC: the row holds the same instant in UTC.
    start.started = QDateTime(QDate(2024, 3, 5), QTime(9, 8, 9), QTimeZone(7200));
    {
        std::unique_ptr<LocalHistory> history = Open(path);
        ASSERT_TRUE(history);
        Start(*history, start);
        Start(*history, {});   // every field left out, the start time too
    }

    std::unique_ptr<LocalHistory> history = Open(path);
    ASSERT_TRUE(history);
    const std::vector<HistoryRow> rows = Read(*history);
    ASSERT_EQ(rows.size(), 2u);
    const HistoryRow& r = rows[1];
    EXPECT_EQ(r.started, QStringLiteral("2024-03-05T07:08:09Z"));
    EXPECT_FALSE(r.Finished());
    EXPECT_TRUE(r.ended.isEmpty());
    EXPECT_FALSE(r.result.has_value());
    EXPECT_EQ(r.mode, QStringLiteral("batch"));
    EXPECT_EQ(r.job, QStringLiteral("upgrade"));
    EXPECT_EQ(r.port, QStringLiteral("1-1.4"));
    EXPECT_EQ(r.usbSerial, QStringLiteral("USB0042"));
    EXPECT_EQ(r.ampSerial, QStringLiteral("00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(r.versionBefore, QStringLiteral("1.003"));
    EXPECT_TRUE(r.versionAfter.isEmpty());
    EXPECT_EQ(r.filePath, QStringLiteral("/opt/halvo/KOVUpgrade.up"));
    EXPECT_EQ(r.fileSize, 657000);
    EXPECT_EQ(r.fileCrc, QStringLiteral("0A1B"));
    EXPECT_EQ(r.programVersion, QStringLiteral(HALVO_PROGRAM_VERSION));

    const HistoryRow& bare = rows[0];
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(bare.started).hasMatch())
        << qPrintable(bare.started);
    const QDateTime started = QDateTime::fromString(bare.started, Qt::ISODate);
    EXPECT_LE(std::abs(started.secsTo(QDateTime::currentDateTimeUtc())), 60);
    EXPECT_EQ(bare.mode, QStringLiteral("window"));
    EXPECT_EQ(bare.job, QStringLiteral("program"));
    EXPECT_TRUE(bare.port.isEmpty() && bare.ampSerial.isEmpty() && bare.fileCrc.isEmpty());
    EXPECT_FALSE(bare.fileSize.has_value());
    EXPECT_FALSE(bare.Finished());
}

TEST_F(HistoryStoreTest, CompletingARowAddsTheEndAndWhatTheJobLearnedAndKeepsTheRest)
{
    std::unique_ptr<LocalHistory> history = Open(path);
    ASSERT_TRUE(history);
    JobStart start;
    start.job = JobKind::Serial;
    start.port = QStringLiteral("sim-1");
    start.versionBefore = QStringLiteral("1.108");
    start.started = Utc(10, 0, 0);
    const int64_t learning = Start(*history, start);
    start.ampSerial = QByteArray(16, '\x5a');
    start.filePath = QStringLiteral("fw.s");
    start.fileSize = 656000;
    start.fileCrc = 0xbeef;
    const int64_t knowing = Start(*history, start);

    JobEnd end;
    end.result = -7;
    end.ampSerial = QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10");
    end.versionAfter = QStringLiteral("1.110");
    end.fileSize = 657000;
    end.fileCrc = 0x00c3;
    end.imageSha256 = QString(64, u'e');
    end.signingKey = QStringLiteral("DA40FE61967F8AB");
    end.signedVersion = QStringLiteral("1.110");
    end.ended = Utc(10, 1, 30);
    QString error;
    ASSERT_TRUE(history->Complete(learning, end, &error)) << qPrintable(error);
    JobEnd bare;
    bare.ended = Utc(10, 2, 0);
    ASSERT_TRUE(history->Complete(knowing, bare, &error)) << qPrintable(error);

    const std::vector<HistoryRow> rows = Read(*history);
    ASSERT_EQ(rows.size(), 2u);
    const HistoryRow& learned = rows[1];
    EXPECT_EQ(learned.id, learning);
    EXPECT_EQ(learned.ended, QStringLiteral("2024-03-05T10:01:30Z"));
    EXPECT_EQ(learned.result, -7);
    EXPECT_EQ(learned.ampSerial, QStringLiteral("0102030405060708090A0B0C0D0E0F10"));
    EXPECT_EQ(learned.versionBefore, QStringLiteral("1.108"));
    EXPECT_EQ(learned.versionAfter, QStringLiteral("1.110"));
    EXPECT_EQ(learned.port, QStringLiteral("sim-1"));
    EXPECT_EQ(learned.fileSize, 657000);
    EXPECT_EQ(learned.fileCrc, QStringLiteral("00C3"));
    EXPECT_EQ(learned.imageSha256, QString(64, u'e'));
    EXPECT_EQ(learned.signingKey, QStringLiteral("DA40FE61967F8AB"));
    EXPECT_EQ(learned.signedVersion, QStringLiteral("1.110"));

    // Nothing learned: the start's values stay, and result 0 is a result.
    const HistoryRow& kept = rows[0];
    EXPECT_EQ(kept.id, knowing);
    EXPECT_TRUE(kept.Finished());
    EXPECT_EQ(kept.result, 0);
    EXPECT_EQ(kept.ampSerial, QStringLiteral("5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"));
    EXPECT_EQ(kept.versionBefore, QStringLiteral("1.108"));
    EXPECT_TRUE(kept.versionAfter.isEmpty());
    EXPECT_EQ(kept.filePath, QStringLiteral("fw.s"));
    EXPECT_EQ(kept.fileSize, 656000);
    EXPECT_EQ(kept.fileCrc, QStringLiteral("BEEF"));
    EXPECT_TRUE(kept.imageSha256.isEmpty());
}

TEST_F(HistoryStoreTest, AWriteThatCannotBeRightIsRefusedAndChangesNothing)
{
    std::unique_ptr<LocalHistory> history = Open(path);
    ASSERT_TRUE(history);
    const int64_t id = Start(*history, {});
    const std::vector<HistoryRow> before = Read(*history);

    struct Case {
        const char* name;
        std::function<bool(QString*)> write;
        const char* reason;
    };
    const Case cases[] = {
        {"unknown row", [&](QString* e) { return history->Complete(id + 100, JobEnd{}, e); }, "no such row"},
        {"short amp serial at start",
         [&](QString* e) {
             JobStart s;
             s.ampSerial = QByteArray(5, '\1');
             return history->RecordStart(s, e).has_value();
         },
         "16 bytes, not 5"},
        {"long amp serial at end",
         [&](QString* e) {
             JobEnd end;
             end.ampSerial = QByteArray(17, '\1');
             return history->Complete(id, end, e);
         },
         "16 bytes, not 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(c.write(&error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("history ") + path)) << qPrintable(error);
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << qPrintable(error);
    }
    const std::vector<HistoryRow> after = Read(*history);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].Finished());
    EXPECT_EQ(after[0].ampSerial, before[0].ampSerial);
}

TEST_F(HistoryStoreTest, ReadsNewestFirstWithLimitAndFilter)
{
    std::unique_ptr<LocalHistory> history = Open(path);
    ASSERT_TRUE(history);
    struct Row {
        QDateTime started;
        const char* port;
        const char* usbSerial;
    };
    // The ids run 1..4; the start times do not follow them, and two are equal.
    const Row rows[] = {
        {Utc(10, 0, 0), "1-1.4", "S1"},
        {Utc(12, 0, 0), "1-1.5", "S2"},
        {Utc(11, 0, 0), "1-1.4", "S2"},
        {Utc(12, 0, 0), "1-1.4", "S1"},
    };
    std::vector<int64_t> ids;
    for (const Row& r : rows) {
        JobStart s;
        s.started = r.started;
        s.port = QString::fromLatin1(r.port);
        s.usbSerial = QString::fromLatin1(r.usbSerial);
        ids.push_back(Start(*history, s));
    }

    struct Case {
        const char* name;
        HistoryQuery query;
        std::vector<size_t> expected;   // indexes into rows
    };
    const Case cases[] = {
        {"all", {}, {3, 1, 2, 0}},
        {"limit", Query({}, {}, 2), {3, 1}},
        {"limit 0", Query({}, {}, 0), {}},
        {"limit above count", Query({}, {}, 10), {3, 1, 2, 0}},
        {"port", Query(QStringLiteral("1-1.4"), {}, {}), {3, 2, 0}},
        {"usb serial", Query({}, QStringLiteral("S2"), {}), {1, 2}},
        {"port and usb serial", Query(QStringLiteral("1-1.4"), QStringLiteral("S2"), {}), {2}},
        {"port and limit", Query(QStringLiteral("1-1.4"), {}, 1), {3}},
        {"no such port", Query(QStringLiteral("1-1"), {}, {}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> got;
        for (const HistoryRow& r : Read(*history, c.query))
            got.push_back(r.id);
        std::vector<int64_t> expected;
        for (size_t i : c.expected)
            expected.push_back(ids[i]);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(HistoryStoreTest, RowsCarryTheirStationAndAUuidOfTheirOwn)
{
    LocalHistoryOptions options;
    options.station = QStringLiteral("line-4");
    std::unique_ptr<LocalHistory> history = Open(path, options);
    ASSERT_TRUE(history);
    JobStart given;
    given.uuid = QUuid(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    Start(*history, given);
    for (int i = 0; i < 3; ++i)
        Start(*history, {});
    QString error;
    EXPECT_FALSE(history->RecordStart(given, &error)) << "a UUID names one job";
    EXPECT_TRUE(error.contains(QLatin1String("UNIQUE"))) << qPrintable(error);

    const std::vector<HistoryRow> rows = Read(*history);
    ASSERT_EQ(rows.size(), 4u);
    QSet<QString> uuids;
    for (const HistoryRow& r : rows) {
        EXPECT_EQ(r.station, QStringLiteral("line-4"));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                        .match(r.uuid)
                        .hasMatch())
            << qPrintable(r.uuid);
        uuids.insert(r.uuid);
    }
    EXPECT_EQ(uuids.size(), 4);
    EXPECT_EQ(rows.back().uuid, QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST_F(HistoryStoreTest, ReadsByStationAndStartTime)
{
    struct Row {
        QDateTime started;
        const char* station;
    };
    const Row rows[] = {
        {Utc(9, 0, 0), "line-1"},
        {Utc(10, 0, 0), "line-2"},
        {Utc(10, 0, 0), "line-1"},
        {QDateTime(QDate(2024, 3, 6), QTime(0, 0, 1), QTimeZone::utc()), "line-1"},
    };
    std::vector<int64_t> ids;
    for (const Row& r : rows) {
        LocalHistoryOptions options;
        options.station = QString::fromLatin1(r.station);
        std::unique_ptr<LocalHistory> writer = Open(path, options);
        ASSERT_TRUE(writer);
        JobStart s;
        s.started = r.started;
        ids.push_back(Start(*writer, s));
    }
    std::unique_ptr<LocalHistory> history = Open(path);
    ASSERT_TRUE(history);
    auto query = [](const char* station, const QDateTime& since, std::optional<int64_t> limit = {}) {
        HistoryQuery q;
        q.station = QString::fromLatin1(station);
        q.since = since;
        q.limit = limit;
        return q;
    };
    struct Case {
        const char* name;
        HistoryQuery query;
        std::vector<size_t> expected;
    };
    const Case cases[] = {
        {"station", query("line-1", {}), {3, 2, 0}},
        {"no such station", query("line-3", {}), {}},
        {"since a time, which is included", query("", Utc(10, 0, 0)), {3, 2, 1}},
        {"since a day", query("", QDateTime(QDate(2024, 3, 6), QTime(0, 0), QTimeZone::utc())), {3}},
        {"since a time given with an offset",
         query("", QDateTime(QDate(2024, 3, 5), QTime(10, 30), QTimeZone(3600))), {3, 2, 1}},
        {"station, since and limit", query("line-1", Utc(9, 30, 0), 1), {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> got;
        for (const HistoryRow& r : Read(*history, c.query))
            got.push_back(r.id);
        std::vector<int64_t> expected;
        for (size_t i : c.expected)
            expected.push_back(ids[i]);
        EXPECT_EQ(got, expected);
    }
}

// Done is result 0, failed any other, unfinished none yet; the yield is done
// of those that ended, the median that of the done jobs' lengths.
TEST_F(HistoryStoreTest, StatisticsCountEachGroupAndTakeTheMedianOfTheDoneJobs)
{
    struct Job {
        int day;            // of March 2024
        const char* port;
        const char* file;
        std::optional<int> result;
        int seconds;
    };
    const Job jobs[] = {
        {5, "sim-1", "/fw/a.s", 0, 10}, {5, "sim-1", "/fw/a.s", 0, 14}, {5, "sim-2", "/fw/a.s", 0, 11},
        {5, "sim-2", "/fw/b.s", -3, 2}, {5, "sim-2", "/fw/b.s", {}, 0}, {6, "sim-1", "/fw/b.s", 0, 20},
        {6, "sim-1", "/fw/b.s", 0, 21}, {6, "sim-2", "/fw/a.s", -7, 30}, {7, "sim-2", "/fw/a.s", {}, 0},
    };
    {
        LocalHistoryOptions options;
        options.station = QStringLiteral("line-1");
        std::unique_ptr<LocalHistory> history = Open(path, options);
        ASSERT_TRUE(history);
        std::vector<test::TestJob> written;
        for (const Job& j : jobs) {
            test::TestJob job;
            // Those that end do so past midnight: the day is the one the job
            // started on.
            job.start.started = QDateTime(QDate(2024, 3, j.day), QTime(23, 59, 50), QTimeZone::utc());
            job.start.port = QString::fromLatin1(j.port);
            job.start.filePath = QString::fromLatin1(j.file);
            job.result = j.result;
            job.seconds = j.seconds;
            written.push_back(job);
        }
        ASSERT_NO_FATAL_FAILURE(test::WriteJobs(*history, written));
    }
    std::unique_ptr<LocalHistory> history = Open(path);
    ASSERT_TRUE(history);
    struct Case {
        StatsGrouping by;
        QDateTime since;
        std::vector<test::ExpectedStats> expected;
    };
    const Case cases[] = {
        {StatsGrouping::All, {}, {{"all", 9, 5, 2, 2, 100.0 * 5 / 7, 14}}},
        {StatsGrouping::Day,
         {},
         {{"2024-03-05", 5, 3, 1, 1, 75, 11}, {"2024-03-06", 3, 2, 1, 0, 100.0 * 2 / 3, 20.5},
          {"2024-03-07", 1, 0, 0, 1, {}, {}}}},
        {StatsGrouping::Port, {}, {{"sim-1", 4, 4, 0, 0, 100, 17}, {"sim-2", 5, 1, 2, 2, 100.0 / 3, 11}}},
        {StatsGrouping::File, {}, {{"/fw/a.s", 5, 3, 1, 1, 75, 11}, {"/fw/b.s", 4, 2, 1, 1, 100.0 * 2 / 3, 20.5}}},
        {StatsGrouping::Station, {}, {{"line-1", 9, 5, 2, 2, 100.0 * 5 / 7, 14}}},
        {StatsGrouping::Day,
         QDateTime(QDate(2024, 3, 6), QTime(0, 0), QTimeZone::utc()),
         {{"2024-03-06", 3, 2, 1, 0, 100.0 * 2 / 3, 20.5}, {"2024-03-07", 1, 0, 0, 1, {}, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(StatsGroupingText(c.by)));
        HistoryQuery query;
        query.since = c.since;
        test::ExpectStats(*history, query, c.by, c.expected);
    }
}

// By amplifier: an amplifier is its serial number, else its USB serial
// string; its first and its last ended job of the group decide the first-pass
// and the last-pass yield; units per hour are the amplifiers done from the
// group's first start to its last end. Unfinished jobs count for none.
TEST_F(HistoryStoreTest, StatisticsByAmplifierTakeEachAmplifiersFirstAndLastAttempt)
{
    struct Job {
        const char* amp;     // amplifier serial number
        const char* usb;     // USB serial string
        int minute;          // start, minutes after 10:00 on 5 March 2024
        std::optional<int> result;
        const char* port;
    };
    const Job jobs[] = {
        {"A0000000000000000000000000000001", "", 0, -3, "sim-1"},  // fails, then done: last pass only
        {"A0000000000000000000000000000001", "", 10, 0, "sim-2"},
        {"A0000000000000000000000000000002", "", 5, 0, "sim-1"},   // done at once
        {"", "USB-3", 20, -7, "sim-1"},                            // fails twice
        {"", "USB-3", 30, -7, "sim-1"},
        {"A0000000000000000000000000000004", "", 40, {}, "sim-2"}, // unfinished: counts for none
    };
    {
        std::unique_ptr<LocalHistory> history = Open(path);
        ASSERT_TRUE(history);
        std::vector<test::TestJob> written;
        for (const Job& j : jobs) {
            test::TestJob job;
            job.start.started = QDateTime(QDate(2024, 3, 5), QTime(10, j.minute), QTimeZone::utc());
            job.start.ampSerial = QByteArray::fromHex(j.amp);
            job.start.usbSerial = QString::fromLatin1(j.usb);
            job.start.port = QString::fromLatin1(j.port);
            job.result = j.result;
            job.seconds = 60;
            written.push_back(job);
        }
        ASSERT_NO_FATAL_FAILURE(test::WriteJobs(*history, written));
    }
    std::unique_ptr<LocalHistory> history = Open(path);
    ASSERT_TRUE(history);
    QString error;
    const auto all = history->Stats({}, StatsGrouping::All, &error);
    ASSERT_TRUE(all) << qPrintable(error);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].amplifiers, 3);
    EXPECT_NEAR((*all)[0].firstPassYieldPercent.value_or(-1), 100.0 / 3, 1e-9);
    EXPECT_NEAR((*all)[0].lastPassYieldPercent.value_or(-1), 200.0 / 3, 1e-9);
    // 2 amplifiers done from 10:00 to 10:31.
    EXPECT_NEAR((*all)[0].unitsPerHour.value_or(-1), 2 * 60.0 / 31, 1e-9);

    // By port the attempts are those on the port: A's second is sim-2's first.
    const auto byPort = history->Stats({}, StatsGrouping::Port, &error);
    ASSERT_TRUE(byPort) << qPrintable(error);
    ASSERT_EQ(byPort->size(), 2u);
    EXPECT_EQ((*byPort)[0].amplifiers, 3);
    EXPECT_NEAR((*byPort)[0].firstPassYieldPercent.value_or(-1), 100.0 / 3, 1e-9);
    EXPECT_NEAR((*byPort)[0].lastPassYieldPercent.value_or(-1), 100.0 / 3, 1e-9);
    EXPECT_EQ((*byPort)[1].amplifiers, 1);
    EXPECT_EQ((*byPort)[1].firstPassYieldPercent, 100.0);

    // Nothing ended: no figures.
    HistoryQuery late;
    late.since = QDateTime(QDate(2024, 3, 5), QTime(10, 35), QTimeZone::utc());
    const auto none = history->Stats(late, StatsGrouping::All, &error);
    ASSERT_TRUE(none) << qPrintable(error);
    ASSERT_EQ(none->size(), 1u);
    EXPECT_EQ((*none)[0].amplifiers, 0);
    EXPECT_FALSE((*none)[0].firstPassYieldPercent);
    EXPECT_FALSE((*none)[0].unitsPerHour);

    // The line page's filters and lookups on the same jobs.
    HistoryQuery window;
    window.since = QDateTime(QDate(2024, 3, 5), QTime(10, 5), QTimeZone::utc());
    window.until = QDateTime(QDate(2024, 3, 5), QTime(10, 30), QTimeZone::utc());
    EXPECT_EQ(Read(*history, window).size(), 3u) << "from 10:05, before 10:30";
    HistoryQuery failedWith;
    failedWith.result = -7;
    EXPECT_EQ(Read(*history, failedWith).size(), 2u);
    HistoryQuery one;
    one.ampSerial = QStringLiteral("A0000000000000000000000000000001");
    const std::vector<HistoryRow> attempts = Read(*history, one);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[1].result, -3);
    HistoryQuery page;
    page.limit = 2;
    page.offset = 2;
    const std::vector<HistoryRow> second = Read(*history, page);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].started, QStringLiteral("2024-03-05T10:20:00Z"));
    EXPECT_EQ(second[1].started, QStringLiteral("2024-03-05T10:10:00Z"));
    const auto failures = history->Failures({}, &error);
    ASSERT_TRUE(failures) << qPrintable(error);
    ASSERT_EQ(failures->size(), 2u);
    EXPECT_EQ((*failures)[0].result, -7);
    EXPECT_EQ((*failures)[0].count, 2);
    EXPECT_EQ((*failures)[1].result, -3);
    EXPECT_EQ((*failures)[1].count, 1);
    const auto serials = history->AmpSerialsStartingWith(QStringLiteral("A000000000000000"), 5, &error);
    ASSERT_TRUE(serials) << qPrintable(error);
    EXPECT_EQ(*serials, (QStringList{QStringLiteral("A0000000000000000000000000000001"),
                                     QStringLiteral("A0000000000000000000000000000002"),
                                     QStringLiteral("A0000000000000000000000000000004")}));
    const auto hours = history->StatsByHour({}, &error);
    ASSERT_TRUE(hours) << qPrintable(error);
    ASSERT_EQ(hours->size(), 1u);
    EXPECT_EQ((*hours)[0].group, QStringLiteral("2024-03-05T10:00:00Z"));
    EXPECT_EQ((*hours)[0].jobs, 6);
    EXPECT_EQ((*hours)[0].amplifiers, 3);
}

// A file of the first schema version, as programs before the central history
// left it: it is brought up to date in place, its rows kept, each now of this
// station, with a UUID of its own and its length, and all of them still to be
// forwarded.
TEST_F(HistoryStoreTest, AFileOfTheFirstVersionIsBroughtUpToDateWithItsRows)
{
    {
        RawDatabase raw(path);
        raw.Exec(QStringLiteral(
            "CREATE TABLE jobs ( id INTEGER PRIMARY KEY AUTOINCREMENT, started TEXT NOT NULL, ended TEXT, mode TEXT NOT"
            " NULL, job TEXT NOT NULL, port TEXT NOT NULL DEFAULT '', usb_serial TEXT NOT NULL DEFAULT '', amp_serial"
            " TEXT NOT NULL DEFAULT '', version_before TEXT NOT NULL DEFAULT '', version_after TEXT NOT NULL DEFAULT '',"
            " file_path TEXT NOT NULL DEFAULT '', file_size INTEGER, file_crc TEXT NOT NULL DEFAULT '', result INTEGER,"
            " program_version TEXT NOT NULL DEFAULT '')"));
        raw.Exec(QStringLiteral("CREATE INDEX jobs_newest ON jobs (started, id)"));
        raw.Exec(QStringLiteral("INSERT INTO jobs (started, ended, mode, job, port, result, program_version) VALUES"
                                " ('2024-03-05T10:00:00Z', '2024-03-05T10:01:30Z', 'batch', 'program', 'sim-1', 0, '2.24'),"
                                " ('2024-03-05T11:00:00Z', NULL, 'gang', 'getversion', 'sim-2', NULL, '2.24')"));
        raw.Exec(QStringLiteral("PRAGMA user_version = 1"));
    }
    LocalHistoryOptions options;
    options.station = QStringLiteral("bench-7");
    std::unique_ptr<LocalHistory> history = Open(path, options);
    ASSERT_TRUE(history);
    const std::vector<HistoryRow> rows = Read(*history);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].port, QStringLiteral("sim-1"));
    EXPECT_EQ(rows[1].seconds, 90);
    EXPECT_EQ(rows[1].result, 0);
    EXPECT_EQ(rows[1].programVersion, QStringLiteral("2.24"));
    EXPECT_FALSE(rows[0].seconds.has_value());
    EXPECT_FALSE(rows[0].Finished());
    for (const HistoryRow& r : rows) {
        EXPECT_EQ(r.station, QStringLiteral("bench-7"));
        EXPECT_EQ(r.uuid.size(), 36) << qPrintable(r.uuid);
    }
    EXPECT_NE(rows[0].uuid, rows[1].uuid);
    QString error;
    EXPECT_EQ(history->CountUnsent(&error), 2) << qPrintable(error);
    RawDatabase raw(path);
    EXPECT_EQ(raw.Value(QStringLiteral("PRAGMA user_version")).toInt(), LocalSchemaVersion());
}

// A step that changes only the central history adds nothing to a station's
// file: step 3 gave the central history its timestamptz times and left
// SQLite at version 2, which a program of that time also took a file of
// version 3 for. Steps 4 (the image's SHA-256 and signature) and 5 (the
// line's live state) change both: such files are brought to the newest
// version with their rows, step 3 adding nothing.
TEST_F(HistoryStoreTest, AFileLeftBeforeAStepForTheCentralHistoryAloneIsBroughtUpToDate)
{
    ASSERT_EQ(LocalSchemaVersion(), HistorySchemaVersion());
    for (const int version : {2, 3}) {
        SCOPED_TRACE(version);
        const QString file = dir.filePath(QStringLiteral("version-%1.sqlite").arg(version));
        {
            std::unique_ptr<LocalHistory> history = Open(file);
            ASSERT_TRUE(history);
            Start(*history, {});
        }
        {
            RawDatabase raw(file);
            for (const char* column : {"image_sha256", "signing_key", "signed_version"})
                raw.Exec(QStringLiteral("ALTER TABLE jobs DROP COLUMN %1").arg(QLatin1String(column)));
            for (const char* drop : {"DROP TABLE line_stations", "DROP TABLE line_ports", "DROP INDEX jobs_amp",
                                     "DROP INDEX jobs_usb"})
                raw.Exec(QLatin1String(drop));
            raw.Exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
        }
        {
            std::unique_ptr<LocalHistory> history = Open(file);
            ASSERT_TRUE(history);
            const int64_t id = Start(*history, {});
            JobEnd end;
            end.imageSha256 = QString(64, u'a');
            end.signingKey = QStringLiteral("DA40FE61967F8AB");
            end.signedVersion = QStringLiteral("1.110");
            QString error;
            ASSERT_TRUE(history->Complete(id, end, &error)) << qPrintable(error);
            const std::vector<HistoryRow> rows = Read(*history);
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0].signingKey, QStringLiteral("DA40FE61967F8AB"));
            EXPECT_TRUE(rows[1].imageSha256.isEmpty());
        }
        EXPECT_EQ(RawDatabase(file).Value(QStringLiteral("PRAGMA user_version")).toInt(), LocalSchemaVersion());
    }
}

// The forwarding's bookkeeping: rows are unsent until marked, and a row
// written again between its read and its mark stays unsent.
TEST_F(HistoryStoreTest, ARowWrittenAgainAfterItWasReadStaysUnsent)
{
    std::unique_ptr<LocalHistory> history = Open(path);
    ASSERT_TRUE(history);
    const int64_t first = Start(*history, {});
    const int64_t second = Start(*history, {});
    Start(*history, {});
    QString error;
    const std::optional<std::vector<HistoryRow>> read = history->ReadUnsent(0, 2, &error);
    ASSERT_TRUE(read) << qPrintable(error);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].id, first);
    EXPECT_EQ((*read)[1].id, second);
    EXPECT_EQ((*read)[0].revision, 1);

    JobEnd end;
    end.result = 0;
    ASSERT_TRUE(history->Complete(second, end, &error)) << qPrintable(error);
    EXPECT_EQ(history->MarkSent(*read, &error), 1) << qPrintable(error);
    EXPECT_EQ(history->CountUnsent(&error), 2);

    const std::optional<std::vector<HistoryRow>> again = history->ReadUnsent(0, 10, &error);
    ASSERT_TRUE(again) << qPrintable(error);
    ASSERT_EQ(again->size(), 2u);
    EXPECT_EQ((*again)[0].id, second);
    EXPECT_EQ((*again)[0].revision, 2);
    EXPECT_TRUE((*again)[0].Finished());
    EXPECT_EQ(history->ReadUnsent(second, 10, &error)->size(), 1u);
    EXPECT_EQ(history->MarkSent(*again, &error), 2);
    EXPECT_EQ(history->CountUnsent(&error), 0);
    ASSERT_TRUE(history->SetVersionAfter(first, QStringLiteral("1.110"), &error)) << qPrintable(error);
    EXPECT_EQ(history->CountUnsent(&error), 1);
}

TEST_F(HistoryStoreTest, TwoHistoriesInOneProcessKeepTheirOwnConnections)
{
    std::unique_ptr<LocalHistory> first = Open(path);
    std::unique_ptr<LocalHistory> second = Open(path);
    ASSERT_TRUE(first && second);
    const int64_t a = Start(*first, {});
    const int64_t b = Start(*second, {});
    QString error;
    EXPECT_TRUE(first->Complete(b, JobEnd{}, &error)) << qPrintable(error);
    first.reset();
    EXPECT_TRUE(second->Complete(a, JobEnd{}, &error)) << qPrintable(error);
    const std::vector<HistoryRow> rows = Read(*second);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].Finished() && rows[1].Finished());
}

TEST_F(HistoryStoreTest, DatabaseOfANewerSchemaOrOfSomethingElseIsRefusedUnchanged)
{
    struct Case {
        const char* name;
        QString setup;
        const char* reason;
    };
    const Case cases[] = {
        {"newer schema",
         QStringLiteral("CREATE TABLE jobs (id INTEGER PRIMARY KEY, extra TEXT);"
                        "PRAGMA user_version = %1").arg(HistorySchemaVersion() + 1),
         "newer"},
        {"no schema version", QStringLiteral("CREATE TABLE parts (id INTEGER)"), "not a job history"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QString::fromLatin1(c.name));
        {
            RawDatabase raw(file);
            for (const QString& sql : c.setup.split(u';'))
                raw.Exec(sql);
        }
        const QByteArray bytes = FileBytes(file);
        const OpenedLocalHistory opened = LocalHistory::Open(file);
        EXPECT_FALSE(opened.history);
        EXPECT_TRUE(opened.error.contains(QLatin1String(c.reason))) << qPrintable(opened.error);
        EXPECT_TRUE(opened.error.contains(file)) << qPrintable(opened.error);
        EXPECT_EQ(FileBytes(file), bytes);
        EXPECT_FALSE(QFile::exists(file + QStringLiteral("-wal")));
    }
}

TEST_F(HistoryStoreTest, PlaceThatIsNoDatabaseGivesAnErrorNotACrash)
{
    const QString garbage = dir.filePath(QStringLiteral("garbage.sqlite"));
    WriteFile(garbage, QByteArray(4096, '\x7f') + "not an SQLite file");
    const QString notAFolder = dir.filePath(QStringLiteral("plain-file"));
    WriteFile(notAFolder, "x");
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));

    struct Case {
        const char* name;
        QString path;
        const char* reason;
    };
    const Case cases[] = {
        {"corrupt file", garbage, "not a database"},
        {"folder in place of the file", folder, "cannot"},
        {"folder under a plain file", notAFolder + QStringLiteral("/sub/history.sqlite"), "cannot make the folder"},
        {"no path at all", QString(), "no place for the history file"},
        // SQLite keeps it in memory, where WAL is not to be had: its rows
        // would be gone with the process, and no worker could share it.
        {"an in-memory database", QStringLiteral(":memory:"), "cannot set up: the journal stays in mode memory, not WAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OpenedLocalHistory opened = LocalHistory::Open(c.path);
        EXPECT_FALSE(opened.history);
        EXPECT_TRUE(opened.error.startsWith(QLatin1String("history"))) << qPrintable(opened.error);
        EXPECT_TRUE(opened.error.contains(QLatin1String(c.reason))) << qPrintable(opened.error);
    }
    EXPECT_EQ(FileBytes(garbage), QByteArray(4096, '\x7f') + "not an SQLite file");
}

TEST_F(HistoryStoreTest, WriterHeldUpBeyondTheBusyTimeoutFailsWhileReadersGoOn)
{
    std::unique_ptr<LocalHistory> history = Open(path, BusyTimeout(100));
    ASSERT_TRUE(history);
    Start(*history, {});
    RawDatabase other(path);
    other.Exec(QStringLiteral("BEGIN EXCLUSIVE"));

    QString error;
    EXPECT_FALSE(history->RecordStart({}, &error));
    EXPECT_TRUE(error.contains(QLatin1String("locked"))) << qPrintable(error);
    EXPECT_FALSE(history->Complete(1, JobEnd{}, &error));
    EXPECT_EQ(Read(*history).size(), 1u);

    other.Exec(QStringLiteral("COMMIT"));
    Start(*history, {});
    EXPECT_EQ(Read(*history).size(), 2u);
}

// A new file becomes WAL under an exclusive lock, so another connection's
// transaction holds the opening up: a reader's is waited for up to the busy
// timeout. A writer's makes SQLite refuse the switch at once, without waiting
// (the switch needs the write lock while it holds the read lock, as two
// workers switching together do), so the opening tries again up to the busy
// timeout. Held up beyond it, the opening fails as busy, which the recorder
// tries again.
TEST_F(HistoryStoreTest, ANewFileIsOpenedOnceAnotherConnectionLetsGoOrRefusedAsBusy)
{
    struct Case {
        const char* name;
        QStringList hold;   // the other connection's statements
    };
    const Case cases[] = {
        {"a reader", {QStringLiteral("BEGIN"), QStringLiteral("SELECT count(*) FROM sqlite_master")}},
        {"a writer", {QStringLiteral("BEGIN IMMEDIATE")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QString::fromLatin1(c.name));
        RawDatabase other(file);
        for (const QString& sql : c.hold)
            other.Exec(sql);

        const OpenedLocalHistory held = LocalHistory::Open(file, BusyTimeout(100));
        EXPECT_FALSE(held.history);
        EXPECT_TRUE(held.busy);
        EXPECT_TRUE(held.error.contains(QLatin1String("cannot set up"))) << qPrintable(held.error);
        EXPECT_TRUE(held.error.contains(QLatin1String("locked"))) << qPrintable(held.error);

        std::atomic<bool> letGo{false};
        bool openedAfterwards = false;
        QString error;
        std::thread opening([&] {
            OpenedLocalHistory opened = LocalHistory::Open(file, BusyTimeout(30000));
            openedAfterwards = opened.history && letGo;
            error = opened.error;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        letGo = true;
        other.Exec(QStringLiteral("COMMIT"));
        opening.join();
        EXPECT_TRUE(openedAfterwards) << qPrintable(error);
        EXPECT_EQ(RawDatabase(file).Value(QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
    }
}

TEST_F(HistoryStoreTest, PathIsTheEnvironmentsChoiceElseTheDataFolderWhichIsMadeOnOpen)
{
    // No configuration file of the machine's or the user's in the way.
    ScopedEnv config("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("no-config")).toLocal8Bit());
    ScopedEnv configDirs("XDG_CONFIG_DIRS", dir.filePath(QStringLiteral("no-config")).toLocal8Bit());
    {
        ScopedEnv chosen("HALVO_HISTORY", "/srv/line-3/jobs.sqlite");
        EXPECT_EQ(HistorySetup::FromEnvironment().localPath, QStringLiteral("/srv/line-3/jobs.sqlite"));
    }
    ScopedEnv empty("HALVO_HISTORY", "");
    ScopedEnv data("XDG_DATA_HOME", dir.path().toLocal8Bit());
    const QString expected = dir.filePath(QStringLiteral("halvo-loader/history.sqlite"));
    EXPECT_EQ(HistorySetup::FromEnvironment().localPath, expected);
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("halvo-loader"))).exists());
    EXPECT_TRUE(Open(expected));
    EXPECT_TRUE(QFile::exists(expected));
}

} // namespace
} // namespace halvo
