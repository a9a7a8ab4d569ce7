// Several amplifiers on one machine, as a production line runs them: choosing
// one, listing them, programming all at once, and the history of every job. The
// real program as a process, on the machine's own time.

#include "line/Gang.h"
#include "core/ResultFiles.h"
#include "tests/app/ProgramRunner.h"
#include "tools/SampleFirmware.h"


#include <csignal>

namespace halvo::test {
namespace {

// The history as the program prints it for another program.
QList<QByteArray> HistoryCsv(const QString& historyPath, const QStringList& more = {})
{
    Program p(QStringList{QStringLiteral("--history"), QStringLiteral("--csv")} + more, QString());
    p.SetEnv(QStringLiteral("HALVO_HISTORY"), historyPath);
    p.Start();
    const ProcessRun run = p.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    QList<QByteArray> lines = run.out.split('\n');
    for (QByteArray& l : lines)
        l = l.trimmed();
    lines.removeAll(QByteArray());
    return lines;
}

// Reads the field `name` of a history CSV record (no field here holds a comma).
QByteArray Field(const QList<QByteArray>& csv, qsizetype row, const char* name)
{
    const qsizetype column = csv.front().split(',').indexOf(QByteArray(name));
    EXPECT_GE(column, 0) << name;
    return csv.at(row).split(',').value(column);
}

TEST(ProductionLineTest, ListShowsTheAmplifiersPresentAndFailsOnAnEmptyBus)
{
    struct Case {
        const char* sim;
        QStringList args;
        int exitCode;
        QByteArray out;
    };
    const Case cases[] = {
        {"amps=2", {QStringLiteral("--list"), QStringLiteral("--csv")}, 0,
         "port,node,manufacturer,product,usb_serial,usb_version\r\n"
         "sim-1,simulated,HALVO Audio Systems,Ver 1.005,SIM0001,1.005\r\n"
         "sim-2,simulated,HALVO Audio Systems,Ver 1.005,SIM0002,1.005\r\n"},
        {"amps=3,2:product=Ver x", {QStringLiteral("--list"), QStringLiteral("--amp"), QStringLiteral("serial:SIM0002")},
         0,
         "port   node       manufacturer         product  usb_serial  usb_version\n"
         "sim-2  simulated  HALVO Audio Systems  Ver x    SIM0002     ?\n"},
        {"amps=2,1:absent,2:absent", {QStringLiteral("--list"), QStringLiteral("--csv")}, 1,
         "port,node,manufacturer,product,usb_serial,usb_version\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        const ProcessRun run = RunProgram(c.args, QString::fromLatin1(c.sim));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.constData();
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err.contains("no amplifier found"), c.exitCode != 0);
    }
}

// A run with a selector sends its amplifier every message and the other none;
// a selector that matches nothing is said, and the job ends as without an
// amplifier. Programming through a selector, across the amplifier's restart,
// is what every gang worker does (below).
TEST(ProductionLineTest, ASelectorTouchesItsAmplifierAndNoOther)
{
    struct Case {
        const char* selector;
        int exitCode;
        QByteArray versionFile;   // its start
        bool asked[2];            // amplifiers 1 and 2 were sent messages
        const char* says;         // on standard output or standard error
    };
    const Case cases[] = {
        {"serial:SIM0002", 0, "1.200\r\n", {false, true},
         "Another amplifier arrived on port sim-1 (USB serial SIM0001): left alone"},
        {"sim-9", 1, "-1\r\n", {false, false}, "no amplifier matches --amp sim-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        Program p({QStringLiteral("--amp"), QString::fromLatin1(c.selector), QStringLiteral("getversion")}, QString());
        const QString trace = p.work.filePath(QStringLiteral("trace"));
        p.SetEnv(QStringLiteral("HALVO_SIM"), QStringLiteral("amps=2,2:micro=1.200,trace=") + trace);
        p.Start();
        const ProcessRun run = p.Finish();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.constData();
        EXPECT_TRUE(p.File(kVersionFileName).startsWith(c.versionFile)) << p.File(kVersionFileName).constData();
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(!FileAt(trace + QStringLiteral(".%1").arg(k + 1)).isEmpty() &&
                          QFile::exists(trace + QStringLiteral(".%1").arg(k + 1)),
                      c.asked[k])
                << "amplifier " << k + 1;
        EXPECT_TRUE(run.out.contains(c.says) || run.err.contains(c.says)) << run.out.constData() << run.err.constData();

        const QList<QByteArray> csv = HistoryCsv(p.work.filePath(QStringLiteral("history.sqlite")));
        ASSERT_EQ(csv.size(), 2) << csv.join('\n').constData();
        EXPECT_EQ(Field(csv, 1, "mode"), "batch");
        EXPECT_EQ(Field(csv, 1, "job"), "getversion");
        EXPECT_EQ(Field(csv, 1, "port"), c.exitCode == 0 ? "sim-2" : "");
        EXPECT_EQ(Field(csv, 1, "result"), c.exitCode == 0 ? "0" : "-1");
    }
}

TEST(ProductionLineTest, AGangProgramsEveryAmplifierAndReportsEachOnItsOwn)
{
    Program p({QStringLiteral("--all"), QStringLiteral("fw.s")}, QString());
    const QString flash = p.work.filePath(QStringLiteral("flash"));
    p.SetEnv(QStringLiteral("HALVO_SIM"), QStringLiteral("amps=2,2:reject,flash-out=") + flash);
    p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    p.Start();
    const ProcessRun run = p.Finish(90000);
    EXPECT_EQ(run.exitCode, 1) << run.err.constData();
    EXPECT_TRUE(run.out.contains("not picked up")) << run.out.constData();

    const QList<QByteArray> result = p.File(kGangResultFileName).split('\n');
    ASSERT_GE(result.size(), 3) << p.File(kGangResultFileName).constData();
    EXPECT_EQ(result[0], "port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds\r");
    EXPECT_TRUE(result[1].startsWith("sim-1,0,done,SIM0001,48414C56102030405060708011223344,1.108,1.110,"))
        << result[1].constData();
    EXPECT_TRUE(result[2].startsWith("sim-2,-7,image rejected,SIM0002,48414C56102030405060708011223345,1.108,,"))
        << result[2].constData();
    // Each worker keeps its own result files and log in its own folder.
    EXPECT_EQ(p.File("sim-1/LdrError.txt"), "0\r\n");
    EXPECT_EQ(p.File("sim-2/LdrError.txt"), "-7\r\n");
    EXPECT_TRUE(p.File("sim-1/halvo-loader.log").contains("Amplifier Programmed Sucessfully"));
    EXPECT_TRUE(FlashHolds(flash + QLatin1String(".1"), SampleImage({})));

    // Both workers wrote into one history at once; neither row was lost.
    const QList<QByteArray> csv = HistoryCsv(p.work.filePath(QStringLiteral("history.sqlite")));
    ASSERT_EQ(csv.size(), 3) << csv.join('\n').constData();
    std::map<QByteArray, QByteArray> resultByPort;
    for (qsizetype row = 1; row < csv.size(); ++row) {
        EXPECT_EQ(Field(csv, row, "mode"), "gang");
        // The file as given, not the gang's copy its workers programmed.
        EXPECT_EQ(Field(csv, row, "file_path"), p.work.filePath(QStringLiteral("fw.s")).toUtf8());
        EXPECT_FALSE(Field(csv, row, "ended").isEmpty());
        EXPECT_EQ(Field(csv, row, "file_crc").size(), 4);
        resultByPort[Field(csv, row, "port")] = Field(csv, row, "result");
    }
    EXPECT_EQ(resultByPort, (std::map<QByteArray, QByteArray>{{"sim-1", "0"}, {"sim-2", "-7"}}));
    const QList<QByteArray> one = HistoryCsv(p.work.filePath(QStringLiteral("history.sqlite")),
                                             {QStringLiteral("--amp"), QStringLiteral("sim-1")});
    ASSERT_EQ(one.size(), 2);
    EXPECT_EQ(Field(one, 1, "version_after"), "1.110");
}

// A signal aborts every worker; a second one, however soon, changes nothing:
// the gang still ends as a run ends, with its summary, and removes the copy
// of the image it kept in the runtime folder.
TEST(ProductionLineTest, AnInterruptedGangAbortsEveryWorkerAndLeavesNoProcess)
{
    Program p({QStringLiteral("--all"), QStringLiteral("fw.s")}, QStringLiteral("amps=2"));
    p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    p.Start();
    QByteArray out;
    for (int waited = 0; waited < 30000 && out.count("programming") < 2; waited += 50) {
        p.process.waitForReadyRead(50);
        out += p.process.readAllStandardOutput();
    }
    ASSERT_GE(out.count("programming"), 2) << out.constData();
    ASSERT_EQ(QDir(p.runtime.path()).entryList({QStringLiteral("halvo-loader-station.*")}, QDir::Dirs).size(), 1)
        << "the gang keeps its copy of the image there";
    p.process.terminate();
    for (int waited = 0; waited < 10000 && !out.contains("Interrupted (TERM)"); waited += 20) {
        p.process.waitForReadyRead(20);
        out += p.process.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("Interrupted (TERM)")) << out.constData();
    ::kill(pid_t(p.process.processId()), SIGINT);
    const ProcessRun run = p.Finish();
    EXPECT_EQ(p.process.exitStatus(), QProcess::NormalExit) << "no signal ends the gang the default way";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.endsWith("0 of 2 amplifier(s) done (interrupted)\n")) << run.out.constData();
    EXPECT_FALSE(run.out.contains("Interrupted")) << "a second signal asks nothing more: " << run.out.constData();
    const QStringList copies = QDir(p.runtime.path()).entryList({QStringLiteral("halvo-loader-station.*")}, QDir::Dirs);
    EXPECT_TRUE(copies.isEmpty()) << "the copy of the image is removed: " << qPrintable(copies.join(u' '));
    const QByteArray result = p.File(kGangResultFileName);
    EXPECT_TRUE(result.contains("\nsim-1,-4,aborted,")) << result.constData();
    EXPECT_TRUE(result.contains("\nsim-2,-4,aborted,")) << result.constData();
    EXPECT_EQ(p.File("sim-1/LdrError.txt"), "-4\r\n");
    EXPECT_EQ(ProcessesWorkingIn(p.work.path()), 0);
}

TEST(ProductionLineTest, AJobCutOffByACrashStaysUnfinishedInTheHistory)
{
    Program p({QStringLiteral("--status-fd"), QStringLiteral("3"), QStringLiteral("fw.s")}, QStringLiteral("1"), true);
    p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    p.Start();
    ASSERT_TRUE(p.WaitForStatus("phase programming"));
    ::kill(pid_t(p.process.processId()), SIGKILL);
    p.Finish();

    const QList<QByteArray> csv = HistoryCsv(p.work.filePath(QStringLiteral("history.sqlite")));
    ASSERT_EQ(csv.size(), 2) << csv.join('\n').constData();
    EXPECT_EQ(Field(csv, 1, "job"), "program");
    EXPECT_EQ(Field(csv, 1, "ended"), "");
    EXPECT_EQ(Field(csv, 1, "result"), "");
    EXPECT_EQ(Field(csv, 1, "version_before"), "1.108");
}

TEST(ProductionLineTest, AStartMessageReachesTheInstanceOfItsAmplifierOnly)
{
    Program window({QStringLiteral("--amp"), QStringLiteral("sim-2")}, QStringLiteral("amps=2"));
    window.Start();
    auto post = [&window](const QStringList& amp) {
        Program client(QStringList{QStringLiteral("--post-start-job"), QStringLiteral("7")} + amp, QString());
        QProcessEnvironment env = client.process.processEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), window.runtime.path());
        client.process.setProcessEnvironment(env);
        client.Start();
        return client.Finish().exitCode;
    };
    int delivered = 1;
    for (int waited = 0; waited < 10000 && delivered != 0; waited += 100) {
        delivered = post({QStringLiteral("--amp"), QStringLiteral("sim-2")});
        if (delivered != 0)
            QThread::msleep(100);
    }
    EXPECT_EQ(delivered, 0);
    EXPECT_NE(post({QStringLiteral("--amp"), QStringLiteral("sim-1")}), 0);
    EXPECT_NE(post({}), 0);
    // SIGTERM closes the window the way its close box does.
    window.process.terminate();
    EXPECT_EQ(window.Finish(10000).exitCode, 0);
}

// A history that cannot be written costs one log line, never a job's result.
TEST(ProductionLineTest, AHistoryThatCannotBeWrittenIsLoggedOnceAndTheJobStands)
{
    Program p({QStringLiteral("getversion")}, QStringLiteral("1"));
    p.Write(QStringLiteral("not-a-folder"), "a file where the history's folder should be");
    p.SetEnv(QStringLiteral("HALVO_HISTORY"), p.work.filePath(QStringLiteral("not-a-folder/history.sqlite")));
    p.Start();
    const ProcessRun run = p.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(p.File(kErrorFileName), "0\r\n");
    EXPECT_EQ(run.out.count("The job history is not kept: "), 1) << run.out.constData();
}

// A history that cannot be read is said, and --history fails. (A gang whose
// worker's folder is in the way, or whose summary cannot be written:
// GangRunTest and WorkerProcessTest.)
TEST(ProductionLineTest, AHistoryThatCannotBeReadIsSaidAndTheRunFails)
{
    Program p({QStringLiteral("--history")}, QStringLiteral("amps=2"));
    p.Write(QStringLiteral("history.sqlite"), "in the way, and no database");
    p.Start();
    const ProcessRun run = p.Finish();
    EXPECT_EQ(run.exitCode, 1) << run.out.constData();
    EXPECT_TRUE(run.err.contains("cannot be read")) << run.err.constData();
}

} // namespace
} // namespace halvo::test
