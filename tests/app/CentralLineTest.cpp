// A line of stations with one central history on a real PostgreSQL server,
// through the real program: gangs and single runs forward their rows with
// their station, a central history that goes away costs a log line and no
// job, --history --sync brings it up to date however often it is killed, two
// stations write at once, and the password in the URL shows nowhere.

#include "history/CentralHistory.h"
#include "history/LocalHistory.h"
#include "history/HistorySchema.h"
#include "tests/app/JsonAndCsv.h"
#include "tests/app/LineServerClient.h"
#include "tests/app/ProgramRunner.h"
#include "tests/history/CentralServer.h"
#include "tests/history/RawDatabase.h"
#include "tools/SampleFirmware.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <csignal>
#include <map>

namespace halvo::test {
namespace {

// The program, with its jobs going to the central history and its own rows in
// its working folder.
class Station : public Program {
public:
    // Puts the URL, the station's own history file and its name into the environment, never into
    // the arguments, so a worker's command line has no need to carry the password. The URL is
    // taken here, once: a test that swaps central.url for a relay's must do so before it builds
    // the Station. With the history in the Station's own work folder, two Stations of the same
    // name still keep separate rows unless a test points them at one file.
    Station(const QStringList& args, const QString& sim, const CentralDatabase& central, const QString& station)
        : Program(args, sim)
    {
        SetEnv(QStringLiteral("HALVO_HISTORY"), central.url);
        SetEnv(QStringLiteral("HALVO_HISTORY_LOCAL"), work.filePath(QStringLiteral("history.sqlite")));
        SetEnv(QStringLiteral("HALVO_STATION"), station);
    }
    // Starts and waits in one go. Tests that must act while the program runs, by cutting the
    // relay, killing it or reading its output, call Start and Finish themselves.
    ProcessRun Run(int ms = 60000)
    {
        Start();
        return Finish(ms);
    }
};

// Another command on the same station: same working folder and history.
ProcessRun RunBeside(const Program& station, const QStringList& args, const CentralDatabase& central,
                     const QString& stationName = QStringLiteral("line-1"))
{
    // The new Station brings a work folder of its own, which would leave the command looking at an
    // empty history. The history path and the working directory are both turned to the first
    // station's folder, and this has to happen before Run starts the process.
    Station p(args, QString(), central, stationName);
    p.SetEnv(QStringLiteral("HALVO_HISTORY_LOCAL"), station.work.filePath(QStringLiteral("history.sqlite")));
    p.process.setWorkingDirectory(station.work.path());
    return p.Run();
}

// Gives each test a central database of its own to fill, plus helpers that look at both ends
// without going through the program: CentralCount at the server, FillLocal and LocalUnsent at a
// station's file.
class CentralLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server comes back through the pointer. If it stays null, the fatal check below ends
        // the set-up and GoogleTest does not run the test body, so the tests can dereference
        // server freely.
        central = MakeCentralDatabase(&server);
        ASSERT_TRUE(server);
    }
    // Takes SQL that yields a single number. It looks through the server and the database name,
    // not through central.url, so the count does not depend on a relay that a test put into the
    // URL. Each call opens a new look and so sees the rows as they are at that moment.
    int64_t CentralCount(const QString& sql = QStringLiteral("SELECT count(*) FROM jobs"))
    {
        CentralLook look(*server, central.name);
        return look.Value(sql).toLongLong();
    }
    // A station's own history with `count` generated rows, none sent yet.
    void FillLocal(const QString& path, int64_t count, const QString& station)
    {
        LocalHistoryOptions options;
        options.station = station;
        // The history is opened through LocalHistory before the bare connection below writes its
        // rows, so the generated rows go into a file the program's own code has already accepted.
        OpenedLocalHistory opened = LocalHistory::Open(path, options);
        ASSERT_TRUE(opened.history) << qPrintable(opened.error);
        // The connection name carries the station because Qt keeps connections in one table for
        // the whole process: adding a second one under the same name would replace the first.
        const QString name = QStringLiteral("fill-%1").arg(station);
        {
            // The handle lives in a block of its own. Qt wants no QSqlDatabase object left for a
            // connection when removeDatabase is called, or it warns that the connection is still
            // in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            ASSERT_TRUE(db.open());
            GeneratedJobs jobs;
            jobs.count = count;
            jobs.station = station;
            QString error;
            ASSERT_TRUE(WriteGeneratedJobs(name, false, jobs, &error)) << qPrintable(error);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    // Returns -1 when the history cannot be opened or counted, so a failure is not taken for
    // "nothing unsent": it fails a comparison with 0 as well as a check for more than 0. EXPECT is
    // used because an ASSERT can only return from a void function.
    int64_t LocalUnsent(const QString& path)
    {
        OpenedLocalHistory opened = LocalHistory::Open(path);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        QString error;
        return opened.history ? opened.history->CountUnsent(&error).value_or(-1) : -1;
    }

    PostgresServer* server = nullptr;
    // Tests change this or a copy of it. RelayTo gets its address, so Stations built afterwards go
    // through the relay, while a copy with another URL or role leaves the later commands of the
    // test untouched.
    CentralDatabase central;
};

// Three kinds of run leave five rows: three from the gang, one from the plain run, and one from
// the run with --amp, which has two amplifiers to choose from but works on one. The rows are then
// read back from the central history, from one station's own file, and as JSON against CSV.
TEST_F(CentralLineTest, RowsOfAGangAndOfSingleRunsArriveWithTheirStation)
{
    Station gang({QStringLiteral("--all"), QStringLiteral("getversion")}, QStringLiteral("amps=3"), central,
                 QStringLiteral("line-1"));
    Station single({QStringLiteral("getversion")}, QStringLiteral("1"), central, QStringLiteral("line-2"));
    Station chosen({QStringLiteral("--amp"), QStringLiteral("sim-2"), QStringLiteral("getversion")},
                   QStringLiteral("amps=2"), central, QStringLiteral("line-3"));
    for (Station* s : {&gang, &single, &chosen}) {
        const ProcessRun run = s->Run();
        EXPECT_EQ(run.exitCode, 0) << run.out.constData() << run.err.constData();
        // The program names the central job history in its output when it could not send rows, so
        // silence here means that they went out.
        EXPECT_FALSE(run.out.contains("central job history")) << run.out.constData();
    }
    for (const char* port : {"sim-1", "sim-2", "sim-3"})
        EXPECT_FALSE(gang.File(qPrintable(QStringLiteral("%1/halvo-loader.log").arg(QLatin1String(port))))
                         .contains("central job history"));

    // The command runs in the folder of line-2 under the name line-1, and still has to list all
    // five rows: a read of the central history is not narrowed to the station that asks.
    const ProcessRun read = RunBeside(single, {QStringLiteral("--history"), QStringLiteral("--json")}, central);
    ASSERT_EQ(read.exitCode, 0) << read.err.constData();
    const QJsonArray rows = JsonRows(read);
    ASSERT_EQ(rows.size(), 5) << read.out.constData();
    std::map<QString, int> byStation;
    QSet<QString> uuids;
    for (const QJsonValue& v : rows) {
        const QJsonObject r = v.toObject();
        ++byStation[r.value(QStringLiteral("station")).toString()];
        uuids.insert(r.value(QStringLiteral("uuid")).toString());
        // The default of -99 matters: 0 is the result of a good job, and a missing field would
        // otherwise read as 0 and pass.
        EXPECT_EQ(r.value(QStringLiteral("result")).toInt(-99), 0);
        EXPECT_EQ(r.value(QStringLiteral("job")).toString(), QStringLiteral("getversion"));
        // Only the --all run counts as a gang. The --amp run of line-3 is a batch job like the
        // plain one, even with two amplifiers present.
        EXPECT_EQ(r.value(QStringLiteral("mode")).toString(),
                  r.value(QStringLiteral("station")).toString() == QLatin1String("line-1") ? QStringLiteral("gang")
                                                                                            : QStringLiteral("batch"));
    }
    // Five different uuids in five rows: no row was sent twice and no two stations made the same
    // one.
    EXPECT_EQ(uuids.size(), 5);
    EXPECT_EQ(byStation, (std::map<QString, int>{{QStringLiteral("line-1"), 3}, {QStringLiteral("line-2"), 1},
                                                 {QStringLiteral("line-3"), 1}}));

    // Each station keeps its own rows; the central history holds them as they are.
    const ProcessRun local =
        RunBeside(gang, {QStringLiteral("--history"), QStringLiteral("--local"), QStringLiteral("--json")}, central);
    ASSERT_EQ(local.exitCode, 0) << local.err.constData();
    const QJsonArray own = JsonRows(local);
    ASSERT_EQ(own.size(), 3);
    // A row keeps its uuid on its way to the central history, which makes it possible to match the
    // two copies.
    for (const QJsonValue& v : own)
        EXPECT_TRUE(uuids.contains(v.toObject().value(QStringLiteral("uuid")).toString()));
    // After --history, --station narrows the rows to one station. The same word as the first
    // argument starts a station's shift, as AStationSendsEachJobOfItsShift does.
    const ProcessRun oneStation = RunBeside(
        single, {QStringLiteral("--history"), QStringLiteral("--json"), QStringLiteral("--station"), QStringLiteral("line-1")},
        central);
    EXPECT_EQ(JsonRows(oneStation).size(), 3);

    // The JSON documents hold what the tables hold.
    const QStringList forms[][2] = {
        {{QStringLiteral("--history"), QStringLiteral("--json")}, {QStringLiteral("--history"), QStringLiteral("--csv")}},
        {{QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--by"), QStringLiteral("station"),
          QStringLiteral("--json")},
         {QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--by"), QStringLiteral("station"),
          QStringLiteral("--csv")}},
    };
    // Each entry pairs two commands that differ only in their output form. No job runs between the
    // two reads, so both see the same rows and can be compared field by field.
    for (const auto& [jsonArgs, csvArgs] : forms) {
        SCOPED_TRACE(qPrintable(csvArgs.join(u' ')));
        const ProcessRun json = RunBeside(single, jsonArgs, central);
        const ProcessRun csv = RunBeside(single, csvArgs, central);
        ASSERT_EQ(json.exitCode, 0) << json.err.constData();
        ASSERT_EQ(csv.exitCode, 0) << csv.err.constData();
        ExpectJsonHoldsTheCsv(JsonRows(json), csv.out);
    }
}

// --history --audit through the program: 0 when the station's rows and the
// central history's agree, 1 with the row that parted, 2 when it cannot tell.
TEST_F(CentralLineTest, TheAuditSaysWhetherTheStationAndTheCentralHistoryAgree)
{
    Station gang({QStringLiteral("--all"), QStringLiteral("getversion")}, QStringLiteral("amps=2"), central,
                 QStringLiteral("line-1"));
    ASSERT_EQ(gang.Run().exitCode, 0);
    const QStringList audit = {QStringLiteral("--history"), QStringLiteral("--audit")};
    const ProcessRun agrees = RunBeside(gang, audit, central);
    EXPECT_EQ(agrees.exitCode, 0) << agrees.err.constData();
    EXPECT_TRUE(agrees.out.startsWith("This station's 2 job(s) agree with the central job history postgresql://"))
        << agrees.out.constData();

    // The smallest uuid is simply a way to pick one of the two rows. It is deleted on the server
    // directly, so the station knows nothing of it and only a comparison of both sides can find
    // it.
    const QString gone = CentralLook(*server, central.name).Value(QStringLiteral("SELECT min(uuid) FROM jobs"));
    CentralLook(*server, central.name).Exec(QStringLiteral("DELETE FROM jobs WHERE uuid = '%1'").arg(gone));
    const ProcessRun csv = RunBeside(gang, audit + QStringList{QStringLiteral("--csv")}, central);
    EXPECT_EQ(csv.exitCode, 1) << csv.err.constData();
    const QList<QByteArray> lines = csv.out.split('\n');
    ASSERT_GE(lines.size(), 2) << csv.out.constData();
    // The output is split at the line feed alone, so the carriage return of each CSV line stays at
    // its end and belongs to the expected header.
    EXPECT_EQ(lines[0], "kind,uuid,id,started,revision_here,revision_central\r");
    EXPECT_TRUE(lines[1].startsWith("missing," + gone.toUtf8() + ",")) << csv.out.constData();
    const ProcessRun json = RunBeside(gang, audit + QStringList{QStringLiteral("--json")}, central);
    EXPECT_EQ(json.exitCode, 1) << json.err.constData();
    EXPECT_EQ(QJsonDocument::fromJson(json.out).object().value(QStringLiteral("missing")).toInt(), 1)
        << json.out.constData();

    // Only the URL of the copy changes. The role and password stay the same, so the error text can
    // be searched for the real password.
    CentralDatabase away = central;
    away.url = server->Url(central.role, central.password, central.name, 1);
    const ProcessRun unreachable = RunBeside(gang, audit, away);
    EXPECT_EQ(unreachable.exitCode, 2);
    EXPECT_TRUE(unreachable.err.contains("--audit cannot tell: ")) << unreachable.err.constData();
    EXPECT_FALSE(unreachable.err.contains(central.password.toUtf8()));
    Station none(audit, QString(), central, QStringLiteral("line-1"));
    // Replaces the PostgreSQL URL with a plain file path. A history is then set, but not a central
    // one, and the audit has nothing to compare with. That also counts as "cannot tell", so the
    // status is 2 and not 1.
    none.SetEnv(QStringLiteral("HALVO_HISTORY"), none.work.filePath(QStringLiteral("own.sqlite")));
    const ProcessRun unset = none.Run();
    EXPECT_EQ(unset.exitCode, 2);
    EXPECT_TRUE(unset.err.contains("--audit: no central job history is set")) << unset.err.constData();
}

// The owner sets the central history up through the program, twice: the second
// run changes nothing and says so. A station then logs in as a writer named
// after it, and its gang's rows arrive; a station whose role bears another
// name keeps its rows, and says so once. The passwords show nowhere.
TEST_F(CentralLineTest, TheOwnerSetsUpTheHistoryOnceAndAWriterStationSendsItsRows)
{
    // The set-up reports two roles besides the schema, and PostgreSQL lets an ordinary role create
    // others only with CREATEROLE.
    CentralLook(*server, central.name).Exec(QStringLiteral("ALTER ROLE %1 CREATEROLE").arg(central.role));
    Station admin({QStringLiteral("--history"), QStringLiteral("--setup-central")}, QString(), central,
                  QStringLiteral("admin"));
    const ProcessRun first = admin.Run();
    EXPECT_EQ(first.exitCode, 0) << first.err.constData();
    EXPECT_TRUE(first.out.startsWith("The central job history postgresql://" + central.role.toUtf8() + "@"))
        << first.out.constData();
    EXPECT_TRUE(first.out.contains(QStringLiteral(" is set up: schema version %1, the roles halvo_writer and halvo_reader")
                                       .arg(CentralSchemaVersion())
                                       .toUtf8()))
        << first.out.constData();
    // The same command on the same database again. It must end with 0, so a script may repeat the
    // set-up without checking first whether it was done.
    const ProcessRun second = admin.Run();
    EXPECT_EQ(second.exitCode, 0) << second.err.constData();
    EXPECT_TRUE(second.out.contains(" was set up already: nothing changed")) << second.out.constData();
    for (const ProcessRun* run : {&first, &second})
        EXPECT_FALSE(run->out.contains(central.password.toUtf8()) || run->err.contains(central.password.toUtf8()));

    // Roles belong to the whole PostgreSQL server and not to one database, so the name is built
    // from characters 8 to 15 of the database's name and the password from characters 16 to 23.
    // Both then differ from one test database to the next.
    const QString role = QStringLiteral("line-") + central.name.mid(8, 8);
    const QString password = QStringLiteral("Pw-writer-") + central.name.mid(16, 8);
    // The role name is in double quotes because it holds a hyphen, which PostgreSQL does not
    // accept in an unquoted name.
    CentralLook(*server, central.name)
        .Exec(QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD '%2' IN ROLE halvo_writer").arg(role, password));
    CentralDatabase writer = central;
    writer.role = role;
    writer.password = password;
    writer.url = server->Url(role, password, central.name);
    // The station's name and its login role are the same text here, which is what lets the rows
    // in. The run of misnamed below uses the same login and changes only the station's name.
    Station gang({QStringLiteral("--all"), QStringLiteral("getversion")}, QStringLiteral("amps=2"), writer, role);
    const ProcessRun run = gang.Run();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_FALSE(run.out.contains("central job history")) << run.out.constData();
    EXPECT_EQ(CentralCount(QStringLiteral("SELECT count(*) FROM jobs WHERE station = '%1'").arg(role)), 2);

    Station misnamed({QStringLiteral("--all"), QStringLiteral("getversion")}, QStringLiteral("amps=2"), writer,
                     QStringLiteral("line-elsewhere"));
    const ProcessRun kept = misnamed.Run();
    EXPECT_EQ(kept.exitCode, 0) << kept.err.constData();
    // Two jobs were kept, but the line comes once: it is said per run and not per job. The exit
    // status stays 0, since the jobs themselves went well.
    EXPECT_EQ(kept.out.count("The central job history cannot be reached: "), 1) << kept.out.constData();
    EXPECT_TRUE(kept.out.contains("this station is \"line-elsewhere\" but logs in as the role \"" + role.toUtf8() +
                                  "\""))
        << kept.out.constData();
    EXPECT_FALSE(kept.out.contains(password.toUtf8()) || kept.err.contains(password.toUtf8()));
    // Still the two rows of the first gang: none of the misnamed station's rows got in.
    EXPECT_EQ(CentralCount(), 2);
}

// The central history stops while a gang programs: every job ends as it
// would, the rows stay on the station, and the supervisor says so once (no
// worker does). Back again, --history --sync sends them, one per job; a second
// sync has nothing left to send.
TEST_F(CentralLineTest, TheCentralHistoryGoneInTheMiddleOfAGangCostsOneLineAndNoJob)
{
    // The relay has to be in place before the Station is built, because the constructor copies the
    // URL into the environment. Cutting it later takes the central history away from the program
    // while the server itself keeps running.
    const std::unique_ptr<TcpRelay> relay = RelayTo(*server, &central);
    Station gang({QStringLiteral("--all"), QStringLiteral("fw.s")}, QStringLiteral("amps=3"), central,
                 QStringLiteral("line-1"));
    gang.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    gang.Start();
    QByteArray out;
    // Waits until "programming" has been printed three times, so that the cut falls into the work
    // of the gang. Each pass counts as 50 ms even if output arrives sooner, which makes 30 s the
    // upper limit: 600 passes of at most 50 ms.
    for (int waited = 0; waited < 30000 && out.count("programming") < 3; waited += 50) {
        gang.process.waitForReadyRead(50);
        out += gang.process.readAllStandardOutput();
    }
    ASSERT_GE(out.count("programming"), 3) << out.constData();
    relay->Cut();
    ProcessRun run = gang.Finish(90000);
    // The loop above has already taken the early output out of the process. It is put back in
    // front, so that the counts below cover the whole run and would notice a line printed before
    // the cut.
    run.out.prepend(out);
    EXPECT_EQ(run.exitCode, 0) << run.out.constData() << run.err.constData();
    const QByteArray summary = gang.File("GangResult.csv");
    for (const char* port : {"sim-1", "sim-2", "sim-3"}) {
        // The line feed in front ties the match to the start of a CSV row, so the port's name
        // inside another field does not count.
        EXPECT_TRUE(summary.contains(QByteArray("\n") + port + ",0,done,")) << summary.constData();
        EXPECT_FALSE(gang.File(qPrintable(QStringLiteral("%1/halvo-loader.log").arg(QLatin1String(port))))
                         .contains("central job history"));
    }
    // The two counts work together: the first allows a single line about the outage, the second
    // says that this line speaks for all three jobs. Three lines with one job each would fail
    // both.
    EXPECT_EQ(run.out.count("The central job history cannot be reached: "), 1) << run.out.constData();
    EXPECT_EQ(run.out.count("The central job history cannot be reached: 3 job(s) kept on this station until it can"), 1)
        << run.out.constData();

    // Still away: the sync says so and fails.
    const ProcessRun away = RunBeside(gang, {QStringLiteral("--history"), QStringLiteral("--sync")}, central);
    // The same outage that left the gang at 0 fails the sync, because sending is all a sync has to
    // do. Its message goes to the error output and standard output stays empty.
    EXPECT_EQ(away.exitCode, 1);
    EXPECT_TRUE(away.err.contains("The central job history cannot be reached: 3 job(s) kept")) << away.err.constData();
    EXPECT_TRUE(away.out.isEmpty()) << away.out.constData();

    QString error;
    ASSERT_TRUE(relay->Restore(&error)) << qPrintable(error);
    // Nothing arrived before the cut, and nothing is sent merely because the connection is back.
    // The three rows below are therefore the work of the sync.
    EXPECT_EQ(CentralCount(), 0);
    const ProcessRun sync = RunBeside(gang, {QStringLiteral("--history"), QStringLiteral("--sync")}, central);
    EXPECT_EQ(sync.exitCode, 0) << sync.err.constData();
    EXPECT_TRUE(sync.out.startsWith("3 job(s) sent to the central job history postgresql://")) << sync.out.constData();
    EXPECT_EQ(CentralCount(), 3);
    // The rows must carry how the jobs ended, with result and new version, although the jobs ended
    // while the central history was away.
    EXPECT_EQ(CentralCount(QStringLiteral("SELECT count(*) FROM jobs WHERE result = 0 AND version_after = '1.110'"
                                          " AND station = 'line-1'")),
              3);
    const ProcessRun again = RunBeside(gang, {QStringLiteral("--history"), QStringLiteral("--sync")}, central);
    EXPECT_EQ(again.exitCode, 0) << again.err.constData();
    EXPECT_TRUE(again.out.startsWith("0 job(s) sent")) << again.out.constData();
    EXPECT_EQ(CentralCount(), 3);

    // A row whose start the central history cannot take is said on its own,
    // once, and stays on this station; the sync goes on past it.
    {
        // The block closes this connection before the next command opens the file. The row had
        // already been sent, as the sync before showed with its 0 jobs. Raising the revision along
        // with the change gives the sync something to send again.
        RawDatabase raw(gang.work.filePath(QStringLiteral("history.sqlite")));
        raw.Exec(QStringLiteral("UPDATE jobs SET started = 'the day before', revision = revision + 1 WHERE id = 2"));
    }
    const ProcessRun refused = RunBeside(gang, {QStringLiteral("--history"), QStringLiteral("--sync")}, central);
    EXPECT_EQ(refused.exitCode, 1) << refused.err.constData();
    EXPECT_TRUE(refused.out.startsWith("0 job(s) sent")) << refused.out.constData();
    EXPECT_EQ(refused.err.count("The central job history cannot take job 2 of this station ("), 1)
        << refused.err.constData();
    EXPECT_FALSE(refused.err.contains("the sync stopped")) << refused.err.constData();
    // Nothing was repaired in between. The refused row is not reported a second time, and the sync
    // counts as a success again, so one bad row does not make every later sync fail.
    const ProcessRun quiet = RunBeside(gang, {QStringLiteral("--history"), QStringLiteral("--sync")}, central);
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err.constData();
    EXPECT_TRUE(quiet.err.isEmpty()) << quiet.err.constData();
}

// A station sends its workers' rows as their jobs end, with mode station and
// its name; the record of the shift and the central history name the same
// amplifiers, and nothing stays unsent on the station.
TEST_F(CentralLineTest, AStationSendsEachJobOfItsShift)
{
    Station station({QStringLiteral("--station"), QStringLiteral("getversion")},
                    QStringLiteral("amps=2,2:arrive=1500"), central, QStringLiteral("line-4"));
    station.Start();
    QByteArray out;
    // A station does not end by itself after its jobs, so the test watches the output for two
    // finished jobs and gives up after 60 s at most.
    for (int waited = 0; waited < 60000 && out.count(" done 0 ") < 2; waited += 50) {
        station.process.waitForReadyRead(50);
        out += station.process.readAllStandardOutput();
    }
    ASSERT_EQ(out.count(" done 0 "), 2) << out.constData();
    // On Unix this sends SIGTERM. The station has to treat it as an orderly end of the shift:
    // Finish must report exit status 0, and every row must have been sent by then.
    station.process.terminate();
    const ProcessRun run = station.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_FALSE((out + run.out).contains("central job history")) << (out + run.out).constData();

    EXPECT_EQ(CentralCount(QStringLiteral("SELECT count(*) FROM jobs WHERE station = 'line-4' AND mode = 'station'"
                                          " AND job = 'getversion' AND result = 0")),
              2);
    const QByteArray record = station.File("StationLog.csv");
    for (const char* serial : {"SIM0001", "SIM0002"}) {
        // The commas on both sides make the serial number a whole field of the record.
        EXPECT_TRUE(record.contains(QByteArray(",") + serial + ",")) << record.constData();
        EXPECT_EQ(CentralCount(QStringLiteral("SELECT count(*) FROM jobs WHERE usb_serial = '%1'")
                                   .arg(QLatin1String(serial))),
                  1);
    }
    EXPECT_EQ(LocalUnsent(station.work.filePath(QStringLiteral("history.sqlite"))), 0);
}

// SIGKILL in the middle of --history --sync, at several points: the next sync
// ends with every row there once and none left unsent.
TEST_F(CentralLineTest, ASyncKilledAnywhereLosesNoRowAndDoublesNone)
{
    // Enough rows for a sync to be caught at work. The kill points become 1, 20000 and 40000 rows.
    constexpr int64_t kRows = 60000;
    // This Program is never started; it only lends its folder. The syncs below share the one
    // history file in it, so each goes on with what the killed one before left behind.
    Program place({}, QString());
    const QString path = place.work.filePath(QStringLiteral("history.sqlite"));
    FillLocal(path, kRows, QStringLiteral("line-5"));
    {
        // The schema first, so that the rows can be counted from the start.
        QString why;
        const std::optional<CentralHistoryUrl> url = CentralHistoryUrl::Parse(central.url, &why);
        ASSERT_TRUE(url) << qPrintable(why);
        const OpenedCentralHistory made = CentralHistory::Open(*url);
        ASSERT_TRUE(made.history) << qPrintable(made.error);
    }
    // The limits count all rows in the central history and not those of one round. The second sync
    // starts with the rows of the first already there and is killed once the total reaches 20000.
    for (const int64_t killAt : {int64_t(1), kRows / 3, 2 * kRows / 3}) {
        SCOPED_TRACE(killAt);
        Station sync({QStringLiteral("--history"), QStringLiteral("--sync")}, QString(), central,
                     QStringLiteral("line-5"));
        sync.SetEnv(QStringLiteral("HALVO_HISTORY_LOCAL"), path);
        sync.Start();
        int64_t seen = 0;
        CentralLook look(*server, central.name);
        // The condition does all the work. It waits up to 2 ms for the process to end, then counts
        // the rows, and stops when the sync has ended or the count reaches killAt. The count is
        // kept in seen for the check after the kill.
        while (!sync.process.waitForFinished(2) &&
               (seen = look.Value(QStringLiteral("SELECT count(*) FROM jobs")).toLongLong()) < killAt) {
        }
        ::kill(pid_t(sync.process.processId()), SIGKILL);
        const ProcessRun run = sync.Finish();
        // QProcess reports a process ended by a signal as CrashExit. A normal exit would mean that
        // the sync was through before the signal came, and the round would have tested nothing.
        EXPECT_EQ(sync.process.exitStatus(), QProcess::CrashExit) << "the sync ended before it was killed";
        EXPECT_GT(LocalUnsent(path), 0);
        EXPECT_GE(seen, killAt);
    }
    Station last({QStringLiteral("--history"), QStringLiteral("--sync")}, QString(), central, QStringLiteral("line-5"));
    last.SetEnv(QStringLiteral("HALVO_HISTORY_LOCAL"), path);
    const ProcessRun run = last.Run(120000);
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    // The total and the distinct count are needed together. One row lost and another sent twice
    // would still give 60000 rows, but only 59999 different uuids.
    EXPECT_EQ(CentralCount(), kRows);
    EXPECT_EQ(CentralCount(QStringLiteral("SELECT count(DISTINCT uuid) FROM jobs")), kRows);
    EXPECT_EQ(LocalUnsent(path), 0);
    // The very rows of the station, not merely as many.
    OpenedLocalHistory local = LocalHistory::Open(path);
    ASSERT_TRUE(local.history);
    QString error;
    const std::optional<std::vector<HistoryRow>> rows = local.history->Read({}, &error);
    ASSERT_TRUE(rows) << qPrintable(error);
    QSet<QString> own;
    for (const HistoryRow& r : *rows)
        own.insert(r.uuid);
    CentralLook look(*server, central.name);
    const QStringList there = look.Column(QStringLiteral("SELECT uuid FROM jobs"));
    // Compared as sets, since neither read promises an order and duplicates have been ruled out
    // above.
    EXPECT_EQ(QSet<QString>(there.begin(), there.end()), own);
}

// Two stations at once: each forwards its backlog and its new job at the same
// time as the other; the central history holds each row once, with its station.
TEST_F(CentralLineTest, TwoStationsWritingAtOnceLoseNothing)
{
    // Each station has 5000 old rows and one new job, which makes 2 * 5001 = 10002 rows in the
    // end.
    constexpr int64_t kBacklog = 5000;
    // Held by pointer because a Station contains a QProcess, which can be neither copied nor
    // moved.
    std::vector<std::unique_ptr<Station>> runs;
    for (const char* name : {"line-a", "line-b"}) {
        auto sync = std::make_unique<Station>(QStringList{QStringLiteral("--history"), QStringLiteral("--sync")},
                                              QString(), central, QString::fromLatin1(name));
        FillLocal(sync->work.filePath(QStringLiteral("history.sqlite")), kBacklog, QString::fromLatin1(name));
        // The job runs under the same station name as the sync but in its own folder with its own
        // history file. Four processes therefore write to the central history under two names, and
        // none shares a local file with another.
        auto job = std::make_unique<Station>(QStringList{QStringLiteral("getversion")}, QStringLiteral("1"), central,
                                             QString::fromLatin1(name));
        runs.push_back(std::move(sync));
        runs.push_back(std::move(job));
    }
    // All four are started before the first is waited for. Calling Run in one loop would finish
    // each before the next began, and nothing would overlap.
    for (auto& r : runs)
        r->Start();
    for (auto& r : runs) {
        const ProcessRun run = r->Finish(120000);
        EXPECT_EQ(run.exitCode, 0) << run.out.constData() << run.err.constData();
    }
    EXPECT_EQ(CentralCount(), 2 * (kBacklog + 1));
    EXPECT_EQ(CentralCount(QStringLiteral("SELECT count(DISTINCT uuid) FROM jobs")), 2 * (kBacklog + 1));
    for (const char* name : {"line-a", "line-b"})
        EXPECT_EQ(CentralCount(QStringLiteral("SELECT count(*) FROM jobs WHERE station = '%1'").arg(QLatin1String(name))),
                  kBacklog + 1)
            << name;
}

// The URL's password reaches the server and nothing else: not the output of
// any command, not a log line (the central history away included), not a file
// the program writes, not a worker's command line.
TEST_F(CentralLineTest, APasswordInTheUrlAppearsNowhere)
{
    const QByteArray password = central.password.toUtf8();
    const std::unique_ptr<TcpRelay> relay = RelayTo(*server, &central);
    Station gang({QStringLiteral("--all"), QStringLiteral("getversion")}, QStringLiteral("amps=2"), central,
                 QStringLiteral("line-1"));
    gang.Start();
    QSet<QString> commandLines;
    // Looks through /proc about every 20 ms for as long as the gang runs. A process belongs to
    // this gang if its working directory lies in the gang's folder or below it, which includes a
    // worker in a folder of its own.
    while (!gang.process.waitForFinished(20)) {
        QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString pid = it.next();
            if (QFile::symLinkTarget(pid + QStringLiteral("/cwd")).startsWith(gang.work.path()))
                commandLines.insert(QString::fromUtf8(FileAt(pid + QStringLiteral("/cmdline"))));
        }
    }
    std::vector<ProcessRun> runs = {gang.Finish()};
    EXPECT_EQ(runs[0].exitCode, 0) << runs[0].err.constData();
    // Without this check the next loop could pass for lack of anything to look at, for example if
    // the workers were too quick to be seen.
    EXPECT_TRUE(std::any_of(commandLines.begin(), commandLines.end(),
                            [](const QString& c) { return c.contains(QLatin1String("--gang-worker")); }))
        << "no worker was seen";
    for (const QString& c : commandLines)
        EXPECT_FALSE(c.toUtf8().contains(password)) << qPrintable(c);

    const QStringList commands[] = {
        {QStringLiteral("--history")},
        {QStringLiteral("--history"), QStringLiteral("--json")},
        {QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--json")},
        {QStringLiteral("--history"), QStringLiteral("--sync")},
    };
    for (const QStringList& args : commands)
        runs.push_back(RunBeside(gang, args, central));
    relay->Cut();
    {
        // A job is run in the gang's folder while the connection is cut, so that whatever the
        // program writes about the outage ends up among the files searched at the end.
        Station away({QStringLiteral("getversion")}, QStringLiteral("1"), central, QStringLiteral("line-1"));
        away.process.setWorkingDirectory(gang.work.path());
        away.SetEnv(QStringLiteral("HALVO_HISTORY_LOCAL"), gang.work.filePath(QStringLiteral("history.sqlite")));
        runs.push_back(away.Run());
        EXPECT_EQ(runs.back().exitCode, 0);
        EXPECT_TRUE(runs.back().out.contains("The central job history cannot be reached")) << runs.back().out.constData();
    }
    // The same commands again during the outage. Only their text matters here, so their exit
    // status is not checked.
    for (const QStringList& args : commands)
        runs.push_back(RunBeside(gang, args, central));
    QString error;
    ASSERT_TRUE(relay->Restore(&error)) << qPrintable(error);
    CentralDatabase wrong = central;
    // The relay is back, so this failure comes from the server, which has no such database. Its
    // error is another text that could repeat the URL.
    wrong.url.replace(central.name, QStringLiteral("no_such_database"));
    runs.push_back(RunBeside(gang, {QStringLiteral("--history")}, wrong));
    EXPECT_EQ(runs.back().exitCode, 1);

    QByteArray said;
    for (const ProcessRun& r : runs)
        said += r.out + r.err;
    // The URL is named, without its password.
    EXPECT_TRUE(said.contains(QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
                                  .arg(central.role)
                                  .arg(relay->Port())
                                  .arg(central.name)
                                  .toUtf8()))
        << said.constData();
    // Means something only together with the check before it: the URL does appear in the collected
    // output, so the password was left out of it and not merely never near it.
    EXPECT_FALSE(said.contains(password)) << said.constData();
    // Hidden files and subfolders are included, which covers the workers' folders and any file
    // whose name starts with a dot.
    QDirIterator files(gang.work.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int looked = 0;
    while (files.hasNext()) {
        const QString file = files.next();
        ++looked;
        EXPECT_FALSE(FileAt(file).contains(password)) << qPrintable(file);
    }
    // A lower limit, so that an empty or wrong folder cannot pass as free of the password.
    EXPECT_GE(looked, 6) << "the history, the logs and the result files";
}

// The line's web server over the central history: a gang's ports as its
// shift leaves them, told at once to the page's events by the notification
// of each publication, --history --stats's figures, a role that may only
// SELECT, and a central history that goes away and comes back.
TEST_F(CentralLineTest, TheLinesServerShowsEachGangAsItPublishesAndOutlivesTheCentralHistory)
{
    Station first({QStringLiteral("--all"), QStringLiteral("getversion")}, QStringLiteral("amps=2"), central,
                  QStringLiteral("line-1"));
    ASSERT_EQ(first.Run().exitCode, 0);

    // From here on central.url leads through the relay, so the web server below reads through it
    // and loses the history when it is cut. The first gang was built before and talks to the
    // server directly.
    const std::unique_ptr<TcpRelay> relay = RelayTo(*server, &central);
    Station viewer({}, QString(), central, QStringLiteral("viewer"));
    LineServer web(viewer);
    LiveEvents live(web);
    // Gives the first station of a line document. For a document without rows Qt returns an
    // undefined value and this an empty object, which is how the wait below tells that no station
    // is shown yet.
    const auto station = [](const QJsonObject& d) {
        return d.value(QStringLiteral("rows")).toArray().at(0).toObject();
    };
    ASSERT_TRUE(live.WaitFor([&](const QJsonObject& d) { return !station(d).isEmpty(); }));
    EXPECT_EQ(station(live.documents.front()).value(QStringLiteral("done")).toInt(), 2);
    EXPECT_FALSE(station(live.documents.front()).value(QStringLiteral("ended")).isNull());

    // A second gang: its shift replaces the first's, and the page hears of it.
    Station second({QStringLiteral("--all"), QStringLiteral("getversion")}, QStringLiteral("amps=3"), central,
                   QStringLiteral("line-1"));
    ASSERT_EQ(second.Run().exitCode, 0);
    // The gang has ended, but the event may still be on its way, and earlier publications of the
    // same shift show fewer jobs done. So the test waits for the document with three done and an
    // end time.
    ASSERT_TRUE(live.WaitFor([&](const QJsonObject& d) {
        const QJsonObject s = station(d);
        return s.value(QStringLiteral("done")).toInt() == 3 && !s.value(QStringLiteral("ended")).isNull();
    })) << QJsonDocument(live.documents.back()).toJson().constData();
    const QJsonObject line = station(web.Get(QStringLiteral("/api/line")).json());
    EXPECT_EQ(line.value(QStringLiteral("station")).toString(), QStringLiteral("line-1"));
    EXPECT_EQ(line.value(QStringLiteral("shift")).toString(), QStringLiteral("gang"));
    // Three and not five: the line shows the current shift only. The metrics further down count
    // the jobs of both gangs and give 2 + 3 = 5.
    EXPECT_EQ(line.value(QStringLiteral("done")).toInt(), 3);
    const QJsonArray ports = line.value(QStringLiteral("ports")).toArray();
    ASSERT_EQ(ports.size(), 3);
    for (const QJsonValue& p : ports) {
        EXPECT_EQ(p.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("done"));
        EXPECT_TRUE(p.toObject().value(QStringLiteral("usb_serial")).toString().startsWith(QLatin1String("SIM")));
    }

    const ProcessRun stats = RunBeside(first, {QStringLiteral("--history"), QStringLiteral("--stats"),
                                               QStringLiteral("--by"), QStringLiteral("station"), QStringLiteral("--json")},
                                       central);
    ASSERT_EQ(stats.exitCode, 0) << stats.err.constData();
    // The web page and the command must give the same figures for the same question, down to each
    // row.
    EXPECT_EQ(web.Get(QStringLiteral("/api/stats?by=station")).json().value(QStringLiteral("rows")),
              QJsonDocument::fromJson(stats.out).object().value(QStringLiteral("rows")));
    EXPECT_TRUE(web.Get(QStringLiteral("/metrics")).body.contains("halvo_jobs_total{station=\"line-1\",result=\"0\"} 5\n"));

    // The central history goes: the answers say so, the server goes on, and
    // once it is back it reads again.
    // The page's events say so too, and give the line again once it is back.
    relay->Cut();
    ASSERT_TRUE(WaitFor([&] { return web.Get(QStringLiteral("/api/line")).status == 503; }));
    // Remembers how many documents had come by the time the outage showed. The last wait asks for
    // more than that, so a line document from before the outage cannot pass for the recovery.
    const size_t before = live.documents.size();
    const auto isError = [](const QJsonObject& d) {
        return d.value(QStringLiteral("format")).toString() == QStringLiteral("halvo-loader-error");
    };
    ASSERT_TRUE(live.WaitFor(isError));
    QString error;
    ASSERT_TRUE(relay->Restore(&error)) << qPrintable(error);
    ASSERT_TRUE(WaitFor([&] { return web.Get(QStringLiteral("/api/line")).status == 200; }));
    ASSERT_TRUE(WaitFor([&] {
        return live.documents.size() > before && !isError(live.documents.back()) &&
               live.documents.back().value(QStringLiteral("format")).toString() == QStringLiteral("halvo-loader-line");
    }));
    const ProcessRun stopped = web.Stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.constData();
    EXPECT_TRUE(stopped.err.contains("The history is read again")) << stopped.err.constData();
    // Several requests failed during the outage, yet the server reports it once. It notes the
    // return once it can read again.
    EXPECT_EQ(stopped.err.count("The history cannot be read"), 1) << "the outage is said once" << stopped.err.constData();
    EXPECT_FALSE(stopped.out.contains(central.password.toUtf8()) || stopped.err.contains(central.password.toUtf8()));

    // A role that may only SELECT serves the same line.
    {
        CentralLook look(*server, central.name);
        look.Exec(QStringLiteral("CREATE ROLE %1_ro LOGIN PASSWORD 'only-select'").arg(central.role));
        // In PostgreSQL this grant covers the tables that exist at the time and none made later,
        // so it has to come after the gangs' runs, when the tables are there.
        look.Exec(QStringLiteral("GRANT SELECT ON ALL TABLES IN SCHEMA public TO %1_ro").arg(central.role));
    }
    CentralDatabase reader = central;
    // Leads straight to the server with the new role. The server program has to serve the line
    // without writing anything, since the role has no right to.
    reader.url = server->Url(central.role + QStringLiteral("_ro"), QStringLiteral("only-select"), central.name);
    Station selectOnly({}, QString(), reader, QStringLiteral("viewer"));
    LineServer readOnly(selectOnly);
    const WebAnswer answer = readOnly.Get(QStringLiteral("/api/line"));
    EXPECT_EQ(answer.status, 200) << answer.body.constData();
    EXPECT_EQ(station(answer.json()).value(QStringLiteral("done")).toInt(), 3);
}

} // namespace
} // namespace halvo::test
