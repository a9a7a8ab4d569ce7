// The program as another program starts it: its command line, its environment,
// its exit code and its output.

#include "app/ResultFiles.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halvo {
namespace {

struct ProcessRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

class ProgramProcessTest : public ::testing::Test {
protected:
    // Runs the program headless: no display variables and no platform chosen,
    // so it must pick the offscreen platform by itself.
    ProcessRun Start(const QStringList& args, const QString& sim)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HALVO_SIM"})
            env.remove(QString::fromLatin1(name));
        if (!sim.isNull())
            env.insert(QStringLiteral("HALVO_SIM"), sim);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(work.path());
        p.start(QStringLiteral(HALVO_LOADER_PATH), args);
        EXPECT_TRUE(p.waitForFinished(30000));
        return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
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

} // namespace
} // namespace halvo
