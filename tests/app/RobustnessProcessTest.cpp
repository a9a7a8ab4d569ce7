// The program in a world that misbehaves, as a calling program, an operator
// and another user on the same machine would make it: readers that go away or
// stop reading, links placed at the names it writes, folders it cannot write
// to, signals at awkward moments, device strings and file names with control
// characters or bytes that are no UTF-8. Each run is the real program as a
// process, started by fork and exec so that every descriptor is the test's to
// arrange; runs that do not depend on each other go side by side.

#include "line/Gang.h"
#include "core/ResultFiles.h"
#include "history/LocalHistory.h"
#include "tools/SampleFirmware.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace halvo {
namespace {

constexpr int kStatusFd = 3;
using Clock = std::chrono::steady_clock;

// One run of the program. Standard output, standard error and the status
// descriptor are pipes the test reads (or leaves unread, or closes); the
// program works in a folder of its own with a runtime folder and a history
// of its own, without a display.
class Child {
public:
    struct Options {
        QByteArrayList args;
        QByteArray sim = "1";
        bool status = false;                  // a status descriptor (3)
        QByteArray workDir;                   // empty: a fresh temporary folder
        std::vector<QByteArray> shellPrefix;  // run as PREFIX... PROGRAM ARGS; the prefix enters the folder
    };

    explicit Child(QByteArrayList args, QByteArray sim = "1") : Child(WithArgs(std::move(args), std::move(sim))) {}
    explicit Child(Options o) : options_(std::move(o))
    {
        work_ = options_.workDir.isEmpty() ? QFile::encodeName(temp_.path()) : options_.workDir;
        EXPECT_EQ(pipe2(out_, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err_, O_CLOEXEC), 0);
        if (options_.status) {
            EXPECT_EQ(pipe2(status_, O_CLOEXEC), 0);
        }
    }
    ~Child()
    {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
        for (int fd : {out_[0], out_[1], err_[0], err_[1], status_[0], status_[1]})
            if (fd >= 0)
                ::close(fd);
    }

    QByteArray Path(const char* name) const { return work_ + '/' + name; }
    QByteArray File(const char* name) const
    {
        QFile f(QFile::decodeName(Path(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    // Writes a file of the working folder by its name's bytes.
    void Write(const char* name, const std::string& content) const
    {
        const int fd = ::open(Path(name).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
    }
    const QByteArray& work() const { return work_; }
    QString historyPath() const { return history_.filePath(QStringLiteral("history.sqlite")); }
    int outFd() const { return out_[0]; }
    int statusFd() const { return status_[0]; }
    pid_t pid() const { return pid_; }

    void Start()
    {
        std::vector<QByteArray> env;
        for (char** e = environ; *e; ++e) {
            const QByteArray var(*e);
            const QByteArray name = var.left(var.indexOf('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name != "HALVO_SIM" &&
                name != "XDG_RUNTIME_DIR" && !name.startsWith("HALVO_HISTORY") && name != "HALVO_STATION" &&
                !name.startsWith("XDG_CONFIG_"))
                env.push_back(var);
        }
        // No configuration file of the machine's decides where its jobs go.
        for (const char* name : {"XDG_CONFIG_HOME=", "XDG_CONFIG_DIRS="})
            env.push_back(name + QFile::encodeName(runtime_.filePath(QStringLiteral("no-config"))));
        env.push_back("HALVO_SIM=" + options_.sim);
        env.push_back("XDG_RUNTIME_DIR=" + QFile::encodeName(runtime_.path()));
        env.push_back("HALVO_HISTORY=" + QFile::encodeName(historyPath()));

        // With a prefix (a shell that prepares the folder and enters it), the
        // program and its arguments follow the prefix, byte for byte.
        std::vector<QByteArray> argv = options_.shellPrefix;
        argv.push_back(HALVO_LOADER_PATH);
        for (const QByteArray& a : options_.args)
            argv.push_back(a);
        std::vector<char*> argp, envp;
        for (QByteArray& a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (QByteArray& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const QByteArray work = work_;
        const bool inPlace = options_.shellPrefix.empty();
        started_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            // The process's signal state as a shell gives it.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            std::signal(SIGPIPE, SIG_DFL);
            if (inPlace && chdir(work.constData()) != 0)
                _exit(126);
            const int null = ::open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out_[1], 1);
            dup2(err_[1], 2);
            if (status_[1] >= 0)
                dup2(status_[1], kStatusFd);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        for (int* fd : {&out_[1], &err_[1], &status_[1]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    // Reads standard output until `lines` lines came, then closes it: the
    // reader goes, as `head` does.
    void ReadLinesThenClose(int* fd, int lines)
    {
        char c;
        while (lines > 0 && ::read(*fd, &c, 1) == 1)
            if (c == '\n')
                --lines;
        ::close(*fd);
        *fd = -1;
    }
    int* out() { return &out_[0]; }
    int* err() { return &err_[0]; }
    int* status() { return &status_[0]; }

    // Reads the status descriptor until a line holds `text`.
    bool WaitForStatus(const QByteArray& text, std::chrono::seconds bound = std::chrono::seconds(60))
    {
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            pollfd p{status_[0], POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[512];
                const ssize_t n = ::read(status_[0], buf, sizeof buf);
                if (n <= 0)
                    return false;
                statusText_.append(buf, n);
                if (statusText_.contains(text))
                    return true;
            }
        }
        return false;
    }

    struct Ended {
        bool exited = false;
        int exitCode = -1;
        int signal = 0;
        QByteArray out, err, status;
        double seconds = 0;
    };
    // Waits for the end, reading whatever pipes are still open meanwhile.
    Ended Wait(std::chrono::seconds bound = std::chrono::seconds(90))
    {
        Ended e;
        const auto deadline = Clock::now() + bound;
        int status = 0;
        for (;;) {
            Drain(out_[0], &outText_);
            Drain(err_[0], &errText_);
            Drain(status_[0], &statusText_);
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                break;
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "the program did not end within " << bound.count() << " s";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ended_ = true;
        e.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        Drain(out_[0], &outText_, true);
        Drain(err_[0], &errText_, true);
        Drain(status_[0], &statusText_, true);
        e.exited = WIFEXITED(status);
        e.exitCode = e.exited ? WEXITSTATUS(status) : -1;
        e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        e.out = outText_;
        e.err = errText_;
        e.status = statusText_;
        return e;
    }

    // Leaves a pipe unread until the end.
    void LeaveUnread(int* fd) { unread_.push_back(fd); }

private:
    static Options WithArgs(QByteArrayList args, QByteArray sim)
    {
        Options o;
        o.args = std::move(args);
        o.sim = std::move(sim);
        return o;
    }
    void Drain(int fd, QByteArray* into, bool toEnd = false)
    {
        if (fd < 0)
            return;
        for (int* u : unread_)
            if (*u == fd && !toEnd)
                return;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, toEnd ? 200 : 0) <= 0)
                return;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            into->append(buf, n);
        }
    }

    Options options_;
    QTemporaryDir temp_, runtime_, history_;
    QByteArray work_;
    int out_[2] = {-1, -1}, err_[2] = {-1, -1}, status_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ended_ = false;
    Clock::time_point started_;
    QByteArray outText_, errText_, statusText_;
    std::vector<int*> unread_;
};

bool IsRoot() { return ::geteuid() == 0; }

// --- Readers that go ----------------------------------------------------------

// A reader that goes away in the middle of a run ends nothing: the run goes
// on to its result file and exit status as if the reader were there. A
// status descriptor whose reader went is said once on standard error. Any job
// shows it: a version query, its answers slowed so that the run writes on
// after the reader went.
TEST(ReaderGoneTest, NoReaderThatGoesEndsARun)
{
    struct Row {
        const char* what;
        bool status;
        std::function<void(Child&)> reader;   // what the reader does while the run goes
        QByteArray errSays;
    };
    const Row rows[] = {
        {"standard output read for two lines, as by head", false,
         [](Child& r) { r.ReadLinesThenClose(r.out(), 2); }, {}},
        {"the status descriptor read for two lines", true,
         [](Child& r) { r.ReadLinesThenClose(r.status(), 2); },
         "halvo-loader: the status descriptor 3 cannot be written (Broken pipe): no more status lines\n"},
        {"standard error closed at once", false, [](Child& r) { ::close(*r.err()); *r.err() = -1; }, {}},
    };
    std::vector<std::unique_ptr<Child>> runs;
    std::vector<std::thread> readers;
    for (const Row& row : rows) {
        Child::Options o;
        o.args = {"getversion"};
        if (row.status)
            o.args = {"--status-fd", "3", "getversion"};
        o.status = row.status;
        o.sim = "latency=200";
        auto run = std::make_unique<Child>(o);
        run->Start();
        runs.push_back(std::move(run));
    }
    for (size_t i = 0; i < runs.size(); ++i)
        readers.emplace_back([&, i] { rows[i].reader(*runs[i]); });
    for (std::thread& t : readers)
        t.join();
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const Child::Ended e = runs[i]->Wait();
        EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
        EXPECT_EQ(e.exitCode, 0) << e.err.constData();
        EXPECT_EQ(runs[i]->File(kErrorFileName), "0\r\n");
        EXPECT_EQ(runs[i]->File(kVersionFileName), "1.108\r\n2.001\r\n1.0.12.255\r\n");
        if (!rows[i].errSays.isEmpty()) {
            EXPECT_EQ(e.err.count(rows[i].errSays), 1) << e.err.constData();
        }
        // The job's row in the history is complete.
        OpenedLocalHistory opened = LocalHistory::Open(runs[i]->historyPath());
        ASSERT_TRUE(opened.history) << qPrintable(opened.error);
        QString error;
        const auto jobs = opened.history->Read({}, &error);
        ASSERT_TRUE(jobs.has_value()) << qPrintable(error);
        ASSERT_EQ(jobs->size(), 1u);
        EXPECT_TRUE(jobs->front().Finished());
        EXPECT_EQ(jobs->front().result, 0);
    }
}

// Readers that do not read: a pipe a page long on standard output and on the
// status descriptor, never read until the run has ended. Nothing the run
// writes waits for them. The progress of a few hundred blocks is more than the
// page holds; the amplifier then leaves, and the run ends with its result.
TEST(ReaderGoneTest, AReaderThatDoesNotReadHoldsNoRun)
{
    Child::Options o;
    o.args = {"--status-fd", "3", "fw.s"};
    o.sim = "unplug=300";
    o.status = true;
    Child run(o);
    run.Write("fw.s", MakeSRecordFile({}));
    // The smallest pipes the system gives: a page.
    const int page = fcntl(*run.status(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(page, 0);
    ASSERT_GT(fcntl(*run.out(), F_SETPIPE_SZ, 4096), 0);
    run.LeaveUnread(run.out());
    run.LeaveUnread(run.status());
    run.Start();
    const Child::Ended e = run.Wait(std::chrono::seconds(60));
    EXPECT_EQ(e.exitCode, 1) << e.err.constData();
    EXPECT_EQ(run.File(kErrorFileName), "-3\r\n");
    // The status pipe was full while the run went on: it holds the first
    // lines, up to the last gathered write that fitted, and the result never
    // got in.
    EXPECT_GT(e.status.size(), page / 2) << e.status.size();
    EXPECT_TRUE(e.status.startsWith("phase versions\n")) << e.status.left(200).constData();
    EXPECT_FALSE(e.status.contains("result ")) << e.status.right(200).constData();
}

// A gang whose supervisor's output goes into a pipe that is closed after two
// lines: the workers and the supervisor end as they would, and GangResult.csv
// holds every amplifier. The gang asks for the versions, slowed so that the
// supervisor writes on after the reader went.
TEST(ReaderGoneTest, AGangIntoAClosedPipeStillEndsWithItsSummary)
{
    Child::Options o;
    o.args = {"--all", "getversion"};
    o.sim = "amps=2,latency=200";
    Child run(o);
    run.Start();
    run.ReadLinesThenClose(run.out(), 2);
    const Child::Ended e = run.Wait();
    EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
    EXPECT_EQ(e.exitCode, 0) << e.err.constData();
    const QByteArray summary = run.File(kGangResultFileName);
    EXPECT_TRUE(summary.contains("\nsim-1,0,done,")) << summary.constData();
    EXPECT_TRUE(summary.contains("\nsim-2,0,done,")) << summary.constData();
    for (const char* port : {"sim-1", "sim-2"}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(run.File(qPrintable(QStringLiteral("%1/%2").arg(QLatin1String(port), QLatin1String(kErrorFileName)))),
                  "0\r\n");
        EXPECT_EQ(run.File(qPrintable(QStringLiteral("%1/%2").arg(QLatin1String(port), QLatin1String(kVersionFileName)))),
                  "1.108\r\n2.001\r\n1.0.12.255\r\n");
    }
}

// --- Files replaced, never written through ------------------------------------

// Another user's links at the names the program writes: each is replaced by
// the program's own file, and what it pointed to is left alone.
TEST(ReplacedFilesTest, LinksAtTheNamesTheProgramWritesAreReplaced)
{
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("victim"));
    {
        QFile v(victim);
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
        v.write("precious");
    }
    const QString nowhere = outside.filePath(QStringLiteral("nowhere"));

    Child single({"getversion"});
    ASSERT_TRUE(QFile::link(victim, QFile::decodeName(single.Path(kErrorFileName))));
    ASSERT_TRUE(QFile::link(nowhere, QFile::decodeName(single.Path(kVersionFileName))));
    single.Start();

    // In a gang: a port's folder that is a link to elsewhere is refused; a
    // worker log that is a link is replaced.
    QTemporaryDir elsewhere;
    Child gang({"--all", "getversion"}, "amps=2");
    ASSERT_TRUE(QFile::link(elsewhere.path(), QFile::decodeName(gang.Path("sim-1"))));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(gang.Path("sim-2"))));
    ASSERT_TRUE(QFile::link(victim, QFile::decodeName(gang.Path("sim-2/halvo-loader.log"))));
    gang.Start();

    const Child::Ended s = single.Wait();
    EXPECT_EQ(s.exitCode, 0) << s.err.constData();
    const Child::Ended g = gang.Wait();
    EXPECT_EQ(g.exitCode, 1) << g.out.constData() << g.err.constData();

    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    EXPECT_EQ(v.readAll(), "precious");
    EXPECT_FALSE(QFileInfo::exists(nowhere));
    EXPECT_FALSE(QFileInfo(QFile::decodeName(single.Path(kErrorFileName))).isSymLink());
    EXPECT_EQ(single.File(kErrorFileName), "0\r\n");
    EXPECT_EQ(single.File(kVersionFileName), "1.108\r\n2.001\r\n1.0.12.255\r\n");

    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty()) << "a worker worked through the link";
    const QByteArray summary = gang.File(kGangResultFileName);
    EXPECT_TRUE(summary.contains("\nsim-1,,not started: the folder ")) << summary.constData();
    EXPECT_TRUE(summary.contains("sim-1 is a symbolic link: refused,")) << summary.constData();
    EXPECT_TRUE(summary.contains("\nsim-2,0,done,")) << summary.constData();
    EXPECT_FALSE(QFileInfo(QFile::decodeName(gang.Path("sim-2/halvo-loader.log"))).isSymLink());
    EXPECT_TRUE(gang.File("sim-2/halvo-loader.log").contains("Micro Ver: 1.108"));
}

// --- A run that cannot report does not start ------------------------------------

// The working folder on a file system of its own (a private mount namespace,
// so nothing outlives the run): read-only with an older result in it, full,
// or removed. Each run says why with the absolute path and the real reason,
// ends with exit status 2, and never asks the amplifier anything (its trace
// of received messages stays empty).
TEST(CannotReportTest, ARunThatCannotReportItsResultDoesNotStart)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root for a file system of its own";
    struct Row {
        const char* what;
        const char* prepare;   // shell commands in the folder's parent: $D is the folder
        QByteArrayList args;
        QByteArray says;
    };
    const Row rows[] = {
        {"a read-only folder holding an older result",
         "mount -t tmpfs -o size=2m tmpfs \"$D\" && printf '0\\r\\n' > \"$D/LdrError.txt\" && "
         "cp fw.s \"$D/\" && mount -o remount,ro \"$D\"",
         {"fw.s"}, "LdrError.txt: Read-only file system"},
        {"a full file system", "mount -t tmpfs -o size=64k tmpfs \"$D\" && (cat /dev/zero > \"$D/filler\" 2>/dev/null; true)",
         {"getversion"}, ": No space left on device"},
        {"a removed folder", "mkdir -p \"$D\"", {"getversion"}, ": No such file or directory"},
    };
    std::vector<std::unique_ptr<Child>> runs;
    std::vector<std::unique_ptr<QTemporaryDir>> parents;
    for (const Row& row : rows) {
        auto parent = std::make_unique<QTemporaryDir>();
        const QByteArray folder = QFile::encodeName(parent->filePath(QStringLiteral("work")));
        QDir().mkpath(QFile::decodeName(folder));
        {
            QFile fw(parent->filePath(QStringLiteral("fw.s")));
            ASSERT_TRUE(fw.open(QIODevice::WriteOnly));
            const std::string text = MakeSRecordFile({});
            fw.write(text.data(), qsizetype(text.size()));
        }
        Child::Options o;
        o.args = row.args;
        o.sim = "trace=" + QFile::encodeName(parent->filePath(QStringLiteral("trace.txt")));
        o.workDir = folder;
        const bool removed = QByteArray(row.what).contains("removed");
        // unshare gives the run a mount namespace of its own; the shell makes
        // the folder what the row wants, enters it and execs the program.
        o.shellPrefix = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         QByteArray("cd \"$1\" && D=\"$1/work\" && ") + row.prepare + " && cd \"$D\" && " +
                             (removed ? "rmdir \"$D\" && " : "") + "shift && exec \"$@\"",
                         "-", QFile::encodeName(parent->path())};
        auto run = std::make_unique<Child>(o);
        run->Start();
        runs.push_back(std::move(run));
        parents.push_back(std::move(parent));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const Child::Ended e = runs[i]->Wait(std::chrono::seconds(30));
        EXPECT_EQ(e.exitCode, 2) << e.out.constData() << e.err.constData();
        const QByteArray folder = QFile::encodeName(parents[i]->filePath(QStringLiteral("work")));
        EXPECT_TRUE(e.err.contains(folder)) << "the absolute path: " << e.err.constData();
        EXPECT_TRUE(e.err.contains(rows[i].says)) << e.err.constData();
        EXPECT_TRUE(e.err.contains("nothing was done")) << e.err.constData();
        QFile trace(parents[i]->filePath(QStringLiteral("trace.txt")));
        EXPECT_TRUE(!trace.exists() || trace.size() == 0) << "the amplifier was asked something";
    }
}

// The file system fills while the amplifier is programmed: the result file
// that no longer fits is not left empty or half written but removed, said
// once with its absolute path and the reason, and the run ends with 1.
TEST(CannotReportTest, AResultThatNoLongerFitsIsRemovedSaidOnceAndFails)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root for a file system of its own";
    QTemporaryDir parent;
    const QByteArray folder = QFile::encodeName(parent.filePath(QStringLiteral("work")));
    QDir().mkpath(QFile::decodeName(folder));
    {
        QFile fw(parent.filePath(QStringLiteral("fw.s")));
        ASSERT_TRUE(fw.open(QIODevice::WriteOnly));
        const std::string text = MakeSRecordFile({});
        fw.write(text.data(), qsizetype(text.size()));
    }
    Child::Options o;
    o.args = {"--status-fd", "3", "../fw.s"};
    o.workDir = folder;
    o.status = true;
    // Two seconds in, well inside the programming, something fills the disk;
    // the shell lists the folder once the program has ended.
    o.shellPrefix = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                     "D=\"$1/work\"; mount -t tmpfs -o size=64k tmpfs \"$D\" && cd \"$D\" || exit 126; "
                     "(sleep 2; cat /dev/zero > \"$D/filler\" 2>/dev/null) & shift; \"$@\"; rc=$?; "
                     "wait; ls -A > ../left.txt; exit $rc",
                     "-", QFile::encodeName(parent.path())};
    Child run(o);
    run.Start();
    const Child::Ended e = run.Wait(std::chrono::seconds(60));
    EXPECT_TRUE(e.status.contains("result 0")) << "the amplifier took the image: " << e.status.constData();
    EXPECT_EQ(e.exitCode, 1) << e.out.constData() << e.err.constData();
    const QByteArray said = "Unable to write to " + folder + "/LdrError.txt: No space left on device";
    EXPECT_EQ(e.err.count(said), 1) << e.err.constData();
    EXPECT_EQ(e.out.count(said), 1) << "the log says it once too: " << e.out.constData();
    // What the run left in its folder, listed before the file system went:
    // the filler, and nothing of the program's.
    QFile left(parent.filePath(QStringLiteral("left.txt")));
    ASSERT_TRUE(left.open(QIODevice::ReadOnly));
    EXPECT_EQ(left.readAll(), "filler\n");
}

// --- Signals ------------------------------------------------------------------

// A signal at any moment of a batch run: held from the program's first
// instruction, so that even one that comes before the program can act leaves
// no earlier result behind; SIGHUP as SIGTERM; and once the amplifier has
// accepted the image, the run ends with success at once, without the rest of
// the pause after the finish message.
TEST(SignalTest, EverySignalEndsTheRunWithItsTrueResult)
{
    struct Row {
        const char* what;
        int signal;
        QByteArray when;        // on the status descriptor; empty: as soon as the stale result is gone
        QByteArray result;      // LdrError.txt
        int exitCode;
        QByteArray outSays;
    };
    const Row rows[] = {
        {"SIGTERM before the program can act on it", SIGTERM, {}, "-4\r\n", 1, "Aborting...."},
        {"SIGHUP while programming", SIGHUP, "progress 100/1000", "-4\r\n", 1, "\"Abort\", pressed, terminated"},
        {"SIGTERM after the amplifier accepted the image", SIGTERM, "phase finishing", "0\r\n", 0,
         "Interrupted after the amplifier accepted the image"},
    };
    std::vector<std::unique_ptr<Child>> runs;
    std::vector<std::thread> senders;
    QTemporaryDir flashes;
    for (size_t i = 0; i < std::size(rows); ++i) {
        Child::Options o;
        o.args = {"--status-fd", "3", "fw.s"};
        o.status = true;
        o.sim = "flash-out=" + QFile::encodeName(flashes.filePath(QString::number(i)));
        auto run = std::make_unique<Child>(o);
        run->Write("fw.s", MakeSRecordFile({}));
        run->Write(kErrorFileName, "0\r\n");   // a previous run's result
        runs.push_back(std::move(run));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        Child& run = *runs[i];
        const Row& row = rows[i];
        run.Start();
        senders.emplace_back([&run, &row] {
            if (row.when.isEmpty()) {
                // The program's first act is to remove the stale result: it runs.
                const QString stale = QFile::decodeName(run.Path(kErrorFileName));
                while (QFileInfo::exists(stale))
                    std::this_thread::yield();
            } else {
                ASSERT_TRUE(run.WaitForStatus(row.when));
            }
            ::kill(run.pid(), row.signal);
        });
    }
    for (std::thread& t : senders)
        t.join();
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const Child::Ended e = runs[i]->Wait();
        EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
        EXPECT_EQ(e.exitCode, rows[i].exitCode) << e.out.constData() << e.err.constData();
        EXPECT_EQ(runs[i]->File(kErrorFileName), rows[i].result) << e.out.constData();
        EXPECT_TRUE(e.out.contains(rows[i].outSays)) << e.out.constData();
    }
    // The accepted image went into the flash: the amplifier was told to finish.
    EXPECT_TRUE(QFileInfo(flashes.filePath(QStringLiteral("2"))).size() > 0);
}

// --- Text from outside is shown, never obeyed ----------------------------------

// Control characters in a device's strings, in a file name and in a gang's
// summary reach standard output and standard error escaped; GangResult.csv
// keeps them as they came, quoted.
TEST(ShownTextTest, ControlCharactersReachNoTerminalRaw)
{
    Child versions({"getversion"}, "product=Ver 1.005\x1b]0;owned\x07");
    versions.Start();
    Child file({"notes\x1b[31m.hex"});
    file.Start();
    Child gang({"--all", "getversion"}, "amps=2,2:serial=S\x1b[2JT");
    gang.Start();

    const Child::Ended v = versions.Wait();
    EXPECT_EQ(v.exitCode, 0) << v.err.constData();
    EXPECT_TRUE(v.out.contains("USB Driver Ver 1.005\\x1b]0;owned\\x07\n")) << v.out.constData();
    const Child::Ended f = file.Wait();
    EXPECT_EQ(f.exitCode, 2);
    EXPECT_TRUE(f.err.contains("\"notes\\x1b[31m.hex\" is neither")) << f.err.constData();
    const Child::Ended g = gang.Wait();
    EXPECT_EQ(g.exitCode, 0) << g.err.constData();
    EXPECT_TRUE(g.out.contains("S\\x1b[2JT")) << g.out.constData();
    EXPECT_TRUE(gang.File(kGangResultFileName).contains(",\"S\x1b[2JT\",")) << gang.File(kGangResultFileName).constData();
    for (const Child::Ended* e : {&v, &f, &g})
        for (const QByteArray* text : {&e->out, &e->err})
            for (char c : *text)
                EXPECT_FALSE((uchar(c) < 0x20 && c != '\n') || uchar(c) == 0x7f) << int(c) << " in " << text->constData();
}

// --- File names are bytes -----------------------------------------------------

// A firmware file whose name is no UTF-8 reaches the program from its command
// line whole: it is checked like any other, and messages show its stray byte
// as \xHH. (Its programming: ProgrammingTest, on virtual time, with the name
// as the command line gives it.)
TEST(ByteNamesTest, AFileNameThatIsNoUtf8IsChecked)
{
    const QByteArray name("caf\xe9.s");
    Child check({"--check", name}, {});
    check.Write(name.constData(), MakeSRecordFile({}));
    check.Start();
    Child missing({"--check", QByteArray("gone\xe9.s")}, {});
    missing.Start();

    const Child::Ended c = check.Wait();
    EXPECT_EQ(c.exitCode, 0) << c.out.constData() << c.err.constData();
    EXPECT_TRUE(c.out.startsWith("caf\\xe9.s: ")) << c.out.constData();
    EXPECT_TRUE(c.out.contains("would be programmed")) << c.out.constData();
    const Child::Ended m = missing.Wait();
    EXPECT_EQ(m.exitCode, 1);
    EXPECT_TRUE(m.out.contains("gone\\xe9.s: 0 bytes")) << m.out.constData();
    EXPECT_TRUE(m.out.contains("it does not exist")) << m.out.constData();
}

} // namespace
} // namespace halvo
