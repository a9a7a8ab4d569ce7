// The program as another program starts it: its command line, its environment,
// its exit status, its result files and its output. On the machine's own time;
// runs that do not depend on each other run side by side, each in a folder of
// its own.

#include "core/ResultFiles.h"
#include "tests/app/ProgramRunner.h"
#include "tests/app/StatusLines.h"
#include "tools/SampleFirmware.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <memory>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

namespace halvo {
namespace {

using test::Program;
using test::ProcessRun;
using test::RunProgram;
using test::kStatusFd;
using test::StatusLineCount;
using test::StatusLinesInOrder;

std::string BadField()
{
    std::string text = MakeSRecordFile({});
    text[text.find("\r\nS3", 5000) + 20] = 'G';   // a data digit that is not hexadecimal
    return text;
}

TEST(ProgramProcessTest, HeadlessBatchRunMirrorsTheLogOnStandardOutput)
{
    const ProcessRun run = RunProgram({QStringLiteral("GetVersion")}, QStringLiteral("micro=1.200,flash=ABCDE,boot=7"));
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_TRUE(run.out.startsWith("Halvo USB Amplifier\nUSB Driver Ver 1.005\n\nMicro Ver: 1.200\nFlash Ver: A.B.C.DE\n"))
        << run.out.constData();
}

// A calling program follows the run on its status descriptor, here one that a
// removal cuts short: the stages up to the programming, the progress of each
// block sent, the serial number and the result. The log on standard output
// stays as it always was, and a standard error that is no terminal gets no
// progress line. (A whole run's lines: ProgrammingTest, on virtual time.)
void CheckStatusLinesOfARemovedRun(const ProcessRun& run)
{
    EXPECT_TRUE(StatusLinesInOrder(run.status, {"phase versions", "version micro 1.108", "phase start", "phase loading",
                                                "phase programming", "serial 48414C56102030405060708011223344",
                                                "progress 0/1000", "result -3"}));
    EXPECT_EQ(StatusLineCount(run.status, "result -3"), 1);
    EXPECT_EQ(StatusLineCount(run.status, "phase verifying"), 0);
    // Every block up to the removal at the 100th message, each once.
    EXPECT_EQ(StatusLineCount(run.status, "progress "), 96);
    EXPECT_TRUE(StatusLinesInOrder(run.status, {"progress 93/1000", "result -3"}));
    EXPECT_EQ(StatusLineCount(run.status, "progress 94/1000"), 0) << "the last block sent";
    EXPECT_FALSE(run.out.contains("progress ")) << run.out.constData();
    EXPECT_TRUE(run.err.isEmpty()) << "no progress line on a standard error that is no terminal";
}

// The exit status mirrors the outcome: 0 when the job did what was asked, 1
// for any other result code, 2 for a usage error or a run without a result.
// The result files stay as they are. Every row runs at once. The outcome of
// each job is proven on virtual time (BatchTest, ProgrammingTest,
// FaultMatrixTest, with the exit status the core gives main); here each exit
// status and each channel (standard output and error, a terminal, the status
// descriptor, the result files) once through the real program.
TEST(ProgramProcessTest, ExitStatusMirrorsTheOutcome)
{
    SampleFirmwareOptions checksum;
    checksum.badChecksumAt = 100;
    struct Row {
        const char* what;
        QStringList args;
        QString sim;
        std::string file;               // written as the first argument's file, when not empty
        int exitCode;
        QByteArray errorFile;           // LdrError.txt, "(missing)" when not written
        QByteArray versionFile;         // AmpVersion.txt
        QByteArray says;                // in standard output or standard error
    };
    const std::string firmware = MakeSRecordFile({});
    const Row rows[] = {
        {"help", {"--help"}, "1", {}, 0, "(missing)", "(missing)", "Exit status: 0 when"},
        {"short help", {"-h"}, "1", {}, 0, "(missing)", "(missing)", "Usage:"},
        {"version", {"--version"}, "1", {}, 0, "(missing)", "(missing)", "halvo-loader 2.25\n"},
        {"unknown option", {"--bogus"}, "1", {}, 2, "(missing)", "(missing)", "unknown option --bogus"},
        {"unknown option before a file", {"--bogus", "fw.s"}, "1", firmware, 2, "(missing)", "(missing)",
         "unknown option --bogus"},
        {"removed while programming, followed on a status descriptor", {"--status-fd", "3", "fw.s"}, "unplug=100",
         firmware, 1, "-3\r\n", "(missing)", "USB Error, Programming terminated"},
        {"removed while programming, watched on a terminal", {"fw.s"}, "unplug=100", firmware, 1, "-3\r\n",
         "(missing)", "blocks/s"},
        // The upgrade lies beside the program: found, it is what goes out (a
        // missing one would end the run with -2 before any block).
        {"boot-loader upgrade, removed while programming", {"fw.s"}, "micro=1.003,unplug=100", firmware, 1,
         "-3\r\n", "(missing)", "Uploading new boot loader"},
        {"no amplifier, what follows the file ignored", {"fw.s", "--ignored"}, "absent", firmware, 1, "-1\r\n",
         "(missing)", {}},
        {"bad checksum", {"fw.s"}, "1", MakeSRecordFile(checksum), 1, "-2\r\n", "(missing)", "Checksum error, try again"},
        {"missing file", {"nowhere.s"}, "1", {}, 1, "-2\r\n", "(missing)", {}},
        {"another extension", {"notes.txt"}, "1", "not firmware", 2, "(missing)", "(missing)",
         "neither a .s nor a .up firmware file"},
        {"a field that is not hexadecimal", {"fw.s"}, "micro=1.105", BadField(), 2, "(missing)", "(missing)",
         "is not hexadecimal"},
        {"versions", {"getversion"}, "1", {}, 0, "0\r\n", "1.108\r\n2.001\r\n1.0.12.255\r\n", {}},
        {"old USB interface", {"GETVERSION"}, "product=Ver 0.900", {}, 1, "0\r\n", "-6\r\n", {}},
        {"not a version reply", {"getversion"}, "wrong-id", {}, 1, "-5\r\n", "-5\r\n", {}},
        {"no amplifier for the versions", {"getversion"}, "absent", {}, 1, "-1\r\n", "-1\r\n", {}},
        {"a file that would be programmed", {"--check", "fw.s"}, {}, firmware, 0, "(missing)", "(missing)",
         "would be programmed"},
        {"a file that would be refused", {"--check", "fw.s"}, {}, MakeSRecordFile(checksum), 1, "(missing)",
         "(missing)", "refused at line 100"},
    };
    std::vector<std::unique_ptr<Program>> programs;
    for (const Row& row : rows) {
        const bool terminal = QByteArray(row.what).contains("terminal");
        auto p = std::make_unique<Program>(row.args, row.sim, row.args.contains(QStringLiteral("--status-fd")),
                                           terminal ? Program::StandardError::Terminal : Program::StandardError::Pipe);
        if (!row.file.empty())
            p->Write(row.args.contains(QStringLiteral("notes.txt")) ? QStringLiteral("notes.txt") : QStringLiteral("fw.s"),
                     row.file);
        p->Start();
        programs.push_back(std::move(p));
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const ProcessRun run = programs[i]->Finish();
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.constData();
        EXPECT_EQ(programs[i]->File(kErrorFileName), row.errorFile);
        EXPECT_EQ(programs[i]->File(kVersionFileName), row.versionFile);
        EXPECT_TRUE(run.out.contains(row.says) || run.err.contains(row.says))
            << row.says.constData() << "\n" << run.out.constData() << run.err.constData();
        if (row.args.contains(QStringLiteral("--status-fd")))
            CheckStatusLinesOfARemovedRun(run);
        if (QByteArray(row.what).contains("terminal")) {
            // One line redrawn in place for each of the 96 blocks sent (the
            // terminal turns the one line end into "\r\n"), and ended once.
            EXPECT_EQ(run.err.count('\r'), 96 + 1) << run.err.right(200).constData();
            EXPECT_TRUE(run.err.contains(" 96/1024 blocks")) << run.err.right(200).constData();
            EXPECT_FALSE(run.err.contains(" 97/1024 blocks")) << run.err.right(200).constData();
            EXPECT_EQ(run.err.count('\n'), 1) << run.err.right(200).constData();
            EXPECT_TRUE(run.err.endsWith("\n")) << run.err.right(200).constData();
            EXPECT_TRUE(run.out.contains("USB Error, Programming terminated")) << run.out.constData();
        }
    }
}

// Whatever shows nothing loads no window machinery: with a Qt platform that
// does not exist, every headless form of the program still does its work, a
// whole programming run among them (a program that reached for the platform
// would end at once, as the window does).
TEST(ProgramProcessTest, HeadlessRunsLoadNoPlatformPlugin)
{
    struct Row {
        QStringList args;
        QString sim;
        int exitCode;
        const char* says;         // on standard output
        QByteArray errorFile;     // LdrError.txt
    };
    const std::string firmware = MakeSRecordFile({});
    const QByteArray none = "(missing)";
    const Row rows[] = {
        {{"getversion"}, "1", 0, "Micro Ver: 1.108", "0\r\n"},
        // A whole programming run, from the file to its blocks, the check of
        // the image, the finish and the result.
        {{"fw.s"}, "1", 0, "Amplifier Programmed Sucessfully", "0\r\n"},
        {{"--gang-worker", "--amp", "sim-1", "--", "getversion"}, "1", 0, "Micro Ver: 1.108", "0\r\n"},
        {{"--check", "fw.s"}, "1", 0, "would be programmed", none},
        {{"--list"}, "1", 0, "sim-1", none},
        {{"--history"}, "1", 0, "getversion", none},
        {{"--post-start-job", "1"}, "1", 1, "", none},
    };
    std::vector<std::unique_ptr<Program>> programs;
    for (const Row& row : rows) {
        auto p = std::make_unique<Program>(row.args, row.sim);
        p->SetEnv(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        p->Write(QStringLiteral("fw.s"), firmware);
        if (row.args.contains(QStringLiteral("--history"))) {
            // A job to show first.
            Program job({QStringLiteral("getversion")}, QStringLiteral("1"));
            job.SetEnv(QStringLiteral("HALVO_HISTORY"), p->work.filePath(QStringLiteral("history.sqlite")));
            job.Start();
            EXPECT_EQ(job.Finish().exitCode, 0);
        }
        p->Start();
        programs.push_back(std::move(p));
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(rows[i].args.join(u' ').toStdString());
        const ProcessRun run = programs[i]->Finish();
        EXPECT_EQ(run.exitCode, rows[i].exitCode) << run.err.constData();
        EXPECT_TRUE(run.out.contains(rows[i].says)) << run.out.constData();
        EXPECT_FALSE(run.err.contains("platform plugin")) << run.err.constData();
        EXPECT_EQ(programs[i]->File(kErrorFileName), rows[i].errorFile);
    }
    // The window needs a platform, and says so.
    Program window({}, QStringLiteral("1"));
    window.SetEnv(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
    window.Start();
    const ProcessRun run = window.Finish();
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains("platform plugin")) << run.err.constData();
}

// The shared objects a running process has mapped.
QByteArray MappedFiles(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
}

// A process that shows nothing maps no window library: a batch run without a
// display and a gang worker take neither Qt Widgets nor Qt Gui, while the
// window (on the offscreen platform) loads the window part and Widgets with it.
// Each is looked at while it runs, then stopped.
TEST(ProgramProcessTest, HeadlessRunsMapNoWindowLibraryAndTheWindowLoadsItsPart)
{
    struct Row {
        const char* what;
        QStringList args;
        const char* running;   // a status line of the run under way
        bool window;
    };
    const Row rows[] = {
        {"a batch run", {"--status-fd", "3", "fw.s"}, "phase programming", false},
        {"a gang worker", {"--gang-worker", "--amp", "sim-1", "--status-fd", "3", "--", "fw.s"}, "phase programming",
         false},
        {"the window", {"--status-fd", "3"}, "version micro", true},
    };
    std::vector<std::unique_ptr<Program>> programs;
    for (const Row& row : rows) {
        auto p = std::make_unique<Program>(row.args, QStringLiteral("1"), true);
        p->Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
        p->Start();
        programs.push_back(std::move(p));
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        Program& p = *programs[i];
        EXPECT_TRUE(p.WaitForStatus(rows[i].running)) << p.File("status.txt").constData();
        const QByteArray maps = MappedFiles(p.process.processId());
        EXPECT_TRUE(maps.contains("/libQt6Core.so")) << maps.constData();
        EXPECT_EQ(maps.contains("/libQt6Widgets.so"), rows[i].window) << maps.constData();
        EXPECT_EQ(maps.contains("/libQt6Gui.so"), rows[i].window) << maps.constData();
        EXPECT_EQ(maps.contains("/halvo-loader-windows.so"), rows[i].window) << maps.constData();
        ::kill(pid_t(p.process.processId()), SIGTERM);
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const ProcessRun run = programs[i]->Finish();
        // Interrupted: a batch job ends with -4, the window closes.
        EXPECT_EQ(run.exitCode, rows[i].window ? ExitOk : ExitFailed) << run.err.constData();
    }
}

TEST(ProgramProcessTest, UnreadableSimulationKnobIsNamed)
{
    const ProcessRun run = RunProgram({}, QStringLiteral("busy=many"));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains("busy")) << run.err.constData();
}

TEST(ProgramProcessTest, StartMessageClientNeedsARunningProgramAndANumber)
{
    ProcessRun run = RunProgram({QStringLiteral("--post-start-job"), QStringLiteral("1")}, QString());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains("no running program")) << run.err.constData();
    run = RunProgram({QStringLiteral("--post-start-job"), QStringLiteral("one")}, QString());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains("usage")) << run.err.constData();
    // A usage error touches nothing: the previous run's result stays.
    Program p({QStringLiteral("--status-fd"), QStringLiteral("9"), QStringLiteral("getversion")}, QString());
    p.Write(QStringLiteral("LdrError.txt"), "-3\r\n");
    p.Start();
    run = p.Finish();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains("not an open file descriptor")) << run.err.constData();
    EXPECT_EQ(p.File("LdrError.txt"), "-3\r\n");
}

// Another program sends a start message while a batch run goes on, straight
// onto the program's socket. The service it asks for during a programming run
// waits whole until the run's exchange ends (here a removal a few hundred
// blocks in) and is then dropped by the batch close, named in the log; the run
// ends with its result and the process exits. (On virtual time, FaultMatrixTest
// holds the service through a whole programming run, and through a version
// query that gets no answer.)
TEST(ProgramProcessTest, AStartMessageDuringABatchRunIsHeldAndTheRunEnds)
{
    Program programming({QStringLiteral("--status-fd"), QString::number(kStatusFd), QStringLiteral("fw.s")},
                        QStringLiteral("unplug=300"), true);
    programming.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    programming.Start();
    // The message must land while the run writes the flash, however loaded
    // the machine: sent once the run says so.
    ASSERT_TRUE(programming.WaitForStatus("phase programming"));
    QLocalSocket socket;
    socket.connectToServer(programming.runtime.filePath(QStringLiteral("halvo-loader.sock")));
    ASSERT_TRUE(socket.waitForConnected(10000)) << qPrintable(socket.errorString());
    socket.write("WM_START_JOB 1\n");
    ASSERT_TRUE(socket.waitForBytesWritten(10000));
    socket.disconnectFromServer();

    const ProcessRun programmed = programming.Finish();
    EXPECT_EQ(programmed.exitCode, 1);
    EXPECT_EQ(programming.File(kErrorFileName), "-3\r\n") << programmed.out.constData();
    EXPECT_TRUE(programmed.out.contains("USB Error, Programming terminated\n")) << programmed.out.constData();
    EXPECT_TRUE(programmed.out.contains("Not started: the serial-number service\n")) << programmed.out.constData();
    EXPECT_FALSE(programmed.out.contains("Serial number checking")) << programmed.out.constData();
    EXPECT_FALSE(programmed.out.contains("Amplifier has a Serial Number")) << programmed.out.constData();
    // The run went on to the removal at the 300th message, every one of the
    // 296 blocks before it acknowledged.
    EXPECT_EQ(StatusLineCount(programmed.status, "progress "), 296) << programmed.status.right(200).constData();
    EXPECT_TRUE(StatusLinesInOrder(programmed.status, {"progress 289/1000", "result -3"}));
}

// A firmware file the user may not read: only an ordinary account can be
// refused, so the program runs as nobody. The run ends without a result.
TEST(ProgramProcessTest, AnUnreadableFileEndsAHeadlessRunWithStatusTwo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    constexpr uid_t kNobody = 65534;
    Program p({QStringLiteral("fw.s")}, QStringLiteral("micro=1.105"));
    const QString path = p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    ASSERT_EQ(chmod(qPrintable(path), 0600), 0);
    for (const QString& folder : {p.work.path(), p.runtime.path()})
        ASSERT_EQ(chmod(qPrintable(folder), 0777), 0);
    p.process.setChildProcessModifier([] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(127);
    });
    p.Start();
    const ProcessRun run = p.Finish(10000);
    EXPECT_EQ(run.exitCode, 2) << run.err.constData();
    EXPECT_TRUE(run.err.contains("Cannot open file")) << run.err.constData();
    EXPECT_TRUE(run.err.contains("no result file was written")) << run.err.constData();
    EXPECT_EQ(p.File(kErrorFileName), "(missing)");
}

} // namespace
} // namespace halvo
