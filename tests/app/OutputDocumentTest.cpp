// What the program gives other programs, through the real program: --list,
// --check, --history and --history --stats as one JSON document each, holding
// what the table and the CSV hold, errors on standard error; and a history
// database held locked by another process, which costs a run a log line and
// never its result.

#include "core/ResultFiles.h"
#include "tests/app/JsonAndCsv.h"
#include "tests/app/ProgramRunner.h"
#include "tools/SampleFirmware.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace halvo::test {
namespace {

// Runs the program once to its end and returns its exit code and both output streams, so a test
// can ask for the same data as JSON and as CSV and hold one against the other. With `in`, the run
// works in that Program's folder and reads its history.sqlite, which is how later runs see the
// rows of earlier jobs; without it, the run gets only its own Program. The folder and the variable
// are set before Start because a process takes both at launch.
ProcessRun RunHere(const QStringList& args, const QString& sim, const Program* in = nullptr)
{
    Program p(args, sim);
    if (in) {
        p.process.setWorkingDirectory(in->work.path());
        p.SetEnv(QStringLiteral("HALVO_HISTORY"), in->work.filePath(QStringLiteral("history.sqlite")));
    }
    p.Start();
    return p.Finish();
}

// Fills a JSON document and a text form from separate runs on equal input. For --check, the
// expected text lines are built out of the JSON values, so a field that differs between the two
// forms fails the test.
TEST(OutputDocumentTest, ListAndCheckPrintOneDocumentHoldingWhatTheirTextHolds)
{
    const ProcessRun json = RunHere({QStringLiteral("--list"), QStringLiteral("--json")}, QStringLiteral("amps=2"));
    const ProcessRun csv = RunHere({QStringLiteral("--list"), QStringLiteral("--csv")}, QStringLiteral("amps=2"));
    EXPECT_EQ(json.exitCode, 0) << json.err.constData();
    QJsonObject document;
    const QJsonArray amps = JsonRows(json, &document);
    EXPECT_EQ(document.value(QStringLiteral("format")).toString(), QStringLiteral("halvo-loader-list"));
    EXPECT_EQ(amps.size(), 2);
    ExpectJsonHoldsTheCsv(amps, csv.out);

    // Nothing present is no error of the document: an empty one, and the
    // exit status and the line on standard error as ever.
    const ProcessRun none =
        RunHere({QStringLiteral("--list"), QStringLiteral("--json")}, QStringLiteral("amps=1,1:absent"));
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(JsonRows(none).isEmpty());
    EXPECT_TRUE(none.err.contains("no amplifier found")) << none.err.constData();

    // Never started: it only lends its folder to the two firmware files. Each check below runs
    // from a folder of its own, which is why the files are passed by full path.
    Program place({}, QString());
    const std::string good = MakeSRecordFile({});
    place.Write(QStringLiteral("fw.s"), good);
    std::string bad = good;
    // Turns one S3 record, the first to start a line after offset 300000, into S0. The search
    // begins at the line break, so adding 2 lands on the "S"; two characters replace two, and the
    // rest of the file keeps its bytes and positions.
    bad.replace(bad.find("\r\nS3", 300000) + 2, 2, "S0");
    place.Write(QStringLiteral("bad.s"), bad);
    struct Case {
        const char* file;
        int exitCode;
    };
    for (const Case c : {Case{"fw.s", 0}, Case{"bad.s", 1}}) {
        SCOPED_TRACE(c.file);
        const QString path = place.work.filePath(QString::fromLatin1(c.file));
        const ProcessRun text = RunHere({QStringLiteral("--check"), path}, QString());
        const ProcessRun check = RunHere({QStringLiteral("--check"), path, QStringLiteral("--json")}, QString());
        EXPECT_EQ(check.exitCode, c.exitCode);
        EXPECT_EQ(text.exitCode, c.exitCode);
        const QJsonArray rows = JsonRows(check, &document);
        EXPECT_EQ(document.value(QStringLiteral("format")).toString(), QStringLiteral("halvo-loader-check"));
        // Stops the test here unless there is exactly one row, since rows[0] is read next.
        ASSERT_EQ(rows.size(), 1);
        const QJsonObject r = rows[0].toObject();
        EXPECT_EQ(r.value(QStringLiteral("path")).toString(), path);
        EXPECT_TRUE(text.out.startsWith(QStringLiteral("%1: %2 bytes, %3 records read\n")
                                            .arg(path)
                                            .arg(r.value(QStringLiteral("size")).toInteger())
                                            .arg(r.value(QStringLiteral("records")).toInteger())
                                            .toUtf8()))
            << text.out.constData();
        EXPECT_EQ(r.value(QStringLiteral("accepted")).toBool(), c.exitCode == 0);
        if (c.exitCode == 0) {
            EXPECT_TRUE(text.out.contains(
                QStringLiteral("image CRC-16 %1\n").arg(r.value(QStringLiteral("image_crc")).toString()).toUtf8()))
                << text.out.constData();
            EXPECT_TRUE(text.out.contains(QStringLiteral("the image names itself %1 %2\n")
                                              .arg(r.value(QStringLiteral("kind")).toString(),
                                                   r.value(QStringLiteral("version")).toString())
                                              .toUtf8()));
            // 0x3FFFF is 262143, one less than 256 * 1024.
            EXPECT_EQ(r.value(QStringLiteral("highest_address")).toInteger(), 0x3FFFF);
            // A key left out of the object reads as undefined, for which isNull() is false. The
            // field must therefore be present and hold null; the same goes for image_crc of a
            // refused file.
            EXPECT_TRUE(r.value(QStringLiteral("line")).isNull());
        } else {
            EXPECT_TRUE(r.value(QStringLiteral("image_crc")).isNull());
            EXPECT_TRUE(text.out.contains(QStringLiteral("refused at line %1: %2\n")
                                              .arg(r.value(QStringLiteral("line")).toInteger())
                                              .arg(r.value(QStringLiteral("refusal")).toString())
                                              .toUtf8()))
                << text.out.constData();
        }
    }
}

// Builds one history from three jobs, two done and one failed, then reads it back in each form.
// The jobs have to finish first, because the readers open the same database.
TEST(OutputDocumentTest, HistoryAndItsStatisticsPrintOneDocumentHoldingWhatTheCsvHolds)
{
    Program station({QStringLiteral("getversion")}, QStringLiteral("1"));
    station.SetEnv(QStringLiteral("HALVO_STATION"), QStringLiteral("line-4"));
    for (int job = 0; job < 2; ++job) {
        station.Start();
        EXPECT_EQ(station.Finish().exitCode, 0);
    }
    // A second Program with no amplifier, pointed at the station's folder and database so that its
    // failure becomes the third row there.
    Program failing({QStringLiteral("getversion")}, QStringLiteral("absent"));
    failing.process.setWorkingDirectory(station.work.path());
    failing.SetEnv(QStringLiteral("HALVO_HISTORY"), station.work.filePath(QStringLiteral("history.sqlite")));
    failing.Start();
    EXPECT_EQ(failing.Finish().exitCode, 1);

    // Each pair holds the JSON arguments first and the CSV arguments for the same question second;
    // the loop unpacks them in that order.
    const QStringList forms[][2] = {
        {{QStringLiteral("--history"), QStringLiteral("--json")}, {QStringLiteral("--history"), QStringLiteral("--csv")}},
        {{QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--json")},
         {QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--csv")}},
        {{QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--by"), QStringLiteral("day"),
          QStringLiteral("--json")},
         {QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--by"), QStringLiteral("day"),
          QStringLiteral("--csv")}},
    };
    for (const auto& [jsonArgs, csvArgs] : forms) {
        SCOPED_TRACE(qPrintable(csvArgs.join(u' ')));
        const ProcessRun json = RunHere(jsonArgs, QString(), &station);
        const ProcessRun csv = RunHere(csvArgs, QString(), &station);
        ASSERT_EQ(json.exitCode, 0) << json.err.constData();
        QJsonObject document;
        const QJsonArray rows = JsonRows(json, &document);
        EXPECT_EQ(document.value(QStringLiteral("source")).toString(), station.work.filePath(QStringLiteral("history.sqlite")));
        // Guards the comparison below, which would say little about two empty outputs.
        EXPECT_FALSE(rows.isEmpty());
        ExpectJsonHoldsTheCsv(rows, csv.out);
    }
    const QJsonArray all = JsonRows(RunHere({QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--json")},
                                        QString(), &station));
    ASSERT_EQ(all.size(), 1);
    const QJsonObject totals = all[0].toObject();
    EXPECT_EQ(totals.value(QStringLiteral("group")).toString(), QStringLiteral("all"));
    EXPECT_EQ(totals.value(QStringLiteral("jobs")).toInt(), 3);
    EXPECT_EQ(totals.value(QStringLiteral("done")).toInt(), 2);
    EXPECT_EQ(totals.value(QStringLiteral("failed")).toInt(), 1);
    // 2 of 3 is 66.666..., so the value has to arrive rounded to one decimal: EXPECT_DOUBLE_EQ
    // allows only a few units in the last place, and 66.67 would fail.
    EXPECT_DOUBLE_EQ(totals.value(QStringLiteral("yield_percent")).toDouble(), 66.7);

    // A history that cannot be read: standard output stays empty.
    Program broken({QStringLiteral("--history"), QStringLiteral("--json")}, QString());
    broken.Write(QStringLiteral("history.sqlite"), "no database");
    broken.Start();
    const ProcessRun run = broken.Finish();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
    EXPECT_TRUE(run.err.contains("cannot be read")) << run.err.constData();
}

// Another process holds the history locked while a batch run works: the run
// ends as it would, with one line for the lock. Freed during the run, the row
// lands; held past the run's end, one more line says the row was not written.
// Both runs go at once, each on a history of its own.
TEST(OutputDocumentTest, AHistoryHeldLockedByAnotherProcessCostsALogLineNotTheRun)
{
    struct Case {
        const char* what;
        bool freedDuringTheRun;
    };
    const Case cases[] = {{"freed during the run", true}, {"held past its end", false}};
    // Everything one locked run needs: the program, the test's own connection that holds the lock,
    // and the output read so far. It is kept by pointer, so moving it into the vector leaves the
    // running process where it is.
    struct Held {
        // Slow answers keep the job, and the loop that shows the line, going
        // while the lock is in the way.
        Program p{{QStringLiteral("getversion")}, QStringLiteral("latency=300")};
        QString name;
        QSqlDatabase db;
        QByteArray out;
        // The query lives only inside this call, so none is left using the connection when it is
        // closed and removed.
        void Exec(const char* sql)
        {
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(QString::fromLatin1(sql))) << sql << ": " << qPrintable(q.lastError().text());
        }
    };
    std::vector<std::unique_ptr<Held>> held;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = std::make_unique<Held>();
        const QString path = h->p.work.filePath(QStringLiteral("history.sqlite"));
        // Has to come before the lock is taken, so that the job meets a history that already
        // exists.
        EXPECT_EQ(RunHere({QStringLiteral("--history")}, QString(), &h->p).exitCode, 0);   // made, empty
        // Gives "lock-1" and "lock-0". The names must differ, because adding a connection under a
        // name in use replaces the earlier one.
        h->name = QStringLiteral("lock-%1").arg(c.freedDuringTheRun);
        h->db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), h->name);
        h->db.setDatabaseName(path);
        ASSERT_TRUE(h->db.open()) << qPrintable(h->db.lastError().text());
        // Takes the lock at once instead of at the first write, and holds it until COMMIT. It
        // precedes Start so that the program finds the history locked from the beginning.
        h->Exec("BEGIN EXCLUSIVE");
        h->p.Start();
        held.push_back(std::move(h));
    }
    for (size_t i = 0; i < held.size(); ++i) {
        Held& h = *held[i];
        if (!cases[i].freedDuringTheRun)
            continue;
        // At most 1500 passes of up to 20 ms each, 30 seconds in all. If the line never comes, the
        // lock is still released and the counts below report the failure.
        for (int waited = 0; waited < 30000 && !h.out.contains("The job history is held up"); waited += 20) {
            h.p.process.waitForReadyRead(20);
            h.out += h.p.process.readAllStandardOutput();
        }
        h.Exec("COMMIT");
    }
    for (size_t i = 0; i < held.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        Held& h = *held[i];
        // Finish comes before the COMMIT of the other case, so there the lock outlasts the
        // process.
        ProcessRun run = h.p.Finish();
        if (!c.freedDuringTheRun)
            h.Exec("COMMIT");
        h.db.close();
        // Reading the output during the wait took it out of the process, so it is put back in
        // front before lines are counted.
        run.out.prepend(h.out);
        EXPECT_EQ(run.exitCode, 0) << run.err.constData();
        EXPECT_EQ(h.p.File(kErrorFileName), "0\r\n");
        EXPECT_EQ(run.out.count("The job history is held up: "), 1) << run.out.constData();
        EXPECT_TRUE(run.out.contains("database is locked")) << run.out.constData();
        EXPECT_EQ(run.out.count("The job history is not kept: the rows of 1 job(s) could not be written before the "
                                "program ended"),
                  c.freedDuringTheRun ? 0 : 1)
            << run.out.constData();
        // Drops the last handle to the connection; removeDatabase expects none to be left.
        h.db = QSqlDatabase();
        QSqlDatabase::removeDatabase(h.name);
        // Reads the history back once the lock is gone. The variable holds JSON, despite its name.
        const ProcessRun csv = RunHere({QStringLiteral("--history"), QStringLiteral("--json")}, QString(), &h.p);
        const QJsonArray rows = JsonRows(csv);
        ASSERT_EQ(rows.size(), c.freedDuringTheRun ? 1 : 0) << csv.out.constData();
        if (c.freedDuringTheRun) {
            // With -99 as the default, a missing or null result cannot pass for 0.
            EXPECT_EQ(rows[0].toObject().value(QStringLiteral("result")).toInt(-99), 0);
        }
    }
}

} // namespace
} // namespace halvo::test
