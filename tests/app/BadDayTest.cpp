// A bad day on the line, through the real program: three stations on faulty
// simulated amplifiers (rejected images, amplifiers pulled out at a message,
// silent ones) work their shifts against one central history, each logging
// in as its own writer, while the server is stopped and started twice, one
// station's link is cut for 20 s, one station is killed during a sync and
// started again, and one station's disk fills for a moment. At the end the
// central history holds every station's rows, each once and field for field,
// every line of each station's record has its row, the audit agrees on every
// station, and the statistics count the jobs the stations said they ran. On
// the machine's time, loopback only; the figures are printed.

#include "history/CentralHistory.h"
#include "history/LocalHistory.h"
#include "tests/app/ProgramRunner.h"
#include "tests/history/CentralServer.h"
#include "tests/history/SmallDisk.h"
#include "tools/SampleFirmware.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <csignal>
#include <cstdio>
#include <map>

namespace halvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// The jobs one station's lines told of.
struct Told {
    int started = 0;
    int done = 0;
    int failed = 0;
};

Told Count(const QByteArray& out)
{
    Told t;
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 3 || !words[0].startsWith("sim-"))
            continue;
        if (words[1] == "working" && words[2].startsWith("SIM"))
            ++t.started;
        else if (words[1] == "done")
            ++t.done;
        else if (words[1] == "failed")
            ++t.failed;
    }
    return t;
}

// The jobs begun and not ended in the output of a station that was killed.
int InFlight(const QByteArray& out)
{
    std::map<QByteArray, bool> working;
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 3 || !words[0].startsWith("sim-"))
            continue;
        if (words[1] == "working" && words[2].startsWith("SIM"))
            working[words[0]] = true;
        else if (words[1] == "done" || words[1] == "failed")
            working[words[0]] = false;
    }
    return int(std::count_if(working.begin(), working.end(), [](const auto& w) { return w.second; }));
}

// A row's fields but the number it has in the history it was read from.
QStringList Fields(const HistoryRow& r)
{
    const auto number = [](const auto& v) { return v ? QString::number(*v) : QStringLiteral("(unset)"); };
    return {r.started, r.ended, r.mode, r.job, r.port, r.usbSerial, r.ampSerial, r.versionBefore, r.versionAfter,
            r.filePath, number(r.fileSize), r.fileCrc, number(r.result), r.programVersion, r.station, r.uuid,
            r.imageSha256, r.signingKey, r.signedVersion, number(r.seconds), QString::number(r.revision)};
}

std::vector<HistoryRow> Rows(HistoryReader& history)
{
    QString error;
    std::optional<std::vector<HistoryRow>> rows = history.Read({}, &error);
    EXPECT_TRUE(rows) << qPrintable(error);
    return rows.value_or(std::vector<HistoryRow>{});
}

// One station of the line: its folder (every run's working folder), its
// local history, its writer role, the relay it reaches the central history
// through, and what its runs said.
struct Bay {
    QString name;
    QStringList args;
    QString sim;
    QTemporaryDir folder;
    QString localPath;
    std::unique_ptr<TcpRelay> relay;
    QString url;
    std::vector<std::unique_ptr<Program>> runs;
    QByteArray out;        // every run's standard output, in order
    QByteArray killedRun;  // the output of the run that was killed

    Program& Run() { return *runs.back(); }
    std::unique_ptr<Program> Command(const QStringList& arguments, const QString& knobs) const
    {
        auto p = std::make_unique<Program>(arguments, knobs);
        p->process.setWorkingDirectory(folder.path());
        p->SetEnv(QStringLiteral("HALVO_HISTORY"), url);
        p->SetEnv(QStringLiteral("HALVO_HISTORY_LOCAL"), localPath);
        p->SetEnv(QStringLiteral("HALVO_STATION"), name);
        return p;
    }
    void Start()
    {
        runs.push_back(Command(args, sim));
        Run().Start();
    }
    void Read()
    {
        Program& p = Run();
        if (p.process.state() != QProcess::NotRunning)
            p.process.waitForReadyRead(5);
        out += p.process.readAllStandardOutput();
    }
    int Ended() const
    {
        const Told t = Count(out);
        return t.done + t.failed;
    }
};

// The rows of this station's local history the central history holds at the
// revision the station has not yet marked sent: a sync is between the
// server's taking them and the station's hearing of it. The central history
// is looked at first: a row found there and then unsent here is in flight.
int RowsInFlight(CentralLook& central, QSqlDatabase& local, const QString& station)
{
    QSet<QString> there;
    QSqlQuery c(QSqlDatabase::database(central.ConnectionName(), false));
    if (!c.exec(QStringLiteral("SELECT uuid::text || '/' || revision FROM jobs WHERE station = '%1'").arg(station)))
        return 0;
    while (c.next())
        there.insert(c.value(0).toString());
    QSqlQuery l(local);
    if (!l.exec(QStringLiteral("SELECT uuid || '/' || revision FROM jobs WHERE revision > sent_revision")))
        return 0;
    int inFlight = 0;
    while (l.next())
        inFlight += there.contains(l.value(0).toString()) ? 1 : 0;
    return inFlight;
}

TEST(BadDayTest, TheLineLosesNoRowAndDoublesNoneThroughABadDay)
{
    QElapsedTimer took;
    took.start();
    SmallDisk disk("8m");
    ASSERT_TRUE(disk.mounted) << "cannot mount a small tmpfs for the station whose disk fills (the test needs root "
                                 "and mount -t tmpfs): "
                              << qPrintable(disk.why);

    // A server of the test's own: it is stopped and started again.
    PostgresServer server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << qPrintable(error);
    const QString database = QStringLiteral("line_history");
    const QString ownerRole = QStringLiteral("line_owner");
    const QString ownerPassword = QStringLiteral("Pw-owner-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    ASSERT_TRUE(server.MakeDatabase(database, ownerRole, ownerPassword, &error)) << qPrintable(error);
    const QString ownerUrl = server.Url(ownerRole, ownerPassword, database);
    CentralLook(server, database).Exec(QStringLiteral("ALTER ROLE %1 CREATEROLE").arg(ownerRole));
    const auto asOwner = [&](const QStringList& args) {
        Program p(args, QString());
        p.SetEnv(QStringLiteral("HALVO_HISTORY"), ownerUrl);
        p.Start();
        return p.Finish();
    };
    {
        const ProcessRun setup = asOwner({QStringLiteral("--history"), QStringLiteral("--setup-central")});
        ASSERT_EQ(setup.exitCode, 0) << setup.out.constData() << setup.err.constData();
    }

    // A: getversion; one amplifier silent, one pulled out at its second
    // message; killed during a sync and started again. B: getversion; one
    // amplifier announces its replies and sends nothing; its link is cut for
    // 20 s. C: programs; one image rejected, three amplifiers pulled out at a
    // message; the disk of its local history fills for a moment. Every
    // amplifier is taken off after its job and plugged in again.
    const QString plugging = QStringLiteral("unplug-after=50,replug-after=100,replugs=1000,");
    std::array<Bay, 3> bays;
    Bay& a = bays[0];
    Bay& b = bays[1];
    Bay& c = bays[2];
    a.name = QStringLiteral("line-a");
    a.args = {QStringLiteral("--station"), QStringLiteral("getversion")};
    a.sim = QStringLiteral("amps=4,") + plugging + QStringLiteral("3:no-reply,4:unplug=2");
    b.name = QStringLiteral("line-b");
    b.args = {QStringLiteral("--station"), QStringLiteral("getversion")};
    b.sim = QStringLiteral("amps=3,") + plugging + QStringLiteral("3:stall");
    c.name = QStringLiteral("line-c");
    c.args = {QStringLiteral("--station"), QStringLiteral("fw.s")};
    c.sim = QStringLiteral("amps=5,") + plugging + QStringLiteral("restart-delay=200,2:reject,3:unplug=3,4:unplug=6,5:unplug=9");
    {
        QFile image(c.folder.filePath(QStringLiteral("fw.s")));
        ASSERT_TRUE(image.open(QIODevice::WriteOnly));
        const std::string text = MakeSRecordFile({});
        image.write(text.data(), qsizetype(text.size()));
    }
    for (Bay& bay : bays) {
        const QString password =
            QStringLiteral("Pw-") + bay.name + u'-' + QUuid::createUuid().toString(QUuid::Id128).left(12);
        CentralLook(server, database)
            .Exec(QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD '%2' IN ROLE halvo_writer").arg(bay.name, password));
        bay.relay = std::make_unique<TcpRelay>(server.Port());
        ASSERT_TRUE(bay.relay->Start(&error)) << qPrintable(error);
        bay.url = server.Url(bay.name, password, database, bay.relay->Port());
        bay.localPath = &bay == &c ? disk.Path("history.sqlite") : bay.folder.filePath(QStringLiteral("history.sqlite"));
    }

    // The shifts, and the faults as they come.
    QStringList faults;
    const auto at = [&] { return QStringLiteral("%1 s").arg(double(took.elapsed()) / 1000, 0, 'f', 1); };
    std::optional<Clock::time_point> restoreB;
    const auto pump = [&] {
        for (Bay& bay : bays)
            bay.Read();
        if (restoreB && Clock::now() >= *restoreB) {
            restoreB.reset();
            QString why;
            EXPECT_TRUE(b.relay->Restore(&why)) << qPrintable(why);
            faults << at() + QStringLiteral(": line-b's link back");
        }
    };
    const auto waitUntil = [&](int ms, const std::function<bool()>& done) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() > until)
                return false;
            pump();
        }
        return true;
    };
    const auto pause = [&](int ms) { waitUntil(ms, [] { return false; }); };
    const auto allEnded = [&](int jobs) {
        return [&bays, jobs] {
            return std::all_of(bays.begin(), bays.end(), [jobs](const Bay& bay) { return bay.Ended() >= jobs; });
        };
    };
    const auto stopServer = [&] {
        QString why;
        ASSERT_TRUE(server.Stop(&why)) << qPrintable(why);
        faults << at() + QStringLiteral(": the server stopped");
        pause(3000);
        ASSERT_TRUE(server.Resume(&why)) << qPrintable(why);
        faults << at() + QStringLiteral(": the server started again");
    };

    for (Bay& bay : bays)
        bay.Start();
    ASSERT_TRUE(waitUntil(30000, allEnded(3))) << a.out.constData() << b.out.constData() << c.out.constData();

    stopServer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    pause(1000);

    b.relay->Cut();
    restoreB = Clock::now() + std::chrono::seconds(20);
    faults << at() + QStringLiteral(": line-b's link cut for 20 s");
    pause(1000);

    const int64_t filled = disk.Fill();
    ASSERT_GT(filled, 0) << "the small disk could not be filled";
    faults << at() + QStringLiteral(": line-c's disk full (%1 KiB filled)").arg(filled / 1024);
    // Full while a job of line-c begins, its row's first write meeting it,
    // and for 1.5 s at most: the row of a job that ends meanwhile waits in
    // its worker for 2 s at most, the worker's bound on its end.
    {
        const int before = Count(c.out).started;
        waitUntil(1200, [&] { return Count(c.out).started > before; });
        pause(300);
    }
    disk.Free();
    faults << at() + QStringLiteral(": line-c's disk freed");
    pause(1500);

    stopServer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    pause(1000);

    // A's answers come late, so that each of its syncs lasts a while; it is
    // killed once the server holds a row that A has not yet heard was taken.
    {
        a.relay->ReplyAfter(500);
        QSqlDatabase local = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("line-a-local"));
        local.setDatabaseName(a.localPath);
        local.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=20"));
        ASSERT_TRUE(local.open()) << qPrintable(local.lastError().text());
        {
            CentralLook look(server, database);
            ASSERT_TRUE(waitUntil(20000, [&] { return RowsInFlight(look, local, a.name) > 0; }))
                << "no sync of line-a was seen under way" << a.out.constData();
            ::kill(pid_t(a.Run().process.processId()), SIGKILL);
            faults << at() + QStringLiteral(": line-a killed during a sync");
            a.Run().process.waitForFinished();
            pump();
            // Dead, with a row the server took and it never heard of.
            EXPECT_GT(RowsInFlight(look, local, a.name), 0);
        }
        local.close();
        local = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("line-a-local"));
    }
    EXPECT_EQ(a.Run().process.exitStatus(), QProcess::CrashExit);
    a.killedRun = a.out;
    a.relay->Cut();
    a.relay->ReplyAfter(0);
    ASSERT_TRUE(a.relay->Restore(&error)) << qPrintable(error);
    // Its workers end with it (they are told to when it goes).
    ASSERT_TRUE(waitUntil(30000, [&] { return ProcessesWorkingIn(a.folder.path()) == 0; }));
    a.Start();
    faults << at() + QStringLiteral(": line-a started again");

    // The rest of the shifts: line-b's link back, 40 jobs or more each.
    ASSERT_TRUE(waitUntil(90000, [&] { return !restoreB && allEnded(40)(); }))
        << a.out.constData() << b.out.constData() << c.out.constData();
    pause(1000);
    for (Bay& bay : bays)
        bay.Run().process.terminate();
    for (Bay& bay : bays) {
        const ProcessRun run = bay.Run().Finish(60000);
        bay.out += run.out;
        EXPECT_EQ(bay.Run().process.exitStatus(), QProcess::NormalExit) << qPrintable(bay.name);
        EXPECT_EQ(run.exitCode, 1) << qPrintable(bay.name) << ": some jobs failed" << run.err.constData();
        EXPECT_EQ(ProcessesWorkingIn(bay.folder.path()), 0) << qPrintable(bay.name);
    }
    const double shiftsSeconds = double(took.elapsed()) / 1000;

    // The central history: each row once, and the rows of every station as
    // it has them, field for field.
    QString why;
    const std::optional<CentralHistoryUrl> url = CentralHistoryUrl::Parse(ownerUrl, &why);
    ASSERT_TRUE(url) << qPrintable(why);
    std::map<QString, QStringList> central;
    size_t centralRows = 0;
    {
        OpenedCentralHistory opened = CentralHistory::Open(*url);
        ASSERT_TRUE(opened.history) << qPrintable(opened.error);
        for (const HistoryRow& r : Rows(*opened.history)) {
            ++centralRows;
            EXPECT_TRUE(central.emplace(r.uuid, Fields(r)).second) << "doubled: " << qPrintable(r.uuid);
        }
    }
    std::map<QString, QStringList> local;
    for (Bay& bay : bays) {
        SCOPED_TRACE(qPrintable(bay.name));
        OpenedLocalHistory opened = LocalHistory::OpenReadOnly(bay.localPath);
        ASSERT_TRUE(opened.history) << qPrintable(opened.error);
        const std::vector<HistoryRow> rows = Rows(*opened.history);
        std::vector<const HistoryRow*> unused;
        for (const HistoryRow& r : rows) {
            EXPECT_EQ(r.station, bay.name);
            EXPECT_TRUE(local.emplace(r.uuid, Fields(r)).second) << "doubled: " << qPrintable(r.uuid);
            unused.push_back(&r);
        }
        // Oldest first: each line of the record takes the first row that fits.
        std::sort(unused.begin(), unused.end(), [](const HistoryRow* x, const HistoryRow* y) {
            return std::pair(x->started, x->id) < std::pair(y->started, y->id);
        });
        QString unsentWhy;
        EXPECT_EQ(opened.history->CountUnsent(&unsentWhy).value_or(-1), 0) << qPrintable(unsentWhy);

        // Every line of the station's record has its row.
        const QList<QByteArray> record = FileAt(bay.folder.filePath(QStringLiteral("StationLog.csv"))).split('\n');
        int lines = 0;
        for (qsizetype i = 1; i < record.size(); ++i) {
            const QList<QByteArray> cells = record[i].trimmed().split(',');
            if (cells.size() < 9)
                continue;
            ++lines;
            // The record times the job from the supervisor's side, the row
            // from the worker's: the row lies within the record's time.
            const QDateTime began = QDateTime::fromString(QString::fromLatin1(cells[8]), Qt::ISODate);
            const QDateTime ended = began.addMSecs(qint64(cells[7].toDouble() * 1000));
            const auto row = std::find_if(unused.begin(), unused.end(), [&](const HistoryRow* r) {
                return r && r->port == QLatin1String(cells[0]) && r->result && *r->result == cells[1].toInt() &&
                       r->usbSerial == QLatin1String(cells[3]) &&
                       QDateTime::fromString(r->started, Qt::ISODate).secsTo(began) <= 1 &&
                       ended.secsTo(QDateTime::fromString(r->ended, Qt::ISODate)) <= 1;
            });
            if (row == unused.end()) {
                QStringList near;
                for (const HistoryRow& r : rows)
                    if (r.port == QLatin1String(cells[0]) &&
                        std::abs(QDateTime::fromString(r.started, Qt::ISODate).secsTo(began)) <= 10)
                        near << Fields(r).join(u',');
                ADD_FAILURE() << "no row for the record's line " << record[i].constData() << "; rows near it:\n"
                              << qPrintable(near.join(u'\n'));
            }
            if (row != unused.end())
                *row = nullptr;
        }
        const Told told = Count(bay.out);
        EXPECT_EQ(lines, told.done + told.failed) << "a line of the record for each job said";
    }
    EXPECT_EQ(local.size(), centralRows);
    for (const auto& [uuid, fields] : local) {
        const auto there = central.find(uuid);
        if (there == central.end())
            ADD_FAILURE() << "missing centrally: " << qPrintable(fields.join(u','));
        else
            EXPECT_EQ(there->second, fields) << qPrintable(uuid);
    }
    for (const auto& [uuid, fields] : central)
        EXPECT_TRUE(local.count(uuid)) << "central only: " << qPrintable(fields.join(u','));

    // The audit agrees on every station.
    for (Bay& bay : bays) {
        std::unique_ptr<Program> audit = bay.Command({QStringLiteral("--history"), QStringLiteral("--audit")}, QString());
        audit->Start();
        const ProcessRun run = audit->Finish();
        EXPECT_EQ(run.exitCode, 0) << qPrintable(bay.name) << run.out.constData() << run.err.constData();
    }

    // The statistics count what the stations said: each job said done or
    // failed; of the run that was killed, also those of the jobs it had under
    // way whose rows were begun (a worker stopped before its job began has
    // none).
    const ProcessRun stats = asOwner({QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--by"),
                                      QStringLiteral("station"), QStringLiteral("--json")});
    ASSERT_EQ(stats.exitCode, 0) << stats.err.constData();
    std::map<QString, QJsonObject> byStation;
    for (const QJsonValue& v : QJsonDocument::fromJson(stats.out).object().value(QStringLiteral("rows")).toArray())
        byStation[v.toObject().value(QStringLiteral("group")).toString()] = v.toObject();
    ASSERT_EQ(byStation.size(), 3u) << stats.out.constData();
    std::printf("[ measured ] a bad day on the line, %zu row(s) compared:\n", centralRows);
    for (Bay& bay : bays) {
        SCOPED_TRACE(qPrintable(bay.name));
        const Told told = Count(bay.out);
        const int cutShort = InFlight(bay.killedRun);
        const QJsonObject s = byStation[bay.name];
        const auto figure = [&s](const char* key) { return s.value(QLatin1String(key)).toInt(-1); };
        EXPECT_GE(told.done + told.failed, 40);
        EXPECT_EQ(figure("jobs"), figure("done") + figure("failed") + figure("unfinished")) << stats.out.constData();
        EXPECT_EQ(figure("done"), told.done) << stats.out.constData();
        EXPECT_GE(figure("failed") + figure("unfinished"), told.failed) << stats.out.constData();
        EXPECT_LE(figure("failed") + figure("unfinished"), told.failed + cutShort) << stats.out.constData();
        std::printf("[ measured ]   %s: %d job(s) said (done %d, failed %d), %d cut short by the kill; "
                    "the statistics: jobs %d, done %d, failed %d, unfinished %d\n",
                    qPrintable(bay.name), told.done + told.failed, told.done, told.failed, cutShort, figure("jobs"),
                    figure("done"), figure("failed"), figure("unfinished"));
    }
    std::printf("[ measured ] the faults:\n");
    for (const QString& f : faults)
        std::printf("[ measured ]   %s\n", qPrintable(f));
    std::printf("[ measured ] the shifts took %.1f s, the test %.1f s\n", shiftsSeconds, double(took.elapsed()) / 1000);
}

} // namespace
} // namespace halvo::test
