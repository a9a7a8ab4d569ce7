// The start message stays between the programs of one user, through the real
// program as a process: the user nobody stands for another user on the machine,
// and root (the tests' user) for the user whose program must not be reached or
// fooled. A peer that floods the socket with junk does not hold up a run.

#include "app/StartMessage.h"
#include "core/ResultFiles.h"
#include "tests/app/ProgramRunner.h"
#include "tests/app/StatusLines.h"
#include "tools/SampleFirmware.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvo {
namespace {

using test::Program;
using test::ProcessRun;
using test::kStatusFd;
using test::StatusLineCount;
using test::StatusLinesInOrder;

constexpr uid_t kNobody = 65534;

const QStringList kStatus{QStringLiteral("--status-fd"), QString::number(kStatusFd)};

// A folder for nobody alone, as its session would give it, under a folder
// anyone may pass through.
QString NobodysFolder(const QTemporaryDir& parent, const QString& name)
{
    const QString path = parent.filePath(name);
    EXPECT_TRUE(QDir().mkpath(path));
    EXPECT_EQ(chmod(qPrintable(parent.path()), 0755), 0);
    EXPECT_EQ(chmod(qPrintable(path), 0700), 0);
    EXPECT_EQ(chown(qPrintable(path), kNobody, kNobody), 0);
    return path;
}

// A programming run that listens for seconds, long enough for what the tests
// send it: the amplifier leaves at the 300th message, and the run notices at
// its time-out.
const QString kListeningRun = QStringLiteral("unplug=300");

// The program as nobody, with `runtime` as its runtime folder: a batch
// programming run on the simulated amplifier, which listens while it runs.
void RunAsNobody(Program& p, const QString& runtime)
{
    p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    EXPECT_EQ(chmod(qPrintable(p.work.path()), 0777), 0);
    p.SetEnv(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    p.InChild([] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(127);
    });
}

// --post-start-job N as root, with the environment `env` changes.
ProcessRun PostAsRoot(int lParam, const std::function<void(QProcessEnvironment&)>& env)
{
    Program client({QStringLiteral("--post-start-job"), QString::number(lParam)}, QString());
    QProcessEnvironment e = client.process.processEnvironment();
    env(e);
    client.process.setProcessEnvironment(e);
    client.Start();
    return client.Finish(10000);
}

// A session without a runtime folder falls back to "halvo-loader-UID" in the
// temporary folder. When another user has made that folder first and listens
// in it, the program neither listens nor sends, says why, and the other user's
// listener hears nothing.
TEST(StartMessageProcessTest, AFallbackFolderAnotherUserMadeIsNoRuntimeFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    QTemporaryDir tmp;
    const QString fallback = NobodysFolder(tmp, QStringLiteral("halvo-loader-%1").arg(geteuid()));

    Program listener(kStatus + QStringList{QStringLiteral("fw.s")}, kListeningRun, true);
    RunAsNobody(listener, fallback);
    listener.Start();
    ASSERT_TRUE(listener.WaitForStatus("phase programming"));
    ASSERT_TRUE(QFileInfo::exists(fallback + QStringLiteral("/halvo-loader.sock")));

    const auto noRuntimeFolder = [&tmp](QProcessEnvironment& e) {
        e.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        e.insert(QStringLiteral("TMPDIR"), tmp.path());
    };
    ProcessRun sent = PostAsRoot(1, noRuntimeFolder);
    EXPECT_EQ(sent.exitCode, 1);
    EXPECT_TRUE(sent.err.contains(
        QStringLiteral("halvo-loader: the start message is not sent, as there is no private runtime folder: the "
                       "runtime folder %1 belongs to another user (uid 65534)\n")
            .arg(fallback)
            .toUtf8()))
        << sent.err.constData();
    // Pointed at it, the same.
    sent = PostAsRoot(1, [&fallback](QProcessEnvironment& e) { e.insert(QStringLiteral("XDG_RUNTIME_DIR"), fallback); });
    EXPECT_EQ(sent.exitCode, 1);
    EXPECT_TRUE(sent.err.contains(QStringLiteral("XDG_RUNTIME_DIR %1 belongs to another user (uid 65534)").arg(fallback).toUtf8()))
        << sent.err.constData();

    // A program run there does its job, and listens nowhere.
    Program run({QStringLiteral("getversion")}, QStringLiteral("1"));
    QProcessEnvironment e = run.process.processEnvironment();
    noRuntimeFolder(e);
    run.process.setProcessEnvironment(e);
    run.Start();
    const ProcessRun ran = run.Finish(30000);
    EXPECT_EQ(ran.exitCode, 0) << ran.err.constData();
    EXPECT_TRUE(ran.err.contains(
        "halvo-loader: start messages from other programs are not received, as there is no private runtime folder: "))
        << ran.err.constData();
    QDirIterator sockets(tmp.path(), QDir::System | QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (sockets.hasNext()) {
        const QFileInfo socket(sockets.next());
        EXPECT_EQ(socket.ownerId(), kNobody) << "a socket of root's: " << qPrintable(socket.filePath());
    }

    // It listened all along, and ends with its own result.
    EXPECT_EQ(listener.process.state(), QProcess::Running) << "the listener ended before the messages were tried";
    const ProcessRun listened = listener.Finish();
    EXPECT_EQ(listened.exitCode, 1) << listened.err.constData();
    EXPECT_EQ(listener.File(kErrorFileName), "-3\r\n");
    EXPECT_TRUE(listened.out.contains("USB Error, Programming terminated")) << listened.out.constData();
    EXPECT_FALSE(listened.out.contains("Not started: the serial-number service")) << "it heard nothing";
}

// Each end asks who the other is. A listener drops a connection from another
// user, root included, with one log line, and acts on its own user's message;
// a sender finds a listener of another user in its folder and sends nothing.
TEST(StartMessageProcessTest, EachEndIgnoresAPeerOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    QTemporaryDir tmp;
    const QString runtime = NobodysFolder(tmp, QStringLiteral("nobody-runtime"));
    Program listener(kStatus + QStringList{QStringLiteral("fw.s")}, kListeningRun, true);
    RunAsNobody(listener, runtime);
    listener.Start();
    ASSERT_TRUE(listener.WaitForStatus("phase programming"));

    // Root may open any socket, and does; the serial-number service it asks
    // for is never held.
    {
        const QByteArray path = QFile::encodeName(runtime + QStringLiteral("/halvo-loader.sock"));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        // The listener may have hung up before the line goes: then the send fails.
        const ssize_t put = ::send(fd, "WM_START_JOB 1\n", 15, MSG_NOSIGNAL);
        EXPECT_TRUE(put == 15 || (put < 0 && (errno == EPIPE || errno == ECONNRESET))) << std::strerror(errno);
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the listener hangs up";
        ::close(fd);
    }
    // Its own user's message is taken: held while the run goes on, and dropped
    // by the batch close, as any would be.
    Program client({QStringLiteral("--post-start-job"), QStringLiteral("1")}, QString());
    RunAsNobody(client, runtime);
    client.Start();
    const ProcessRun sent = client.Finish(10000);
    EXPECT_EQ(sent.exitCode, 0) << sent.err.constData();

    EXPECT_EQ(listener.process.state(), QProcess::Running) << "the listener ended before the message was sent";
    const ProcessRun listened = listener.Finish();
    EXPECT_EQ(listened.exitCode, 1) << listened.err.constData();
    EXPECT_EQ(listener.File(kErrorFileName), "-3\r\n");
    EXPECT_EQ(listened.out.count("Ignored a connection to the start-message socket from another user (uid 0)\n"), 1)
        << listened.out.constData();
    EXPECT_EQ(listened.out.count("Not started: the serial-number service\n"), 1) << listened.out.constData();

    // The other way round: a listener of another user in root's own folder
    // (left by a program root ran that then gave up its rights). A helper binds
    // the socket as root, becomes nobody, listens and counts what it hears.
    QTemporaryDir rootRuntime;
    const QByteArray path = QFile::encodeName(rootRuntime.filePath(QStringLiteral("halvo-loader.sock")));
    int heard[2], listening[2];
    ASSERT_EQ(pipe2(heard, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(listening, O_CLOEXEC), 0);
    const pid_t helper = fork();
    if (helper == 0) {
        // Only system calls here: the test process has threads.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || setgid(kNobody) != 0 ||
            setuid(kNobody) != 0 || ::listen(fd, 4) != 0)
            _exit(1);
        (void)!::write(listening[1], "x", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        char buffer[256];
        ssize_t got = 0, n;
        while (peer >= 0 && (n = ::read(peer, buffer, sizeof buffer)) > 0)
            got += n;
        char count = char(got > 100 ? 100 : got);
        (void)!::write(heard[1], &count, 1);
        _exit(0);
    }
    ASSERT_GT(helper, 0);
    ::close(heard[1]);
    ::close(listening[1]);
    char ready = 0;
    ASSERT_EQ(::read(listening[0], &ready, 1), 1) << "the helper does not listen";
    ::close(listening[0]);
    const ProcessRun refused = PostAsRoot(
        1, [&rootRuntime](QProcessEnvironment& e) { e.insert(QStringLiteral("XDG_RUNTIME_DIR"), rootRuntime.path()); });
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("halvo-loader: the start message is not sent: the program "
                                                    "listening on %1 runs as another user (uid 65534)\n")
                                         .arg(QFile::decodeName(path))
                                         .toUtf8()))
        << refused.err.constData();
    pollfd wait{heard[0], POLLIN, 0};
    char count = -1;
    if (::poll(&wait, 1, 5000) == 1) {
        EXPECT_EQ(::read(heard[0], &count, 1), 1);
    }
    EXPECT_EQ(count, 0) << "the helper heard a message";
    ::close(heard[0]);
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
}

// A peer floods the socket with junk while a programming run goes on, and
// nobody reads the program's standard output until it ends (a pipe holds 64
// KiB). The junk costs a few log lines, the run ends with its result within
// the time-out that any run gets here, and the log stays small. The run goes
// until the amplifier leaves a few hundred blocks in, and its time-out after.
TEST(StartMessageProcessTest, AJunkFloodDuringAProgrammingRunCostsAFewLogLines)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Program p(kStatus + QStringList{QStringLiteral("fw.s")}, kListeningRun, true);
    p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    const int writeEnd = out[1];
    p.InChild([writeEnd] {
        if (dup2(writeEnd, STDOUT_FILENO) < 0)
            _exit(127);
    });
    QElapsedTimer ran;
    ran.start();
    p.Start();
    ::close(out[1]);
    ASSERT_TRUE(p.WaitForStatus("phase programming"));

    const QByteArray path = QFile::encodeName(p.runtime.filePath(QStringLiteral("halvo-loader.sock")));
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread flood([&] {
        const std::string junk = [] {
            std::string lines;
            for (int i = 0; i < 200; ++i)
                lines += "junk\n";
            return lines;
        }();
        while (!stop) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                ++connections;
                (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ::close(fd);
            // A connection every half millisecond: a thousand junk lines a
            // millisecond, far more than any log takes, without the flood
            // itself taking a core from the run it floods.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const ProcessRun run = p.Finish(60000);
    const qint64 runMs = ran.elapsed();
    stop = true;
    flood.join();

    QByteArray log;
    char buffer[65536];
    ssize_t n;
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        log.append(buffer, n);
    ::close(out[0]);

    EXPECT_EQ(run.exitCode, 1) << run.err.constData();
    EXPECT_EQ(p.File(kErrorFileName), "-3\r\n");
    EXPECT_TRUE(log.contains("USB Error, Programming terminated\n")) << log.right(400).constData();
    // Every one of the 296 blocks up to the removal at the 300th message went
    // out and was answered: the flood did not starve the link.
    EXPECT_EQ(StatusLineCount(run.status, "progress "), 296) << run.status.right(200).constData();
    EXPECT_TRUE(StatusLinesInOrder(run.status, {"progress 289/1000", "result -3"}));
    EXPECT_GT(connections, 100) << "the flood reached the program";
    // A burst, then one every ten seconds at most, over the run as long as it took.
    const qsizetype refused = log.count("Ignored a start message that is not one: junk%0A");
    const qint64 everyMs = std::chrono::milliseconds(RefusalLogBudget::kEvery).count();
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, RefusalLogBudget::kBurst + runMs / everyMs)
        << "in " << runMs << " ms: " << log.left(2000).constData();
}

} // namespace
} // namespace halvo
