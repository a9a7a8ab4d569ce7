// The program as another program starts it: its command line, its environment,
// its exit status, its result files and its output. On the machine's own time;
// runs that do not depend on each other run side by side, each in a folder of
// its own.

#include "core/ResultFiles.h"
#include "tests/app/ProgramRunner.h"
#include "tools/SampleFirmware.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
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

// A calling program follows the run on its status descriptor: the stages, the
// progress of every block, the versions, the serial number and the result. The
// log on standard output stays as it always was.
void CheckStatusLines(const ProcessRun& run)
{
    const QList<QByteArray> lines = run.status.split('\n');
    auto at = [&](const char* line) { return lines.indexOf(QByteArray(line)); };
    EXPECT_GE(at("phase versions"), 0) << run.status.constData();
    EXPECT_GE(at("version micro 1.108"), 0);
    EXPECT_GE(at("version flash 1.0.12.255"), 0);
    EXPECT_LT(at("version micro 1.108"), at("phase start"));
    EXPECT_LT(at("phase start"), at("phase loading"));
    EXPECT_LT(at("phase loading"), at("phase programming"));
    EXPECT_LT(at("phase programming"), at("serial 48414C56102030405060708011223344"));
    EXPECT_LT(at("serial 48414C56102030405060708011223344"), at("progress 0/1000"));
    EXPECT_LT(at("progress 0/1000"), at("progress 1000/1000"));
    EXPECT_LT(at("progress 1000/1000"), at("phase verifying"));
    EXPECT_LT(at("phase verifying"), at("phase finishing"));
    EXPECT_LT(at("phase finishing"), at("result 0"));
    EXPECT_EQ(lines.count("result 0"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const QByteArray& l) { return l.startsWith("progress "); }),
              1024);
    EXPECT_FALSE(run.out.contains("progress ")) << run.out.constData();
    EXPECT_TRUE(run.err.isEmpty()) << "no progress line on a standard error that is no terminal";
}

// The exit status mirrors the outcome: 0 when the job did what was asked, 1
// for any other result code, 2 for a usage error or a run without a result.
// The result files stay as they are. Every row runs at once.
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
        {"programmed", {"fw.s", "--ignored"}, "1", firmware, 0, "0\r\n", "(missing)", "Amplifier Programmed Sucessfully"},
        {"programmed, followed on a status descriptor", {"--status-fd", "3", "fw.s"}, "1", firmware, 0, "0\r\n",
         "(missing)", "Amplifier Programmed Sucessfully"},
        {"programmed, watched on a terminal", {"fw.s"}, "1", firmware, 0, "0\r\n", "(missing)",
         "1024/1024 blocks"},
        {"rejected", {"fw.s"}, "reject", firmware, 1, "-7\r\n", "(missing)", "Upload Error, Try again"},
        {"no amplifier", {"fw.s"}, "absent", firmware, 1, "-1\r\n", "(missing)", {}},
        {"boot-loader upgrade", {"fw.s"}, "micro=1.003", firmware, 0, "0\r\n", "(missing)", "New Boot Loader needed"},
        {"removed while programming", {"fw.s"}, "unplug=100", firmware, 1, "-3\r\n", "(missing)",
         "USB Error, Programming terminated"},
        {"bad checksum", {"fw.s"}, "1", MakeSRecordFile(checksum), 1, "-2\r\n", "(missing)", "Checksum error, try again"},
        {"missing file", {"nowhere.s"}, "1", {}, 1, "-2\r\n", "(missing)", {}},
        {"another extension", {"notes.txt"}, "1", "not firmware", 2, "(missing)", "(missing)",
         "neither a .s nor a .up firmware file"},
        {"a field that is not hexadecimal", {"fw.s"}, "micro=1.105", BadField(), 2, "(missing)", "(missing)",
         "is not hexadecimal"},
        {"versions", {"getversion"}, "1", {}, 0, "0\r\n", "1.108\r\n2.001\r\n1.0.12.255\r\n", {}},
        {"old USB interface", {"GETVERSION"}, "product=Ver 0.900", {}, 1, "0\r\n", "-6\r\n", {}},
        {"no version reply", {"getversion"}, "no-reply", {}, 1, "-5\r\n", "-3\r\n", {}},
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
            CheckStatusLines(run);
        if (QByteArray(row.what).contains("terminal")) {
            // One line redrawn in place: carriage returns, and one line end.
            EXPECT_GE(run.err.count('\r'), 1000) << run.err.right(200).constData();
            EXPECT_TRUE(run.err.contains("100.0%  1024/1024 blocks")) << run.err.right(200).constData();
            EXPECT_TRUE(run.err.contains("blocks/s")) << run.err.right(200).constData();
        }
    }
}

// Whatever shows nothing loads no window machinery: with a Qt platform that
// does not exist, every headless form of the program still does its work (a
// program that reached for the platform would end at once, as the window does).
TEST(ProgramProcessTest, HeadlessRunsLoadNoPlatformPlugin)
{
    struct Row {
        QStringList args;
        int exitCode;
        const char* says;   // on standard output
    };
    const std::string firmware = MakeSRecordFile({});
    const Row rows[] = {
        {{"getversion"}, 0, "Micro Ver: 1.108"},
        {{"fw.s"}, 0, "Amplifier Programmed Sucessfully"},
        {{"--gang-worker", "--amp", "sim-1", "--", "getversion"}, 0, "Micro Ver: 1.108"},
        {{"--check", "fw.s"}, 0, "would be programmed"},
        {{"--list"}, 0, "sim-1"},
        {{"--history"}, 0, "getversion"},
        {{"--post-start-job", "1"}, 1, ""},
    };
    std::vector<std::unique_ptr<Program>> programs;
    for (const Row& row : rows) {
        auto p = std::make_unique<Program>(row.args, QStringLiteral("1"));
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

// Another program sends start messages while a batch run goes on. The service
// three seconds into a programming run waits whole until the run's exchange
// ends and is then dropped by the batch close, named in the log. The service
// asked for while the arrival's query waits for an answer that never comes ends
// at its own time-out, and the batch job held behind it runs. Either way the
// run ends with its result and the process exits. Both run at once.
TEST(ProgramProcessTest, StartMessagesDuringABatchRunAreHeldAndTheRunEnds)
{
    const QStringList status{QStringLiteral("--status-fd"), QString::number(kStatusFd)};
    Program programming(status + QStringList{QStringLiteral("fw.s")}, QStringLiteral("1"), true);
    programming.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    Program versions(status + QStringList{QStringLiteral("getversion")}, QStringLiteral("no-reply"), true);
    programming.Start();
    versions.Start();
    // Straight onto the program's socket, as another program writes it: the
    // message must land while the run is busy, however loaded the machine.
    auto post = [](const Program& to, int lParam) {
        QLocalSocket socket;
        socket.connectToServer(to.runtime.filePath(QStringLiteral("halvo-loader.sock")));
        ASSERT_TRUE(socket.waitForConnected(10000)) << qPrintable(socket.errorString());
        socket.write("WM_START_JOB " + QByteArray::number(lParam) + "\n");
        ASSERT_TRUE(socket.waitForBytesWritten(10000));
        socket.disconnectFromServer();
    };
    // Each message arrives while its run is busy: the version query waiting for
    // an answer, the programming run writing the flash.
    ASSERT_TRUE(versions.WaitForStatus("phase versions"));
    post(versions, 1);
    ASSERT_TRUE(programming.WaitForStatus("phase programming"));
    post(programming, 1);

    const ProcessRun programmed = programming.Finish();
    EXPECT_EQ(programmed.exitCode, 0);
    EXPECT_EQ(programming.File(kErrorFileName), "0\r\n") << programmed.out.constData();
    EXPECT_TRUE(programmed.out.contains("Amplifier Programmed Sucessfully\n")) << programmed.out.constData();
    EXPECT_TRUE(programmed.out.contains("Not started: the serial-number service\n")) << programmed.out.constData();
    EXPECT_FALSE(programmed.out.contains("Serial number checking")) << programmed.out.constData();

    const ProcessRun asked = versions.Finish();
    EXPECT_EQ(asked.exitCode, 1);
    EXPECT_EQ(versions.File(kErrorFileName), "-5\r\n") << asked.out.constData();
    EXPECT_EQ(versions.File(kVersionFileName), "-3\r\n");
    EXPECT_TRUE(asked.out.contains("No answer from the amplifier, serial number checking stopped\n"))
        << asked.out.constData();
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
