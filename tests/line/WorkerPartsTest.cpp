// The parts a gang and a station are made of: worker processes (small shell
// scripts stand in for the program), the status lines read from their pipes,
// the terminal board, and the port-carrying status lines of a station.

#include "core/StatusLine.h"
#include "line/TerminalBoard.h"
#include "line/WorkerProcess.h"
#include "line/WorkerStatus.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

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

// Runs the event loop until `done` holds, at most `ms` of the machine's time.
bool RunUntil(const std::function<bool()>& done, int ms = 10000)
{
    App();
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A worker run from a working folder of the test's own.
class WorkerProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        ASSERT_TRUE(dir.isValid());
        oldCwd = QDir::currentPath();
        QDir::setCurrent(dir.path());
    }
    void TearDown() override { QDir::setCurrent(oldCwd); }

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
        QFile f(dir.filePath(QString::fromLatin1(folder) + QStringLiteral("/halvo-loader.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }

    QTemporaryDir dir;
    QString oldCwd;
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

TEST(StatusLineReaderTest, BytesBecomeWholeLinesWhateverTheReadsCut)
{
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<std::string> lines;   // after the end of the pipe
    };
    const std::string tooLong(StatusLineReader::kLongestLine + 1, 'x');
    const Case cases[] = {
        {"one read, several lines", {"phase programming\nprogress 10/1000\n"}, {"phase programming", "progress 10/1000"}},
        {"a line over three reads", {"pha", "se prog", "ramming\nres", "ult 0\n"}, {"phase programming", "result 0"}},
        {"a last line without its end", {"result -7"}, {"result -7"}},
        {"blank lines and CR LF kept for the parser", {"\nresult 0\r\n"}, {"", "result 0\r"}},
        {"an overlong line is dropped whole", {tooLong.substr(0, 3000), tooLong.substr(3000) + "\nresult 0\n"},
         {"result 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusLineReader reader;
        std::vector<std::string> lines;
        auto take = [&lines](std::string_view l) { lines.emplace_back(l); };
        for (const std::string& read : c.reads)
            reader.take(read, take);
        reader.finish(take);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(PortStatusLineTest, AStationsLineCarriesItsPortAndReadsBack)
{
    const StatusLine lines[] = {StatusLine::OfPhase(Phase::Programming), StatusLine::OfProgress(370),
                                StatusLine::OfResult(-7), StatusLine::OfVersion(VersionKind::Micro, "1.110"),
                                StatusLine::OfInUse(4242)};
    for (const StatusLine& line : lines) {
        const std::string text = FormatPortStatusLine("1-1.4", line);
        EXPECT_EQ(text, "1-1.4 " + FormatStatusLine(line));
        const std::optional<PortStatusLine> read = ParsePortStatusLine(text + "\n");
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->port, "1-1.4");
        EXPECT_EQ(read->line, line);
    }
    for (const char* junk : {"", "sim-2", "sim-2 ", " result 0", "sim-2 result", "sim-2 phase flying"})
        EXPECT_FALSE(ParsePortStatusLine(junk)) << junk;
}

// Plain lines off a terminal; on one, the rows redrawn in place below the
// lines, a burst of changes drawn once, and nothing of a device obeyed.
TEST(TerminalBoardTest, RowsAreRedrawnInPlaceOnATerminalAndLinesArePlainElsewhere)
{
    App();
    std::string plainText;
    TerminalBoard plain(false, [&](std::string t) { plainText += t; });
    plain.setRows({QStringLiteral("sim-1  programming  10%")});
    plain.draw();
    plain.line(QStringLiteral("sim-1 done SIM\x1b[2J"));
    EXPECT_EQ(plainText, "sim-1 done SIM\\x1b[2J\n");

    std::vector<std::string> writes;
    TerminalBoard board(true, [&](std::string t) { writes.push_back(std::move(t)); });
    board.setRows({QStringLiteral("sim-1  start"), QStringLiteral("sim-2  start")});
    for (int p = 1; p <= 50; ++p)
        board.setRows({QStringLiteral("sim-1  programming %1%").arg(p), QStringLiteral("sim-2  \x07start")});
    EXPECT_TRUE(writes.empty()) << "drawn at once";
    RunUntil([] { return false; }, TerminalBoard::kRedrawMs * 3);
    ASSERT_EQ(writes.size(), 1u) << "fifty changes, one redraw";
    EXPECT_EQ(writes[0], "\r\x1b[2Ksim-1  programming 50%\n\r\x1b[2Ksim-2  \\x07start\n");
    board.line(QStringLiteral("An amplifier arrived"));
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1], "\x1b[2A\x1b[JAn amplifier arrived\n");
    EXPECT_EQ(writes[2], "\r\x1b[2Ksim-1  programming 50%\n\r\x1b[2Ksim-2  \\x07start\n");
    board.setRows({QStringLiteral("sim-1  done"), QStringLiteral("sim-2  \x07start")});
    board.draw();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[3], "\x1b[2A\r\x1b[2Ksim-1  done\n\r\x1b[2Ksim-2  \\x07start\n");
    RunUntil([] { return false; }, TerminalBoard::kRedrawMs * 2);
    EXPECT_EQ(writes.size(), 4u) << "nothing changed, nothing drawn";
}

} // namespace
} // namespace halvo
