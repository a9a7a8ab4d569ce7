// A central history set up by its owner (--history --setup-central): the
// stations log in as writers that reach only their own rows, the readers only
// read, and the server itself refuses everything else. A setup run twice
// changes nothing the second time.

#include "history/CentralHistory.h"
#include "history/HistorySchema.h"
#include "history/HistorySync.h"
#include "history/LocalHistory.h"
#include "history/Recorder.h"
#include "tests/history/CentralServer.h"
#include "tests/history/QtPrinters.h"
#include "tests/history/RawDatabase.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace halvo {
namespace {

using test::CentralLook;

// A login role of the test's, and a connection as it for SQL of the test's own.
struct Login {
    QString role;
    QString password;
    CentralHistoryUrl url;
};

class CentralRolesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        database = test::MakeCentralDatabase(&server);
        ASSERT_TRUE(server);
        // The owner makes the group roles where they are missing.
        CentralLook(*server, database.name).Exec(QStringLiteral("ALTER ROLE %1 CREATEROLE").arg(database.role));
        owner = UrlOf(database.url);
    }
    static CentralHistoryUrl UrlOf(const QString& text)
    {
        QString why;
        const std::optional<CentralHistoryUrl> parsed = CentralHistoryUrl::Parse(text, &why);
        EXPECT_TRUE(parsed) << qPrintable(why);
        return parsed.value_or(CentralHistoryUrl{});
    }
    void SetUpCentral()
    {
        const CentralSetupOutcome outcome = CentralHistory::SetUp(owner);
        ASSERT_TRUE(outcome.ok) << qPrintable(outcome.error);
    }
    // A login role named `name` (quoted: a station's name is no plain SQL
    // word), a member of `group`.
    Login MakeLogin(const QString& name, const char* group)
    {
        Login login;
        login.role = name + u'-' + database.name.mid(8, 8);
        login.password = QStringLiteral("Pw-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        CentralLook(*server, database.name)
            .Exec(QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD '%2' IN ROLE %3")
                      .arg(login.role, login.password, QLatin1String(group)));
        login.url = UrlOf(server->Url(login.role, login.password, database.name));
        return login;
    }
    std::unique_ptr<CentralHistory> OpenAs(const Login& login, const QString& station)
    {
        CentralHistoryOptions options;
        options.station = station;
        OpenedCentralHistory opened = CentralHistory::Open(login.url, options);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        return std::move(opened.history);
    }
    // The local history of `station`, with `count` ended jobs.
    std::unique_ptr<LocalHistory> LocalOf(const QString& station, int count)
    {
        LocalHistoryOptions options;
        options.station = station;
        OpenedLocalHistory opened = LocalHistory::Open(dir.filePath(station + QStringLiteral(".sqlite")), options);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        if (!opened.history)
            return nullptr;
        for (int i = 0; i < count; ++i) {
            JobStart start;
            start.port = QStringLiteral("sim-%1").arg(i + 1);
            start.started = QDateTime(QDate(2024, 3, 5), QTime(10, i, 0), QTimeZone::utc());
            QString error;
            const std::optional<int64_t> id = opened.history->RecordStart(start, &error);
            EXPECT_TRUE(id) << qPrintable(error);
            JobEnd end;
            end.result = 0;
            EXPECT_TRUE(id && opened.history->Complete(*id, end, &error)) << qPrintable(error);
        }
        return std::move(opened.history);
    }
    // What a setup decides: the roles, each table's grants and row-level
    // security, the policies and the schema's version.
    QStringList AccessState()
    {
        CentralLook look(*server, database.name);
        return look.Column(QStringLiteral("SELECT rolname || ' login ' || rolcanlogin FROM pg_roles"
                                          " WHERE rolname IN ('halvo_writer', 'halvo_reader') ORDER BY rolname")) +
               look.Column(QStringLiteral("SELECT relname || ' ' || coalesce(relacl::text, '-') || ' rls '"
                                          " || relrowsecurity FROM pg_class WHERE relnamespace = 'public'::regnamespace"
                                          " AND relkind IN ('r', 'S') ORDER BY relname")) +
               look.Column(QStringLiteral("SELECT concat_ws(' ', tablename, policyname, cmd, roles::text, qual,"
                                          " with_check) FROM pg_policies ORDER BY tablename, policyname")) +
               look.Column(QStringLiteral("SELECT 'version ' || max(version) FROM history_schema"));
    }
    // Runs `sql` as `login` on a connection of the test's own; the server's
    // SQLSTATE when it refuses, else "ok N" with the rows it touched.
    QString RunAs(const Login& login, const QString& sql)
    {
        const QString name = QStringLiteral("as-%1").arg(++connections_);
        QString answer;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(server->Port());
            db.setDatabaseName(database.name);
            db.setUserName(login.role);
            db.setPassword(login.password);
            EXPECT_TRUE(db.open()) << qPrintable(db.lastError().text());
            QSqlQuery q(db);
            answer = q.exec(sql) ? QStringLiteral("ok %1").arg(q.isSelect() && q.next() ? q.value(0).toInt()
                                                                                          : q.numRowsAffected())
                                 : q.lastError().nativeErrorCode();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return answer;
    }

    PostgresServer* server = nullptr;
    test::CentralDatabase database;
    CentralHistoryUrl owner;
    QTemporaryDir dir;
    int connections_ = 0;
};

TEST_F(CentralRolesTest, ASetupRunTwiceChangesNothingTheSecondTime)
{
    const CentralSetupOutcome first = CentralHistory::SetUp(owner);
    ASSERT_TRUE(first.ok) << qPrintable(first.error);
    EXPECT_TRUE(first.changed);
    const QStringList made = AccessState();
    for (const QString& expected :
         {QStringLiteral("jobs {"), QStringLiteral("line_ports {"), QStringLiteral("line_stations {"),
          QStringLiteral("history_schema {"), QStringLiteral("jobs_id_seq {"),
          QStringLiteral("version %1").arg(CentralSchemaVersion()),
          QStringLiteral("jobs halvo_own_insert INSERT {halvo_writer}"),
          QStringLiteral("line_ports halvo_own_delete DELETE {halvo_writer}"),
          QStringLiteral("jobs halvo_read_all SELECT {halvo_reader} true")})
        EXPECT_TRUE(made.join(u'\n').contains(expected)) << qPrintable(expected) << "\n" << qPrintable(made.join(u'\n'));
    for (const char* table : {"jobs", "line_stations", "line_ports"})
        EXPECT_EQ(CentralLook(*server, database.name)
                      .Value(QStringLiteral("SELECT relrowsecurity FROM pg_class WHERE relname = '%1'")
                                 .arg(QLatin1String(table))),
                  QStringLiteral("true"))
            << table;
    // No job deleted, no schema changed by a writer: no DELETE on jobs, no
    // ownership.
    EXPECT_EQ(CentralLook(*server, database.name)
                  .Value(QStringLiteral("SELECT has_table_privilege('halvo_writer', 'jobs', 'DELETE')"
                                        " OR has_table_privilege('halvo_writer', 'jobs', 'TRUNCATE')"
                                        " OR has_table_privilege('halvo_reader', 'jobs', 'INSERT, UPDATE, DELETE')")),
              QStringLiteral("false"));

    const CentralSetupOutcome second = CentralHistory::SetUp(owner);
    ASSERT_TRUE(second.ok) << qPrintable(second.error);
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(AccessState(), made);
}

// Station A sends its rows with one of station B's among them (a file edited,
// a station misnamed) and one that takes the UUID of B's row: the server
// refuses those two, A's own go, B's rows stay as B sent them. What A tries in
// SQL of its own is refused by the server too.
TEST_F(CentralRolesTest, AStationWritesOnlyItsOwnRowsAndTheReaderOnlyReads)
{
    ASSERT_NO_FATAL_FAILURE(SetUpCentral());
    const Login a = MakeLogin(QStringLiteral("Line-A"), kWriterRole);
    const Login b = MakeLogin(QStringLiteral("Line-B"), kWriterRole);
    const Login reader = MakeLogin(QStringLiteral("page"), kReaderRole);

    std::unique_ptr<LocalHistory> localB = LocalOf(b.role, 2);
    std::unique_ptr<CentralHistory> centralB = OpenAs(b, b.role);
    ASSERT_TRUE(localB && centralB);
    SyncOutcome sent = SendUnsentRows(*localB, *centralB);
    ASSERT_TRUE(sent.ok()) << qPrintable(sent.error);
    ASSERT_EQ(sent.sent, 2);
    CentralLook look(*server, database.name);
    const QString rowsOfB = QStringLiteral("SELECT md5(string_agg(j::text, '|' ORDER BY id)) FROM jobs j"
                                           " WHERE station = '%1'")
                                .arg(b.role);
    const QString before = look.Value(rowsOfB);
    const QString uuidOfB = look.Value(QStringLiteral("SELECT min(uuid) FROM jobs"));

    std::unique_ptr<LocalHistory> localA = LocalOf(a.role, 5);
    ASSERT_TRUE(localA);
    {
        RawDatabase raw(dir.filePath(a.role + QStringLiteral(".sqlite")));
        raw.Exec(QStringLiteral("UPDATE jobs SET station = '%1' WHERE id = 2").arg(b.role));
        raw.Exec(QStringLiteral("UPDATE jobs SET uuid = '%1', revision = 9 WHERE id = 4").arg(uuidOfB));
    }
    std::unique_ptr<CentralHistory> centralA = OpenAs(a, a.role);
    ASSERT_TRUE(centralA);
    sent = SendUnsentRows(*localA, *centralA);
    EXPECT_FALSE(sent.stopped) << qPrintable(sent.error);
    EXPECT_EQ(sent.sent, 3);
    ASSERT_EQ(sent.refused.size(), 2) << qPrintable(sent.error);
    EXPECT_TRUE(sent.refused[0].contains(QLatin1String("job 2 "))) << qPrintable(sent.refused[0]);
    EXPECT_TRUE(sent.refused[1].contains(QLatin1String("job 4 "))) << qPrintable(sent.refused[1]);
    for (const QString& line : sent.refused)
        EXPECT_TRUE(line.contains(QLatin1String("row-level security"))) << qPrintable(line);
    EXPECT_EQ(look.Value(QStringLiteral("SELECT count(*) FROM jobs WHERE station = '%1'").arg(a.role)),
              QStringLiteral("3"));
    EXPECT_EQ(look.Value(rowsOfB), before);

    // Said once: the next sync has nothing to send and nothing to say.
    sent = SendUnsentRows(*localA, *centralA);
    EXPECT_TRUE(sent.ok()) << qPrintable(sent.error);
    EXPECT_EQ(sent.sent, 0);

    const QString other = QStringLiteral("'%1'").arg(b.role);
    const struct {
        const Login* as;
        QString sql;
        const char* answer;   // "42501": refused for want of a right or by a policy
    } cases[] = {
        {&a, QStringLiteral("SELECT count(*) FROM jobs"), "ok 3"},
        {&a, QStringLiteral("INSERT INTO jobs (started, mode, job, station, uuid) VALUES"
                            " (now(), 'batch', 'program', %1, gen_random_uuid()::text)").arg(other),
         "42501"},
        // Another station's rows are not there for it: nothing to update.
        {&a, QStringLiteral("UPDATE jobs SET result = 99 WHERE station = %1").arg(other), "ok 0"},
        {&a, QStringLiteral("UPDATE jobs SET station = %1").arg(other), "42501"},
        {&a, QStringLiteral("DELETE FROM jobs"), "42501"},
        {&a, QStringLiteral("TRUNCATE jobs"), "42501"},
        {&a, QStringLiteral("ALTER TABLE jobs ADD COLUMN note TEXT"), "42501"},
        {&a, QStringLiteral("DROP TABLE line_ports"), "42501"},
        {&a, QStringLiteral("UPDATE history_schema SET version = 99"), "42501"},
        {&a, QStringLiteral("CREATE TABLE jobs_copy (id INTEGER)"), "42501"},
        {&reader, QStringLiteral("SELECT count(*) FROM jobs"), "ok 5"},
        {&reader, QStringLiteral("SELECT count(*) FROM line_stations"), "ok 0"},
        {&reader, QStringLiteral("INSERT INTO jobs (started, mode, job, station, uuid) VALUES"
                                 " (now(), 'batch', 'program', 'page', gen_random_uuid()::text)"),
         "42501"},
        {&reader, QStringLiteral("UPDATE jobs SET result = 99"), "42501"},
        {&reader, QStringLiteral("DELETE FROM jobs"), "42501"},
        {&reader, QStringLiteral("DELETE FROM line_ports"), "42501"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(c.as->role + QStringLiteral(": ") + c.sql));
        EXPECT_EQ(RunAs(*c.as, c.sql), QLatin1String(c.answer));
    }
    EXPECT_EQ(look.Value(rowsOfB), before);
    EXPECT_EQ(look.Value(QStringLiteral("SELECT count(*) FROM jobs")), QStringLiteral("5"));

    // The line's live state: a station publishes its own, the page reads all.
    QString error;
    LineUpdate update;
    update.station.station = a.role;
    update.station.shift = QStringLiteral("early");
    update.newShift = true;
    LivePort port;
    port.port = QStringLiteral("sim-1");
    port.state = QStringLiteral("working");
    update.ports = {port};
    EXPECT_TRUE(centralA->PublishLine(update, &error)) << qPrintable(error);
    EXPECT_TRUE(centralA->PublishLine(update, &error)) << qPrintable(error);
    update.station.station = b.role;
    EXPECT_FALSE(centralA->PublishLine(update, &error));
    EXPECT_TRUE(error.contains(QLatin1String("row-level security"))) << qPrintable(error);
    OpenedCentralHistory page = CentralHistory::OpenReadOnly(reader.url);
    ASSERT_TRUE(page.history) << qPrintable(page.error);
    QString why;
    const std::optional<std::vector<HistoryRow>> rows = page.history->Read({}, &why);
    ASSERT_TRUE(rows) << qPrintable(why);
    EXPECT_EQ(rows->size(), 5u);
    EXPECT_EQ(RunAs(reader, QStringLiteral("SELECT count(*) FROM line_ports")), QStringLiteral("ok 1"));
}

// A writer whose central schema is older than it needs changes nothing, keeps
// its rows and says once what the owner must run; one whose role is not its
// station's name keeps them too, and says why.
TEST_F(CentralRolesTest, AWriterThatCannotWriteKeepsItsRowsAndSaysOnceWhatToDo)
{
    ASSERT_NO_FATAL_FAILURE(SetUpCentral());
    const Login a = MakeLogin(QStringLiteral("Line-A"), kWriterRole);
    CentralLook look(*server, database.name);
    // The version before the line's live state: the one a program of that
    // time left.
    const int older = kLineStateSchemaVersion - 1;
    const struct {
        const char* what;
        QString station;
        QString said;
    } cases[] = {
        {"another name", QStringLiteral("Line-C"), QStringLiteral("this station is \"Line-C\" but logs in as the role \"Line-A-")},
        {"older schema", a.role,
         QStringLiteral("refused: schema version %1 is older than this program's %2, and this role may not change it; "
                        "the database's owner must run halvo-loader --history --setup-central")
             .arg(older)
             .arg(CentralSchemaVersion())},
    };
    QStringList before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (QLatin1String(c.what) == QLatin1String("older schema")) {
            // As a program of the version before left it.
            look.Exec(QStringLiteral("DROP TABLE line_stations, line_ports"));
            look.Exec(QStringLiteral("DROP INDEX jobs_amp, jobs_usb"));
            look.Exec(QStringLiteral("UPDATE history_schema SET version = %1").arg(older));
            before = AccessState();
        }
        HistorySetup setup;
        setup.localPath = dir.filePath(QStringLiteral("%1.sqlite").arg(QLatin1String(c.what)));
        setup.central = a.url;
        setup.station = c.station;
        QStringList reports;
        {
            JobRecorder recorder(setup, [&reports](const QString& line) { reports << line; });
            for (int job = 0; job < 3; ++job) {
                recorder.Start({});
                recorder.Finish({});
                ASSERT_TRUE(recorder.Flush());
            }
        }
        ASSERT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
        EXPECT_TRUE(reports[0].contains(c.said)) << qPrintable(reports[0]);
        EXPECT_FALSE(reports[0].contains(a.password));
        OpenedLocalHistory kept = LocalHistory::Open(setup.localPath);
        ASSERT_TRUE(kept.history) << qPrintable(kept.error);
        QString error;
        EXPECT_EQ(kept.history->CountUnsent(&error), 3) << qPrintable(error);
    }
    EXPECT_EQ(look.Value(QStringLiteral("SELECT count(*) FROM jobs")), QStringLiteral("0"));
    EXPECT_EQ(AccessState(), before);

    // The owner's setup brings it up to date, and the writer's rows go.
    const CentralSetupOutcome setUp = CentralHistory::SetUp(owner);
    ASSERT_TRUE(setUp.ok) << qPrintable(setUp.error);
    EXPECT_TRUE(setUp.changed);
    OpenedLocalHistory kept = LocalHistory::Open(dir.filePath(QStringLiteral("older schema.sqlite")));
    std::unique_ptr<CentralHistory> central = OpenAs(a, a.role);
    ASSERT_TRUE(kept.history && central);
    const SyncOutcome sent = SendUnsentRows(*kept.history, *central);
    EXPECT_TRUE(sent.ok()) << qPrintable(sent.error);
    EXPECT_EQ(sent.sent, 3);
}

} // namespace
} // namespace halvo
