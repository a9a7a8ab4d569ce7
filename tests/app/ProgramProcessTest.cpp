// The program as another program starts it: its command line, its environment,
// its exit code and its output.

#include "app/ResultFiles.h"
#include "tools/SampleFirmware.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace halvo {
namespace {

struct ProcessRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

class ProgramProcessTest : public ::testing::Test {
protected:
    // Prepares the program to run headless: no display variables and no
    // platform chosen, so it must pick the offscreen platform by itself.
    void Prepare(QProcess& p, const QStringList& args, const QString& sim)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HALVO_SIM"})
            env.remove(QString::fromLatin1(name));
        if (!sim.isNull())
            env.insert(QStringLiteral("HALVO_SIM"), sim);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(work.path());
        p.setProgram(QStringLiteral(HALVO_LOADER_PATH));
        p.setArguments(args);
    }
    static ProcessRun Finish(QProcess& p, int ms)
    {
        const bool ended = p.waitForFinished(ms);
        EXPECT_TRUE(ended) << "still running after " << ms << " ms";
        if (!ended) {
            p.kill();
            p.waitForFinished();
        }
        return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
    }
    ProcessRun Start(const QStringList& args, const QString& sim, int ms = 30000)
    {
        QProcess p;
        Prepare(p, args, sim);
        p.start();
        return Finish(p, ms);
    }
    // A program that runs while another program sends it a start message `delayMs`
    // after it started.
    ProcessRun StartWithStartMessage(const QStringList& args, const QString& sim, int delayMs, int lParam)
    {
        QProcess loader;
        Prepare(loader, args, sim);
        loader.start();
        EXPECT_TRUE(loader.waitForStarted());
        QThread::msleep(delayMs);
        const ProcessRun client = Start({QStringLiteral("--post-start-job"), QString::number(lParam)}, QString());
        EXPECT_EQ(client.exitCode, 0) << client.err.constData();
        return Finish(loader, 60000);
    }
    QString WriteFile(const QString& name, const std::string& content)
    {
        QFile f(work.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content.data(), qsizetype(content.size()));
        return f.fileName();
    }
    QByteArray File(const char* name)
    {
        QFile f(work.filePath(QString::fromLatin1(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    QTemporaryDir work;
    QTemporaryDir runtime;
};

TEST_F(ProgramProcessTest, HeadlessBatchRunMirrorsTheLogAndExitsWithZero)
{
    const ProcessRun run = Start({QStringLiteral("GetVersion")}, QStringLiteral("micro=1.200,flash=ABCDE,boot=7"));
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(File(kErrorFileName), "0\r\n");
    EXPECT_EQ(File(kVersionFileName), "1.200\r\n7\r\nA.B.C.DE\r\n");
    EXPECT_TRUE(run.out.startsWith("Halvo USB Amplifier\nUSB Driver Ver 1.005\n\nMicro Ver: 1.200\nFlash Ver: A.B.C.DE\n"))
        << run.out.constData();
}

TEST_F(ProgramProcessTest, FailedJobStillExitsWithZero)
{
    const ProcessRun run = Start({QStringLiteral("fw.s"), QStringLiteral("ignored")}, QStringLiteral("absent"));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(File(kErrorFileName), "-1\r\n");
    EXPECT_EQ(File(kVersionFileName), "(missing)");
}

TEST_F(ProgramProcessTest, UnreadableSimulationKnobIsNamed)
{
    const ProcessRun run = Start({}, QStringLiteral("busy=many"));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains("busy")) << run.err.constData();
}

TEST_F(ProgramProcessTest, StartMessageClientNeedsARunningProgramAndANumber)
{
    ProcessRun run = Start({QStringLiteral("--post-start-job"), QStringLiteral("1")}, QString());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains("no running program")) << run.err.constData();
    run = Start({QStringLiteral("--post-start-job"), QStringLiteral("one")}, QString());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains("usage")) << run.err.constData();
}

// A start message for the serial-number service three seconds into a
// programming run: held whole until the run's exchange ends, then dropped by the
// batch close, named in the log. The run ends with its result and the process
// exits.
TEST_F(ProgramProcessTest, StartMessageOneDuringABatchRunIsHeldAndTheRunEnds)
{
    WriteFile(QStringLiteral("fw.s"), MakeSRecordFile({}));
    const ProcessRun run = StartWithStartMessage({QStringLiteral("fw.s")}, QStringLiteral("1"), 3000, 1);
    EXPECT_EQ(File(kErrorFileName), "0\r\n") << run.out.constData();
    EXPECT_TRUE(run.out.contains("Amplifier Programmed Sucessfully\n")) << run.out.constData();
    EXPECT_TRUE(run.out.contains("Not started: the serial-number service\n")) << run.out.constData();
    EXPECT_FALSE(run.out.contains("Serial number checking")) << run.out.constData();
}

// The service asked for while the arrival's query waits for an answer that
// never comes: the service ends at its own time-out, the batch job held behind
// it then runs, and the process ends with the job's result.
TEST_F(ProgramProcessTest, AServiceWithoutAnAnswerEndsAndTheHeldBatchJobRuns)
{
    const ProcessRun run = StartWithStartMessage({QStringLiteral("getversion")}, QStringLiteral("no-reply"), 300, 1);
    EXPECT_EQ(File(kErrorFileName), "-5\r\n") << run.out.constData();
    EXPECT_EQ(File(kVersionFileName), "-3\r\n");
    EXPECT_TRUE(run.out.contains("No answer from the amplifier, serial number checking stopped\n")) << run.out.constData();
}

// Headless, a batch run that ends without a result ends the process with
// status 2 and says why; no result file is written.
TEST_F(ProgramProcessTest, AHeadlessRunWithoutAResultEndsWithStatusTwo)
{
    std::string badField = MakeSRecordFile({});
    badField[badField.find("\r\nS3", 5000) + 20] = 'G';
    WriteFile(QStringLiteral("bad.s"), badField);
    WriteFile(QStringLiteral("notes.txt"), "not firmware");
    struct Case {
        const char* what;
        QString argument;
        const char* why;   // in what standard error says
    };
    const Case cases[] = {
        {"another extension", QStringLiteral("notes.txt"), "neither a .s nor a .up firmware file"},
        {"a field that is not hexadecimal", QStringLiteral("bad.s"), "is not hexadecimal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessRun run = Start({c.argument}, QStringLiteral("micro=1.105"), 10000);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.contains(c.why)) << run.err.constData();
        EXPECT_TRUE(run.err.contains("no result file was written")) << run.err.constData();
        EXPECT_EQ(File(kErrorFileName), "(missing)");
    }
}

// A firmware file the user may not read: only an ordinary account can be
// refused, so the program runs as nobody.
TEST_F(ProgramProcessTest, AnUnreadableFileEndsAHeadlessRunWithStatusTwo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    constexpr uid_t kNobody = 65534;
    const QString path = WriteFile(QStringLiteral("fw.s"), MakeSRecordFile({}));
    ASSERT_EQ(chmod(qPrintable(path), 0600), 0);
    for (const QString& folder : {work.path(), runtime.path()})
        ASSERT_EQ(chmod(qPrintable(folder), 0777), 0);
    QProcess p;
    Prepare(p, {QStringLiteral("fw.s")}, QStringLiteral("micro=1.105"));
    p.setChildProcessModifier([] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(127);
    });
    p.start();
    const ProcessRun run = Finish(p, 10000);
    EXPECT_EQ(run.exitCode, 2) << run.err.constData();
    EXPECT_TRUE(run.err.contains("Cannot open file")) << run.err.constData();
    EXPECT_EQ(File(kErrorFileName), "(missing)");
}

} // namespace
} // namespace halvo
