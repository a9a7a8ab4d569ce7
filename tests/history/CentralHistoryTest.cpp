// The central history on a real PostgreSQL server: the same schema as a
// station's, rows taken one per UUID, the forwarding of a station's rows, the
// same answers from both engines, and a recorder whose central history goes
// away and comes back.

#include "history/CentralHistory.h"
#include "history/HistorySchema.h"
#include "history/HistorySync.h"
#include "history/LocalHistory.h"
#include "history/Recorder.h"
#include "tests/history/CentralServer.h"
#include "tests/history/LineCases.h"
#include "tests/history/QtPrinters.h"
#include "tests/history/RawDatabase.h"
#include "tests/history/StatsCases.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDriver>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace halvo {
namespace {

using test::CentralDatabase;
using test::CentralLook;

class CentralHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        database = test::MakeCentralDatabase(&server);
        ASSERT_TRUE(server);
        // A server far from UTC: what the central history holds and shows is
        // UTC whatever the session's time zone.
        CentralLook(*server, database.name)
            .Exec(QStringLiteral("ALTER DATABASE %1 SET timezone TO 'Pacific/Kiritimati'").arg(database.name));
        ParseUrl();
    }
    void ParseUrl()
    {
        QString why;
        const std::optional<CentralHistoryUrl> parsed = CentralHistoryUrl::Parse(database.url, &why);
        ASSERT_TRUE(parsed) << qPrintable(why);
        url = *parsed;
    }
    // The central history reached through a relay the test can cut.
    std::unique_ptr<TcpRelay> ThroughRelay()
    {
        std::unique_ptr<TcpRelay> relay = test::RelayTo(*server, &database);
        ParseUrl();
        return relay;
    }

    std::unique_ptr<CentralHistory> OpenCentral()
    {
        OpenedCentralHistory opened = CentralHistory::Open(url);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        return std::move(opened.history);
    }
    std::unique_ptr<LocalHistory> OpenLocal(const QString& station = QStringLiteral("line-1"))
    {
        LocalHistoryOptions options;
        options.station = station;
        OpenedLocalHistory opened = LocalHistory::Open(localPath, options);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        return std::move(opened.history);
    }
    static std::vector<HistoryRow> Rows(HistoryReader& history, const HistoryQuery& query = {})
    {
        QString error;
        std::optional<std::vector<HistoryRow>> rows = history.Read(query, &error);
        EXPECT_TRUE(rows) << qPrintable(error);
        return rows.value_or(std::vector<HistoryRow>{});
    }
    static int64_t Start(LocalHistory& history, const JobStart& start)
    {
        QString error;
        const std::optional<int64_t> id = history.RecordStart(start, &error);
        EXPECT_TRUE(id) << qPrintable(error);
        return id.value_or(-1);
    }
    static void Complete(LocalHistory& history, int64_t id, int result)
    {
        JobEnd end;
        end.result = result;
        // Which image the job programmed, signed on every other row.
        end.imageSha256 = QString(64, QChar(u'a' + int(id % 6)));
        if (id % 2 == 0) {
            end.signingKey = QStringLiteral("DA40FE61967F8AB");
            end.signedVersion = QStringLiteral("1.110");
        }
        QString error;
        EXPECT_TRUE(history.Complete(id, end, &error)) << qPrintable(error);
    }
    // Every stored field but the id, which each history numbers itself.
    static void ExpectSameRows(const std::vector<HistoryRow>& a, const std::vector<HistoryRow>& b)
    {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE(qPrintable(a[i].uuid));
            EXPECT_EQ(a[i].uuid, b[i].uuid);
            EXPECT_EQ(a[i].started, b[i].started);
            EXPECT_EQ(a[i].ended, b[i].ended);
            EXPECT_EQ(a[i].mode, b[i].mode);
            EXPECT_EQ(a[i].job, b[i].job);
            EXPECT_EQ(a[i].port, b[i].port);
            EXPECT_EQ(a[i].usbSerial, b[i].usbSerial);
            EXPECT_EQ(a[i].ampSerial, b[i].ampSerial);
            EXPECT_EQ(a[i].versionBefore, b[i].versionBefore);
            EXPECT_EQ(a[i].versionAfter, b[i].versionAfter);
            EXPECT_EQ(a[i].filePath, b[i].filePath);
            EXPECT_EQ(a[i].fileSize, b[i].fileSize);
            EXPECT_EQ(a[i].fileCrc, b[i].fileCrc);
            EXPECT_EQ(a[i].result, b[i].result);
            EXPECT_EQ(a[i].programVersion, b[i].programVersion);
            EXPECT_EQ(a[i].station, b[i].station);
            EXPECT_EQ(a[i].imageSha256, b[i].imageSha256);
            EXPECT_EQ(a[i].signingKey, b[i].signingKey);
            EXPECT_EQ(a[i].signedVersion, b[i].signedVersion);
            EXPECT_EQ(a[i].seconds, b[i].seconds);
            EXPECT_EQ(a[i].revision, b[i].revision);
        }
    }

    // The local history with the jobs of two stations over several days, the
    // rows ExpectSameAnswers asks for.
    void FillLocal()
    {
        RawDatabase raw(localPath);
        QString why;
        GeneratedJobs jobs;
        jobs.count = 2000;
        jobs.spacingSeconds = 97;
        jobs.station = QStringLiteral("line-1");
        ASSERT_TRUE(WriteGeneratedJobs(raw.ConnectionName(), false, jobs, &why)) << qPrintable(why);
        jobs.count = 700;
        jobs.firstStart += 3600;
        jobs.station = QStringLiteral("line-2");
        ASSERT_TRUE(WriteGeneratedJobs(raw.ConnectionName(), false, jobs, &why)) << qPrintable(why);
    }
    // What --history and --history --stats print from `central` is what they
    // print from `local`, for queries of every kind.
    static void ExpectSameAnswers(HistoryReader& central, HistoryReader& local)
    {
        auto query = [](const char* station, const char* port, const char* usbSerial, const QDateTime& since,
                        std::optional<int64_t> limit) {
            HistoryQuery q;
            q.station = QString::fromLatin1(station);
            q.port = QString::fromLatin1(port);
            q.usbSerial = QString::fromLatin1(usbSerial);
            q.since = since;
            q.limit = limit;
            return q;
        };
        const QDateTime since(QDate(2024, 1, 2), QTime(12, 0), QTimeZone::utc());
        const std::pair<const char*, HistoryQuery> queries[] = {
            {"all", query("", "", "", {}, {})},
            {"limit", query("", "", "", {}, 50)},
            {"station", query("line-2", "", "", {}, {})},
            {"port and since", query("", "sim-3", "", since, {})},
            {"usb serial, station, limit", query("line-1", "", "SIM0002", {}, 7)},
        };
        for (const auto& [name, q] : queries) {
            SCOPED_TRACE(name);
            ExpectSameRows(Rows(central, q), Rows(local, q));
            for (StatsGrouping by : {StatsGrouping::All, StatsGrouping::Day, StatsGrouping::File, StatsGrouping::Station,
                                     StatsGrouping::Port}) {
                SCOPED_TRACE(qPrintable(StatsGroupingText(by)));
                QString error;
                const auto a = central.Stats(q, by, &error);
                ASSERT_TRUE(a) << qPrintable(error);
                const auto b = local.Stats(q, by, &error);
                ASSERT_TRUE(b) << qPrintable(error);
                ASSERT_EQ(a->size(), b->size());
                EXPECT_FALSE(a->empty());
                for (size_t i = 0; i < a->size(); ++i) {
                    EXPECT_EQ((*a)[i].group, (*b)[i].group);
                    EXPECT_EQ((*a)[i].jobs, (*b)[i].jobs);
                    EXPECT_EQ((*a)[i].done, (*b)[i].done);
                    EXPECT_EQ((*a)[i].failed, (*b)[i].failed);
                    EXPECT_EQ((*a)[i].unfinished, (*b)[i].unfinished);
                    EXPECT_EQ((*a)[i].yieldPercent, (*b)[i].yieldPercent);
                    EXPECT_EQ((*a)[i].medianSeconds, (*b)[i].medianSeconds);
                    EXPECT_EQ((*a)[i].amplifiers, (*b)[i].amplifiers);
                    EXPECT_EQ((*a)[i].firstPassYieldPercent, (*b)[i].firstPassYieldPercent);
                    EXPECT_EQ((*a)[i].lastPassYieldPercent, (*b)[i].lastPassYieldPercent);
                    EXPECT_EQ((*a)[i].unitsPerHour, (*b)[i].unitsPerHour);
                }
            }
        }
    }

    // `count` jobs of the local history, ended, as it would send them.
    std::vector<HistoryRow> StationRows(int count)
    {
        std::unique_ptr<LocalHistory> local = OpenLocal();
        if (!local)
            return {};
        for (int i = 0; i < count; ++i) {
            JobStart start;
            start.port = QStringLiteral("sim-%1").arg(i % 4 + 1);
            start.started = QDateTime(QDate(2024, 3, 5), QTime(10, i, 0), QTimeZone::utc());
            Complete(*local, Start(*local, start), -(i % 3));
        }
        return Rows(*local);
    }
    // `jobs` jobs of a station whose history is `file` and forwards to the
    // central history, each written and forwarded before the next; what the
    // recorder said in *reports.
    void RecordJobs(const QString& file, int jobs, QStringList* reports)
    {
        HistorySetup setup;
        setup.localPath = file;
        setup.central = url;
        setup.station = QStringLiteral("line-3");
        JobRecorder recorder(setup, [reports](const QString& line) { *reports << line; });
        for (int job = 0; job < jobs; ++job) {
            recorder.Start({});
            recorder.Finish({});
            ASSERT_TRUE(recorder.Flush());
        }
    }
    // A central history as a program of version 2 left it, times as texts,
    // holding `rows` as their station sent them.
    void MakeCentralOfVersion2(const std::vector<HistoryRow>& rows)
    {
        CentralLook look(*server, database.name);
        // Made by the role the stations log in as, as a station would have.
        look.Exec(QStringLiteral("SET ROLE ") + database.role);
        for (const char* sql : {
                 "CREATE TABLE history_schema (version INTEGER NOT NULL)",
                 "INSERT INTO history_schema (version) VALUES (2)",
                 "CREATE TABLE jobs (id BIGSERIAL PRIMARY KEY, started TEXT NOT NULL, ended TEXT, mode TEXT NOT NULL,"
                 " job TEXT NOT NULL, port TEXT NOT NULL DEFAULT '', usb_serial TEXT NOT NULL DEFAULT '',"
                 " amp_serial TEXT NOT NULL DEFAULT '', version_before TEXT NOT NULL DEFAULT '',"
                 " version_after TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL DEFAULT '', file_size BIGINT,"
                 " file_crc TEXT NOT NULL DEFAULT '', result INTEGER, program_version TEXT NOT NULL DEFAULT '',"
                 " station TEXT NOT NULL DEFAULT '', uuid TEXT, seconds BIGINT, revision BIGINT NOT NULL DEFAULT 1,"
                 " sent_revision BIGINT NOT NULL DEFAULT 0)",
                 "CREATE INDEX jobs_newest ON jobs (started, id)",
                 "CREATE UNIQUE INDEX jobs_uuid ON jobs (uuid)",
                 "CREATE INDEX jobs_unsent ON jobs (id) WHERE revision > sent_revision",
                 "CREATE INDEX jobs_days ON jobs (substr(started, 1, 10), result, seconds, started)",
             })
            look.Exec(QString::fromLatin1(sql));
        QSqlDatabase db = QSqlDatabase::database(look.ConnectionName(), false);
        ASSERT_TRUE(db.transaction());
        QSqlQuery insert(db);
        ASSERT_TRUE(insert.prepare(QStringLiteral(
            "INSERT INTO jobs (started, ended, mode, job, port, usb_serial, amp_serial, version_before, version_after,"
            " file_path, file_size, file_crc, result, program_version, station, uuid, seconds, revision,"
            " sent_revision) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")))
            << qPrintable(insert.lastError().text());
        const QVariant noNumber(QMetaType::fromType<qlonglong>());
        for (const HistoryRow& r : rows) {
            const QVariant values[] = {
                r.started, r.ended.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(r.ended),
                r.mode, r.job, r.port, r.usbSerial, r.ampSerial, r.versionBefore, r.versionAfter, r.filePath,
                r.fileSize ? QVariant(qlonglong(*r.fileSize)) : noNumber, r.fileCrc,
                r.result ? QVariant(qlonglong(*r.result)) : noNumber, r.programVersion, r.station, r.uuid,
                r.seconds ? QVariant(qlonglong(*r.seconds)) : noNumber, qlonglong(r.revision), qlonglong(r.revision)};
            for (const QVariant& v : values)
                insert.addBindValue(v);
            ASSERT_TRUE(insert.exec()) << qPrintable(insert.lastError().text());
        }
        ASSERT_TRUE(db.commit());
    }
    // What a change of the schema that fails must leave as it was: the
    // version, the columns' types and every row.
    QStringList CentralState()
    {
        CentralLook look(*server, database.name);
        return look.Column(QStringLiteral("SELECT 'version ' || max(version) FROM history_schema")) +
               look.Column(QStringLiteral("SELECT column_name || ' ' || data_type FROM information_schema.columns"
                                          " WHERE table_name = 'jobs' ORDER BY ordinal_position")) +
               look.Column(QStringLiteral("SELECT count(*) || ' rows ' || md5(string_agg(j::text, '|' ORDER BY id))"
                                          " FROM jobs j"));
    }

    // Not owned: the static pointer in CentralServer::Get holds the server until the program ends.
    PostgresServer* server = nullptr;
    CentralDatabase database;
    CentralHistoryUrl url;
    QTemporaryDir dir;
    // Has to stay below dir, because members are initialized in the order of their declaration and
    // this initializer calls dir.
    QString localPath = dir.filePath(QStringLiteral("history.sqlite"));
};

TEST_F(CentralHistoryTest, TheSchemaIsMadeOnceByOneOfTheStationsAndIsTheLocalOne)
{
    // Three stations meet a new database at once: one makes the schema, the
    // others find it made.
    std::vector<QString> errors(3);
    {
        std::vector<std::thread> stations;
        for (size_t i = 0; i < errors.size(); ++i)
            stations.emplace_back([this, &errors, i] {
                OpenedCentralHistory opened = CentralHistory::Open(url);
                if (!opened.history)
                    errors[i] = opened.error.isEmpty() ? QStringLiteral("no reason") : opened.error;
            });
        for (std::thread& t : stations)
            t.join();
    }
    for (const QString& e : errors)
        EXPECT_TRUE(e.isEmpty()) << qPrintable(e);
    EXPECT_TRUE(OpenCentral());

    CentralLook look(*server, database.name);
    EXPECT_EQ(look.Column(QStringLiteral("SELECT version FROM history_schema")),
              QStringList{QString::number(CentralSchemaVersion())});
    std::unique_ptr<LocalHistory> local = OpenLocal();
    ASSERT_TRUE(local);
    RawDatabase raw(localPath);
    EXPECT_EQ(look.Column(QStringLiteral("SELECT column_name FROM information_schema.columns WHERE table_name = 'jobs'"
                                         " ORDER BY ordinal_position")),
              raw.Column(QStringLiteral("PRAGMA table_info(jobs)"), 1));
    EXPECT_EQ(look.Column(QStringLiteral("SELECT indexname FROM pg_indexes WHERE tablename = 'jobs' AND indexname <>"
                                         " 'jobs_pkey' ORDER BY indexname")),
              raw.Column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'jobs'"
                                        " AND name NOT LIKE 'sqlite_%' ORDER BY name")));
}

TEST_F(CentralHistoryTest, ADatabaseOfANewerSchemaOrOfSomethingElseIsRefusedUnchanged)
{
    struct Case {
        const char* name;
        QStringList setup;
        const char* reason;
    };
    const Case cases[] = {
        {"newer schema",
         {QStringLiteral("CREATE TABLE history_schema (version INTEGER NOT NULL)"),
          QStringLiteral("INSERT INTO history_schema VALUES (%1)").arg(HistorySchemaVersion() + 1),
          QStringLiteral("CREATE TABLE jobs (id INTEGER, extra TEXT)")},
         "newer"},
        {"somebody else's jobs", {QStringLiteral("CREATE TABLE jobs (id INTEGER, what TEXT)")}, "not a job history"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CentralDatabase other = test::MakeCentralDatabase(&server);
        QString why;
        const std::optional<CentralHistoryUrl> otherUrl = CentralHistoryUrl::Parse(other.url, &why);
        ASSERT_TRUE(otherUrl) << qPrintable(why);
        CentralLook look(*server, other.name);
        // Made by the role the stations log in as, as a station would have.
        look.Exec(QStringLiteral("SET ROLE ") + other.role);
        for (const QString& sql : c.setup)
            look.Exec(sql);
        const QString tables = QStringLiteral("SELECT table_name || ':' || column_name FROM information_schema.columns"
                                              " WHERE table_schema = 'public' ORDER BY 1");
        const QStringList before = look.Column(tables);
        const OpenedCentralHistory opened = CentralHistory::Open(*otherUrl);
        EXPECT_FALSE(opened.history);
        EXPECT_TRUE(opened.error.contains(QLatin1String(c.reason))) << qPrintable(opened.error);
        EXPECT_TRUE(opened.error.contains(otherUrl->Display())) << qPrintable(opened.error);
        EXPECT_FALSE(opened.error.contains(other.password)) << qPrintable(opened.error);
        EXPECT_EQ(look.Column(tables), before);
    }
}

TEST_F(CentralHistoryTest, ARowSentTwiceIsOneRowAndOnlyALaterRevisionReplacesIt)
{
    std::unique_ptr<CentralHistory> central = OpenCentral();
    ASSERT_TRUE(central);
    HistoryRow row;
    row.uuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    row.started = QStringLiteral("2024-03-05T10:00:00Z");
    row.mode = QStringLiteral("gang");
    row.job = QStringLiteral("program");
    row.station = QStringLiteral("line-1");
    row.revision = 1;
    HistoryRow ended = row;
    ended.ended = QStringLiteral("2024-03-05T10:00:12Z");
    ended.result = 0;
    ended.seconds = 12;
    ended.revision = 2;
    HistoryRow amended = ended;
    amended.versionAfter = QStringLiteral("1.110");
    amended.revision = 3;
    // PostgreSQL's text holds no NUL: the row goes, with the character replaced.
    HistoryRow other = row;
    other.uuid = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    other.usbSerial = QStringLiteral("A") + QChar(u'\0') + QStringLiteral("B");
    // The values are written into the statement: quotes and backslashes stay text.
    other.filePath = QStringLiteral("/fw/o'neil\\'); DROP TABLE jobs; --\\x.s");

    struct Step {
        const char* what;
        std::vector<HistoryRow> sent;
        const char* versionAfter;   // the first row's, afterwards
        const char* ended;
    };
    const Step steps[] = {
        {"unfinished", {row}, "", ""},
        {"unfinished again", {row}, "", ""},
        {"ended, with another row", {ended, other}, "", "2024-03-05T10:00:12Z"},
        {"amended", {amended}, "1.110", "2024-03-05T10:00:12Z"},
        {"an older send arriving late", {ended, row}, "1.110", "2024-03-05T10:00:12Z"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        QString error;
        ASSERT_TRUE(central->Receive(s.sent, &error)) << qPrintable(error);
        HistoryQuery query;
        query.station = QStringLiteral("line-1");
        const std::vector<HistoryRow> rows = Rows(*central, query);
        QSet<QString> uuids;
        for (const HistoryRow& r : rows)
            uuids.insert(r.uuid);
        EXPECT_EQ(uuids.size(), qsizetype(rows.size()));
        const auto first = std::find_if(rows.begin(), rows.end(), [&](const HistoryRow& r) { return r.uuid == row.uuid; });
        ASSERT_NE(first, rows.end());
        EXPECT_EQ(first->versionAfter, QString::fromLatin1(s.versionAfter));
        EXPECT_EQ(first->ended, QString::fromLatin1(s.ended));
    }
    const std::vector<HistoryRow> rows = Rows(*central);
    ASSERT_EQ(rows.size(), 2u);
    const auto second = std::find_if(rows.begin(), rows.end(), [&](const HistoryRow& r) { return r.uuid == other.uuid; });
    ASSERT_NE(second, rows.end());
    EXPECT_EQ(second->usbSerial, QStringLiteral("A") + QChar(QChar::ReplacementCharacter) + QStringLiteral("B"));
    EXPECT_EQ(second->filePath, other.filePath);
}

// Rows as jobs leave them (unfinished, completed, amended), sent, changed and
// sent again: the central history holds each once, as the station does.
TEST_F(CentralHistoryTest, ASyncSendsEachRowOnceAndWhatChangedSinceAgain)
{
    std::unique_ptr<LocalHistory> local = OpenLocal();
    std::unique_ptr<CentralHistory> central = OpenCentral();
    ASSERT_TRUE(local && central);
    JobStart start;
    start.port = QStringLiteral("sim-1");
    start.filePath = QStringLiteral("/srv/fw/amp-1.110.s");
    start.fileSize = 657000;
    start.fileCrc = 0x0a1b;
    start.ampSerial = QByteArray(16, '\x11');
    const int64_t done = Start(*local, start);
    Complete(*local, done, 0);
    const int64_t running = Start(*local, start);
    const int64_t failed = Start(*local, start);
    Complete(*local, failed, -7);

    SyncOutcome outcome = SendUnsentRows(*local, *central);
    EXPECT_TRUE(outcome.ok()) << qPrintable(outcome.error);
    EXPECT_EQ(outcome.sent, 3);
    EXPECT_FALSE(Rows(*central).front().imageSha256.isEmpty());
    EXPECT_EQ(outcome.kept, 0);
    ExpectSameRows(Rows(*central), Rows(*local));

    Complete(*local, running, -3);
    QString error;
    ASSERT_TRUE(local->SetVersionAfter(done, QStringLiteral("1.110"), &error)) << qPrintable(error);
    outcome = SendUnsentRows(*local, *central);
    EXPECT_EQ(outcome.sent, 2);
    EXPECT_EQ(outcome.kept, 0);
    ExpectSameRows(Rows(*central), Rows(*local));
    EXPECT_EQ(SendUnsentRows(*local, *central).sent, 0);

    // Chunk by chunk; a row written again after its chunk went waits for the
    // next sync.
    {
        RawDatabase raw(localPath);
        QString why;
        GeneratedJobs jobs;
        jobs.count = 1200;
        ASSERT_TRUE(WriteGeneratedJobs(raw.ConnectionName(), false, jobs, &why)) << qPrintable(why);
    }
    int chunks = 0;
    outcome = SendUnsentRows(*local, *central, [&] {
        if (++chunks == 2)
            Complete(*local, running, -4);   // sent in the first chunk already
        return true;
    }, 500);
    EXPECT_TRUE(outcome.ok()) << qPrintable(outcome.error);
    EXPECT_EQ(outcome.sent, 1200);
    EXPECT_EQ(outcome.kept, 1);
    EXPECT_EQ(SendUnsentRows(*local, *central).sent, 1);
    ExpectSameRows(Rows(*central), Rows(*local));
}

// A row the central history cannot take (a time it cannot read, as a file
// edited by hand or written by another program may hold) holds up no other:
// the rest of its chunk and the chunks after it go. It stays on the station,
// named once with the reason, not counted as waiting for the central history,
// and goes again only once it is written again.
TEST_F(CentralHistoryTest, ARowTheCentralHistoryCannotTakeStaysOnTheStationAndHoldsUpNoOther)
{
    std::unique_ptr<LocalHistory> local = OpenLocal();
    std::unique_ptr<CentralHistory> central = OpenCentral();
    ASSERT_TRUE(local && central);
    {
        RawDatabase raw(localPath);
        QString why;
        GeneratedJobs jobs;
        jobs.count = 1200;
        ASSERT_TRUE(WriteGeneratedJobs(raw.ConnectionName(), false, jobs, &why)) << qPrintable(why);
        raw.Exec(QStringLiteral("UPDATE jobs SET started = 'the day before' WHERE id = 7"));
        raw.Exec(QStringLiteral("UPDATE jobs SET ended = '2024-13-45T10:00:00Z' WHERE id = 900"));
    }
    const std::vector<HistoryRow> before = Rows(*local);

    SyncOutcome outcome = SendUnsentRows(*local, *central, {}, 500);
    EXPECT_FALSE(outcome.stopped) << qPrintable(outcome.error);
    EXPECT_FALSE(outcome.centralFailed);
    EXPECT_EQ(outcome.sent, 1198);
    EXPECT_EQ(outcome.kept, 0);
    ASSERT_EQ(outcome.refused.size(), 2) << qPrintable(outcome.refused.join(u'\n'));
    const struct {
        int64_t id;
        const char* said;
    } refusals[] = {
        {7, "started \"the day before\"): it is kept on this station and sent again once it changes (history "},
        {900, "date/time field value out of range"},
    };
    for (size_t i = 0; i < std::size(refusals); ++i) {
        SCOPED_TRACE(refusals[i].id);
        const QString& line = outcome.refused[qsizetype(i)];
        EXPECT_TRUE(line.startsWith(QStringLiteral("The central job history cannot take job %1 of this station (")
                                        .arg(refusals[i].id)))
            << qPrintable(line);
        EXPECT_TRUE(line.contains(QLatin1String(refusals[i].said))) << qPrintable(line);
        EXPECT_TRUE(outcome.error.contains(line)) << qPrintable(outcome.error);
    }
    EXPECT_TRUE(outcome.refused[0].contains(QLatin1String("invalid input syntax for type timestamp with time zone")))
        << qPrintable(outcome.refused[0]);
    EXPECT_EQ(Rows(*central).size(), 1198u);
    ExpectSameRows(Rows(*local), before);

    // Said once: the next sync has nothing to send and nothing to say.
    outcome = SendUnsentRows(*local, *central);
    EXPECT_TRUE(outcome.ok()) << qPrintable(outcome.error);
    EXPECT_EQ(outcome.sent, 0);
    EXPECT_TRUE(outcome.refused.isEmpty());

    // Written again, the row is tried again.
    QString error;
    ASSERT_TRUE(local->SetVersionAfter(7, QStringLiteral("1.110"), &error)) << qPrintable(error);
    EXPECT_EQ(local->CountUnsent(&error), 1);
    outcome = SendUnsentRows(*local, *central);
    EXPECT_EQ(outcome.sent, 0);
    ASSERT_EQ(outcome.refused.size(), 1);
    EXPECT_TRUE(outcome.refused[0].contains(QLatin1String("job 7 "))) << qPrintable(outcome.refused[0]);
    EXPECT_EQ(local->CountUnsent(&error), 0);
}

// What --history and --history --stats print comes from either engine alike.
TEST_F(CentralHistoryTest, BothEnginesAnswerTheSameQueriesAndStatistics)
{
    std::unique_ptr<LocalHistory> local = OpenLocal();
    std::unique_ptr<CentralHistory> central = OpenCentral();
    ASSERT_TRUE(local && central);
    ASSERT_NO_FATAL_FAILURE(FillLocal());
    const SyncOutcome outcome = SendUnsentRows(*local, *central);
    ASSERT_TRUE(outcome.ok()) << qPrintable(outcome.error);
    ASSERT_EQ(outcome.sent, 2700);

    ExpectSameAnswers(*central, *local);
}

// The connection goes as the look at the schema ends (its COMMIT never
// reaches the server): the central history is not open, whether the schema
// was current or being made, and a schema being made is not made.
TEST_F(CentralHistoryTest, ACentralHistoryWhoseSchemaCannotBeCommittedIsNotOpen)
{
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "schema current" : "schema being made");
        database = test::MakeCentralDatabase(&server);
        const std::unique_ptr<TcpRelay> relay = ThroughRelay();
        if (made) {
            ASSERT_TRUE(OpenCentral());
        }
        relay->CutWhenClientSends("COMMIT");
        const OpenedCentralHistory opened = CentralHistory::Open(url);
        EXPECT_FALSE(opened.history);
        EXPECT_TRUE(opened.error.contains(made ? QLatin1String("cannot read the schema version")
                                               : QLatin1String("cannot update the schema")))
            << qPrintable(opened.error);
        EXPECT_TRUE(opened.error.contains(QLatin1String("server closed the connection"))) << qPrintable(opened.error);
        CentralLook look(*server, database.name);
        EXPECT_EQ(look.Value(QStringLiteral("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")),
                  made ? QStringLiteral("4") : QStringLiteral("0"))
            << "jobs, schema_version, line_stations, line_ports";
    }
}

// A change of the schema that takes longer than a station's statement limit
// goes through: here an index somebody added takes its time to be built again
// as the table is rewritten, as a table of millions of rows would. The limit
// is for the writes of jobs; a change cut off by it would be tried again by
// every station after every job, and never be done.
TEST_F(CentralHistoryTest, AChangeOfTheSchemaLongerThanTheStatementLimitGoesThrough)
{
    const std::vector<HistoryRow> rows = StationRows(10);
    ASSERT_EQ(rows.size(), 10u);
    ASSERT_NO_FATAL_FAILURE(MakeCentralOfVersion2(rows));
    {
        CentralLook look(*server, database.name);
        look.Exec(QStringLiteral("CREATE FUNCTION slow_key(bigint) RETURNS bigint LANGUAGE plpgsql IMMUTABLE"
                                 " AS $$ BEGIN PERFORM pg_sleep(0.05); RETURN $1; END $$"));
        look.Exec(QStringLiteral("CREATE INDEX jobs_slow ON jobs (slow_key(id))"));
    }
    CentralHistoryOptions options;
    options.statementTimeoutMs = 100;
    const OpenedCentralHistory opened = CentralHistory::Open(url, options);
    ASSERT_TRUE(opened.history) << qPrintable(opened.error);
    CentralLook look(*server, database.name);
    EXPECT_EQ(look.Column(QStringLiteral("SELECT version FROM history_schema")),
              QStringList{QString::number(CentralSchemaVersion())});
    EXPECT_EQ(look.Value(QStringLiteral("SELECT data_type FROM information_schema.columns"
                                        " WHERE table_name = 'jobs' AND column_name = 'started'")),
              QStringLiteral("timestamp with time zone"));
    // A history of version 2 never held the image's columns: its rows have
    // them empty.
    std::vector<HistoryRow> before = rows;
    for (HistoryRow& r : before) {
        r.imageSha256.clear();
        r.signingKey.clear();
        r.signedVersion.clear();
    }
    ExpectSameRows(Rows(*opened.history), before);
}

// A change of the schema that cannot be made is rolled back whole: the
// central history keeps version 2, its columns and its rows. A lock held
// elsewhere (another station's change, a reader of the table) is waited for
// no longer than the station's bound.
TEST_F(CentralHistoryTest, AChangeOfTheSchemaThatFailsLeavesVersion2AsItWas)
{
    const QString schemaLock = QString::number(kCentralSchemaLockKey);
    struct Case {
        const char* name;
        QStringList hold;      // statements of another connection before the station opens
        QStringList release;   // and after
        const char* reason;
    };
    const Case cases[] = {
        {"a row whose time the conversion cannot take",
         {QStringLiteral("UPDATE jobs SET started = 'the day before' WHERE id = (SELECT max(id) FROM jobs)")},
         {},
         "cannot update the schema to version 3: ERROR: invalid input syntax for type timestamp with time zone"},
        {"a reader holding the table",
         {QStringLiteral("BEGIN"), QStringLiteral("LOCK TABLE jobs IN ACCESS SHARE MODE")},
         {QStringLiteral("ROLLBACK")},
         "cannot update the schema to version 3: ERROR: canceling statement due to lock timeout"},
        {"another station changing the schema",
         {QStringLiteral("SELECT pg_advisory_lock(%1)").arg(schemaLock)},
         {QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(schemaLock)},
         "cannot read the schema version: ERROR: canceling statement due to lock timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        database = test::MakeCentralDatabase(&server);
        ASSERT_NO_FATAL_FAILURE(ParseUrl());
        QFile::remove(localPath);
        ASSERT_NO_FATAL_FAILURE(MakeCentralOfVersion2(StationRows(5)));
        CentralLook other(*server, database.name);
        for (const QString& sql : c.hold)
            other.Exec(sql);
        const QStringList before = CentralState();

        CentralHistoryOptions options;
        options.statementTimeoutMs = 200;
        std::future<OpenedCentralHistory> opening =
            std::async(std::launch::async, [this, options] { return CentralHistory::Open(url, options); });
        // Far beyond the bound: a station that waited without one would wait
        // here until the lock went.
        const bool bounded = opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        for (const QString& sql : c.release)
            other.Exec(sql);
        EXPECT_TRUE(bounded) << "the station waited for the lock beyond its bound";
        const OpenedCentralHistory opened = opening.get();
        EXPECT_FALSE(opened.history);
        EXPECT_TRUE(opened.error.contains(QLatin1String(c.reason))) << qPrintable(opened.error);
        EXPECT_EQ(CentralState(), before);
        EXPECT_TRUE(before.contains(QStringLiteral("version 2"))) << qPrintable(before.join(u'\n'));
        EXPECT_TRUE(before.contains(QStringLiteral("started text"))) << qPrintable(before.join(u'\n'));
    }
}

// A station whose central history cannot be brought up to date goes on with
// its jobs: their rows stay on the station, and that is said once.
TEST_F(CentralHistoryTest, AStationWhoseCentralHistoryCannotBeChangedKeepsItsRowsAndSaysSoOnce)
{
    std::vector<HistoryRow> rows = StationRows(3);
    ASSERT_EQ(rows.size(), 3u);
    rows[1].started = QStringLiteral("the day before");
    ASSERT_NO_FATAL_FAILURE(MakeCentralOfVersion2(rows));
    const QStringList before = CentralState();

    const QString station = dir.filePath(QStringLiteral("station.sqlite"));
    QStringList reports;
    ASSERT_NO_FATAL_FAILURE(RecordJobs(station, 2, &reports));
    ASSERT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
    EXPECT_TRUE(reports[0].startsWith(QLatin1String("The central job history cannot be reached: 1 job(s) kept on this "
                                                    "station until it can (history ")))
        << qPrintable(reports[0]);
    EXPECT_TRUE(reports[0].contains(QLatin1String("cannot update the schema to version 3"))) << qPrintable(reports[0]);
    EXPECT_EQ(CentralState(), before);
    OpenedLocalHistory kept = LocalHistory::Open(station);
    ASSERT_TRUE(kept.history) << qPrintable(kept.error);
    QString error;
    EXPECT_EQ(kept.history->CountUnsent(&error), 2) << qPrintable(error);
}

// A central history that a program of the schema before (times kept as text)
// made and filled: the next program to open it keeps every row, now with
// timestamptz times, and answers as the station's own history does; rows
// synced afterwards join them.
TEST_F(CentralHistoryTest, ACentralHistoryOfTheVersionBeforeKeepsItsRowsThroughTheChangeOfItsTimes)
{
    std::unique_ptr<LocalHistory> local = OpenLocal();
    ASSERT_TRUE(local);
    ASSERT_NO_FATAL_FAILURE(FillLocal());
    const std::vector<HistoryRow> rows = Rows(*local);
    ASSERT_NO_FATAL_FAILURE(MakeCentralOfVersion2(rows));
    QString error;
    // What the central history holds now, the station has sent.
    const std::optional<std::vector<HistoryRow>> unsent = local->ReadUnsent(0, int(rows.size()), &error);
    ASSERT_TRUE(unsent) << qPrintable(error);
    ASSERT_EQ(local->MarkSent(*unsent, &error), int64_t(rows.size())) << qPrintable(error);

    std::unique_ptr<CentralHistory> central = OpenCentral();
    ASSERT_TRUE(central);
    CentralLook look(*server, database.name);
    EXPECT_EQ(look.Column(QStringLiteral("SELECT version FROM history_schema")),
              QStringList{QString::number(CentralSchemaVersion())});
    EXPECT_EQ(look.Column(QStringLiteral("SELECT column_name || ' ' || data_type FROM information_schema.columns"
                                         " WHERE table_name = 'jobs' AND column_name IN ('started', 'ended')"
                                         " ORDER BY column_name")),
              (QStringList{QStringLiteral("ended timestamp with time zone"),
                           QStringLiteral("started timestamp with time zone")}));
    EXPECT_EQ(look.Value(QStringLiteral("SELECT count(*) FROM jobs")).toLongLong(), int64_t(rows.size()));
    ExpectSameAnswers(*central, *local);

    JobStart start;
    start.started = QDateTime(QDate(2024, 1, 3), QTime(23, 59, 58), QTimeZone::utc());
    const int64_t late = Start(*local, start);
    JobEnd end;
    end.result = 0;
    end.ended = start.started.addSecs(15);
    ASSERT_TRUE(local->Complete(late, end, &error)) << qPrintable(error);
    Start(*local, {});
    const SyncOutcome outcome = SendUnsentRows(*local, *central);
    EXPECT_TRUE(outcome.ok()) << qPrintable(outcome.error);
    EXPECT_EQ(outcome.sent, 2);
    ExpectSameAnswers(*central, *local);
    ExpectSameRows(Rows(*central), Rows(*local));
}

// The day of a job is the UTC day it started on, on PostgreSQL as on SQLite,
// whatever the server's time zone (here 14 hours ahead, where 10:00Z is the
// next day already), and a --since reads the time it names.
TEST_F(CentralHistoryTest, StatisticsByDayCountUtcDaysOnTheServer)
{
    auto job = [](const char* started, std::optional<int> result, int seconds) {
        test::TestJob j;
        j.start.started = QDateTime::fromString(QString::fromLatin1(started), Qt::ISODate);
        j.result = result;
        j.seconds = seconds;
        return j;
    };
    std::unique_ptr<LocalHistory> local = OpenLocal();
    std::unique_ptr<CentralHistory> central = OpenCentral();
    ASSERT_TRUE(local && central);
    ASSERT_NO_FATAL_FAILURE(test::WriteJobs(*local, {
                                                        job("2024-03-05T09:59:59Z", 0, 10),
                                                        job("2024-03-05T10:00:00Z", 0, 12),
                                                        job("2024-03-05T23:59:50Z", -3, 15),   // ends past midnight
                                                        job("2024-03-06T00:00:00Z", {}, 0),
                                                    }));
    ASSERT_TRUE(SendUnsentRows(*local, *central).ok());

    QStringList times;
    for (const HistoryRow& r : Rows(*central))
        times << r.started + u' ' + r.ended;
    EXPECT_EQ(times, (QStringList{QStringLiteral("2024-03-06T00:00:00Z "),
                                  QStringLiteral("2024-03-05T23:59:50Z 2024-03-06T00:00:05Z"),
                                  QStringLiteral("2024-03-05T10:00:00Z 2024-03-05T10:00:12Z"),
                                  QStringLiteral("2024-03-05T09:59:59Z 2024-03-05T10:00:09Z")}));

    struct Case {
        const char* since;
        std::vector<test::ExpectedStats> expected;
    };
    const Case cases[] = {
        {"", {{"2024-03-05", 3, 2, 1, 0, 100.0 * 2 / 3, 11}, {"2024-03-06", 1, 0, 0, 1, {}, {}}}},
        {"2024-03-05T10:00:00Z", {{"2024-03-05", 2, 1, 1, 0, 50, 12}, {"2024-03-06", 1, 0, 0, 1, {}, {}}}},
        {"2024-03-06", {{"2024-03-06", 1, 0, 0, 1, {}, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        HistoryQuery query;
        query.since = ParseHistoryTime(QString::fromLatin1(c.since));
        test::ExpectStats(*central, query, StatsGrouping::Day, c.expected);
        test::ExpectStats(*local, query, StatsGrouping::Day, c.expected);
    }
}

// A recorder says once which row the central history cannot take, and its
// jobs' rows go on being sent past it.
TEST_F(CentralHistoryTest, ARecorderSaysOnceWhichRowTheCentralHistoryCannotTake)
{
    {
        std::unique_ptr<LocalHistory> local = OpenLocal();
        ASSERT_TRUE(local);
        Start(*local, {});
    }
    RawDatabase(localPath).Exec(QStringLiteral("UPDATE jobs SET started = 'the day before'"));
    QStringList reports;
    ASSERT_NO_FATAL_FAILURE(RecordJobs(localPath, 2, &reports));
    ASSERT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
    EXPECT_TRUE(reports[0].startsWith(QLatin1String("The central job history cannot take job 1 of this station ")))
        << qPrintable(reports[0]);
    std::unique_ptr<CentralHistory> central = OpenCentral();
    ASSERT_TRUE(central);
    EXPECT_EQ(Rows(*central).size(), 2u);
}

// A station's recorder forwards after each job. The central history goes
// away: the jobs go on, their rows stay on the station, and that is said
// once; it comes back: the next job's sync sends them all, and says so once.
TEST_F(CentralHistoryTest, ARecorderForwardsAfterEachJobAndSaysOnceWhenTheCentralHistoryIsAway)
{
    const std::unique_ptr<TcpRelay> relay = ThroughRelay();
    HistorySetup setup;
    setup.localPath = localPath;
    setup.central = url;
    setup.station = QStringLiteral("line-7");
    QStringList reports;
    JobRecorder recorder(setup, [&reports](const QString& line) { reports << line; });
    auto job = [&recorder](int result) {
        JobStart start;
        start.mode = JobMode::Batch;
        start.port = QStringLiteral("sim-1");
        recorder.Start(start);
        JobEnd end;
        end.result = result;
        recorder.Finish(end);
        ASSERT_TRUE(recorder.Flush());
    };
    std::unique_ptr<CentralHistory> central = OpenCentral();
    ASSERT_TRUE(central);
    job(0);
    ASSERT_EQ(Rows(*central).size(), 1u);
    EXPECT_EQ(Rows(*central)[0].station, QStringLiteral("line-7"));
    central.reset();

    QString error;
    relay->Cut();
    job(-3);
    job(0);
    ASSERT_TRUE(relay->Restore(&error)) << qPrintable(error);
    ASSERT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
    EXPECT_TRUE(reports[0].startsWith(QStringLiteral("The central job history cannot be reached: 1 job(s) kept on "
                                                     "this station until it can (history ") +
                                      url.Display() + QStringLiteral(": ")))
        << qPrintable(reports[0]);
    EXPECT_FALSE(reports[0].contains(database.password));
    std::unique_ptr<LocalHistory> local = OpenLocal();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->CountUnsent(&error), 2);

    job(-7);
    recorder.AmendVersionAfter(QStringLiteral("1.110"));
    ASSERT_TRUE(recorder.Flush());
    ASSERT_EQ(reports.size(), 2) << qPrintable(reports.join(u'\n'));
    EXPECT_EQ(reports[1], QStringLiteral("The central job history has caught up: 3 job(s) kept on this station sent to ") +
                              url.Display());
    central = OpenCentral();
    ASSERT_TRUE(central);
    ExpectSameRows(Rows(*central), Rows(*local));
    EXPECT_EQ(Rows(*central).size(), 4u);
    EXPECT_EQ(Rows(*central)[0].versionAfter, QStringLiteral("1.110"));
    EXPECT_EQ(local->CountUnsent(&error), 0);
}

// The line's live state on the central history: what a station publishes a
// server opened only to read reads back as it came, and every publication
// notifies the line's channel with the station's name, which a listener hears
// at once.
TEST_F(CentralHistoryTest, WhatAStationPublishesIsReadBackAndNotified)
{
    std::unique_ptr<CentralHistory> writer = OpenCentral();
    ASSERT_TRUE(writer);
    OpenedCentralHistory reader = CentralHistory::OpenReadOnly(url);
    ASSERT_TRUE(reader.history) << qPrintable(reader.error);

    const QString listening = QStringLiteral("listen-") + database.name;
    QStringList heard;
    {
        QSqlDatabase db = server->Superuser(database.name, listening);
        ASSERT_TRUE(db.open()) << qPrintable(db.lastError().text());
        ASSERT_TRUE(db.driver()->subscribeToNotification(QString::fromLatin1(kLineChannel)));
        QObject::connect(db.driver(), &QSqlDriver::notification,
                         [&heard](const QString& name, QSqlDriver::NotificationSource, const QVariant& payload) {
                             heard << name + u' ' + payload.toString();
                         });
    }
    test::ExpectLineRoundTrip(
        [&](const LineUpdate& update) {
            QString error;
            const bool ok = writer->PublishLine(update, &error);
            EXPECT_TRUE(ok) << qPrintable(error);
            return ok;
        },
        *reader.history);
    QElapsedTimer waited;
    waited.start();
    while (heard.size() < 5 && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QString note = QString::fromLatin1(kLineChannel) + QStringLiteral(" line-'1\"; DROP TABLE jobs; --");
    EXPECT_EQ(heard, QStringList(5, note)) << "one per publication";
    QSqlDatabase::database(listening, false).close();
    QSqlDatabase::removeDatabase(listening);
}

// --serve's connection: a role that may only SELECT reads the jobs and the
// line, and nothing is written through it, not even by the database's owner.
TEST_F(CentralHistoryTest, AHistoryOpenedToReadWorksWithASelectOnlyRoleAndWritesNothing)
{
    {
        std::unique_ptr<CentralHistory> writer = OpenCentral();
        ASSERT_TRUE(writer);
        QString error;
        ASSERT_TRUE(writer->PublishLine(test::Update({test::Port(QStringLiteral("sim-1"), QStringLiteral("working"))}, true),
                                        &error))
            << qPrintable(error);
    }
    const QString role = QStringLiteral("reader_") + database.name.mid(8);
    {
        CentralLook look(*server, database.name);
        look.Exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD 'only-select'").arg(role));
        look.Exec(QStringLiteral("GRANT SELECT ON ALL TABLES IN SCHEMA public TO %1").arg(role));
    }
    const CentralHistoryUrl owner = url;
    QString why;
    const std::optional<CentralHistoryUrl> selectOnly =
        CentralHistoryUrl::Parse(server->Url(role, QStringLiteral("only-select"), database.name), &why);
    ASSERT_TRUE(selectOnly) << qPrintable(why);
    for (const CentralHistoryUrl& u : {*selectOnly, owner}) {
        SCOPED_TRACE(qPrintable(u.Display()));
        OpenedCentralHistory reader = CentralHistory::OpenReadOnly(u);
        ASSERT_TRUE(reader.history) << qPrintable(reader.error);
        const LineState line = test::ReadLineOf(*reader.history);
        ASSERT_EQ(line.stations.size(), 1u);
        EXPECT_EQ(line.stations[0].ports.size(), 1u);
        EXPECT_TRUE(Rows(*reader.history).empty());
        QString error;
        EXPECT_FALSE(reader.history->PublishLine(test::Update({}, true), &error));
        EXPECT_TRUE(error.contains(QLatin1String("read-only transaction"))) << qPrintable(error);
    }
    EXPECT_EQ(CentralLook(*server, database.name).Value(QStringLiteral("SELECT count(*) FROM line_ports")),
              QStringLiteral("1"));
}

} // namespace
} // namespace halvo
