// The worker processes of a station, small shell scripts standing in for the
// program: their status pipes, logs, ends, signals and descriptors.

#include "line/WorkerProcess.h"
#include "tests/support/InFolder.h"
#include "tests/support/MachineTime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace halvo {
namespace {

QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "line_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

bool RunUntil(const std::function<bool()>& done, int ms = 10000)
{
    App();
    return test::RunUntilOnMachineTime(done, ms);
}

// A worker run from a working folder of the test's own.
class WorkerProcessTest : public test::InFolder {
protected:
    void SetUp() override
    {
        App();
        InFolder::SetUp();
    }

    struct Run {
        std::unique_ptr<WorkerProcess> process;
        std::string status;
        std::optional<int> waitStatus;
        QString error;
    };
    // `script` for /bin/sh, in the folder `folder`, its status pipe on 3.
    std::unique_ptr<Run> Start(const char* script, const char* folder = "sim-1")
    {
        auto run = std::make_unique<Run>();
        run->process = WorkerProcess::Start(QString::fromLatin1(folder), "/bin/sh", {"-c", script}, &run->error);
        if (run->process) {
            Run* r = run.get();
            run->process->status = [r](std::string_view bytes) { r->status.append(bytes); };
            run->process->ended = [r](int status) { r->waitStatus = status; };
        }
        return run;
    }
    QByteArray Log(const char* folder = "sim-1") const
    {
        return Read(qPrintable(QString::fromLatin1(folder) + u'/' + QString::fromLatin1(kWorkerLogName)));
    }
};

TEST_F(WorkerProcessTest, AWorkersStatusLogAndEndReachItsSupervisor)
{
    struct Case {
        const char* what;
        const char* script;
        std::string status;      // what came through the pipe, all of it
        bool exited;             // ended by exit (else by a signal)
        int code;                // its exit status or its signal
        const char* log;         // its standard output and error
    };
    const Case cases[] = {
        {"lines, output, an exit status", "echo 'phase programming' >&3; echo out; echo err >&2; printf 'result 0' >&3; exit 3",
         "phase programming\nresult 0", true, 3, "out\nerr\n"},
        // Its end is heard although it closed the pipe long before.
        {"a pipe closed early", "exec 3>&-; sleep 0.3; echo late; exit 5", "", true, 5, "late\n"},
        {"a signal of its own", "echo 'phase start' >&3; kill -KILL $$", "phase start\n", false, SIGKILL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = Start(c.script);
        ASSERT_TRUE(run->process) << qPrintable(run->error);
        EXPECT_TRUE(run->process->running());
        ASSERT_TRUE(RunUntil([&] { return run->waitStatus.has_value(); }));
        EXPECT_FALSE(run->process->running());
        EXPECT_EQ(run->status, c.status);
        EXPECT_EQ(WIFEXITED(*run->waitStatus), c.exited);
        EXPECT_EQ(c.exited ? WEXITSTATUS(*run->waitStatus) : WTERMSIG(*run->waitStatus), c.code);
        EXPECT_EQ(Log(), c.log);
    }
}

TEST_F(WorkerProcessTest, TerminateAsksAndKillEnds)
{
    // A worker that aborts on SIGTERM and says so; one that does not end by itself.
    auto polite = Start("trap 'echo \"result -4\" >&3; exit 1' TERM; echo ready >&3; while :; do sleep 0.05; done");
    auto stubborn = Start("trap '' TERM; echo ready >&3; while :; do sleep 0.05; done", "sim-2");
    ASSERT_TRUE(polite->process && stubborn->process);
    ASSERT_TRUE(RunUntil([&] { return polite->status == "ready\n" && stubborn->status == "ready\n"; }));
    polite->process->terminate();
    stubborn->process->terminate();
    ASSERT_TRUE(RunUntil([&] { return polite->waitStatus.has_value(); }));
    EXPECT_EQ(polite->status, "ready\nresult -4\n");
    EXPECT_TRUE(WIFEXITED(*polite->waitStatus) && WEXITSTATUS(*polite->waitStatus) == 1);
    RunUntil([] { return false; }, 300);
    EXPECT_TRUE(stubborn->process->running()) << "SIGTERM is only a request";
    stubborn->process->kill();
    ASSERT_TRUE(RunUntil([&] { return stubborn->waitStatus.has_value(); }));
    EXPECT_TRUE(WIFSIGNALED(*stubborn->waitStatus) && WTERMSIG(*stubborn->waitStatus) == SIGKILL);
}

// The supervisor holds its termination signals from its first instruction; a
// worker must not inherit them held, or it could not be stopped.
TEST_F(WorkerProcessTest, AWorkerStartsWithNoSignalHeld)
{
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &held, &old);
    auto run = Start("exec grep SigBlk /proc/self/status >&3");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(run->process);
    ASSERT_TRUE(RunUntil([&] { return run->waitStatus.has_value(); }));
    EXPECT_EQ(run->status, "SigBlk:\t0000000000000000\n");
}

// A descriptor the supervisor holds open, even one a caller gave it without
// close-on-exec, stays with the supervisor.
TEST_F(WorkerProcessTest, AWorkerGetsItsOwnDescriptorsAndNoOther)
{
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(held, WorkerProcess::kStatusFd);
    auto run = Start("ls /proc/self/fd >&3");
    ::close(held);
    ASSERT_TRUE(run->process);
    ASSERT_TRUE(RunUntil([&] { return run->waitStatus.has_value(); }));
    // 0 to 3, and the one ls reads the folder through.
    EXPECT_EQ(run->status, "0\n1\n2\n3\n4\n");
}

TEST_F(WorkerProcessTest, AFolderThatIsNotOursStartsNoWorker)
{
    QDir(dir.path()).mkpath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("elsewhere")), dir.filePath(QStringLiteral("sim-1"))));
    QFile file(dir.filePath(QStringLiteral("sim-2")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const std::pair<const char*, const char*> cases[] = {{"sim-1", "is a symbolic link: refused"},
                                                         {"sim-2", "is not a folder: refused"}};
    for (const auto& [folder, says] : cases) {
        auto run = Start("echo ran >&3", folder);
        EXPECT_FALSE(run->process) << folder;
        EXPECT_TRUE(run->error.contains(QLatin1String(says))) << qPrintable(run->error);
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("elsewhere/halvo-loader.log"))));
}

} // namespace
} // namespace halvo
