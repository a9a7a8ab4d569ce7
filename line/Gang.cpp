#include "line/Gang.h"

#include "core/NativePath.h"
#include "core/StatusLine.h"
#include "core/Output.h"
#include "core/ResultFiles.h"
#include "core/SafeFiles.h"
#include "core/Signals.h"
#include "app/history/History.h"
#include "app/history/TextTable.h"
#include "link/Clock.h"
#include "link/Connection.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo {

void WorkerOutcome::statusLine(const QString& text)
{
    const std::optional<StatusLine> line = ParseStatusLine(text.toStdString());
    if (!line)
        return;
    switch (line->kind) {
    case StatusLine::Kind::Phase:
        phase = QString::fromLatin1(PhaseName(line->phase));
        break;
    case StatusLine::Kind::Progress:
        progress = line->progress;
        break;
    case StatusLine::Kind::Result:
        result = line->code;
        break;
    case StatusLine::Kind::Serial:
        ampSerial = QString::fromStdString(line->text);
        break;
    case StatusLine::Kind::InUse:
        inUseBy = line->code;
        break;
    case StatusLine::Kind::Version:
        // The versions read before the job's result are those it began with;
        // those after it, the ones the amplifier reports on its return.
        if (line->version == VersionKind::Micro)
            (result ? versionAfter : versionBefore) = QString::fromStdString(line->text);
        break;
    }
}

QString WorkerOutcome::resultText() const { return result ? QString::number(*result) : QString(); }

QString WorkerOutcome::meaning() const
{
    if (!notStarted.isEmpty())
        return notStarted;
    if (signal != 0 && !result)
        return QStringLiteral("worker ended by signal %1").arg(signal);
    if (!result)
        return ended() ? QStringLiteral("ended without a result") : QStringLiteral("running");
    if (*result == ResultOk && exitStatus && *exitStatus != 0)
        return QStringLiteral("result file not written");
    // Another program drives the amplifier: no fault of the amplifier's.
    if (*result == ResultNoAmplifier && inUseBy)
        return *inUseBy > 0 ? QStringLiteral("in use by process %1").arg(*inUseBy)
                            : QStringLiteral("in use by another process");
    return QString::fromLatin1(ResultMeaning(*result));
}

QString WorkerFolderName(const QString& port)
{
    QString name = port;
    for (QChar& c : name) {
        const bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                          c == u'.' || c == u'-' || c == u'_';
        if (!keep)
            c = u'_';
    }
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name.prepend(u'_');
    return name;
}

void WriteGangSummary(QTextStream& out, const std::vector<WorkerOutcome>& outcomes, bool csv)
{
    const QStringList header = {QStringLiteral("port"),          QStringLiteral("result"),
                                QStringLiteral("meaning"),       QStringLiteral("usb_serial"),
                                QStringLiteral("amp_serial"),    QStringLiteral("version_before"),
                                QStringLiteral("version_after"), QStringLiteral("seconds")};
    std::vector<QStringList> rows;
    for (const WorkerOutcome& w : outcomes)
        rows.push_back({w.amp.port, w.resultText(), w.meaning(), w.amp.usbSerial, w.ampSerial, w.versionBefore,
                        w.versionAfter, QString::number(w.seconds.count(), 'f', 1)});
    if (csv)
        WriteCsv(out, header, rows);
    else
        WriteAlignedTable(out, header, rows);
}

namespace {

using Steady = std::chrono::steady_clock;

// A worker stands on its own: its own process group (a Ctrl-C at the terminal
// reaches the supervisor alone, which then aborts each worker once), ended with
// the supervisor however the supervisor ends.
struct Worker {
    WorkerOutcome outcome;
    pid_t pid = -1;
    int statusFd = -1;
    QSocketNotifier* notifier = nullptr;
    QByteArray pending;
    Steady::time_point started;
    // Plain output: what was shown last.
    QString shownPhase;
    int shownQuarter = -1;
    bool shownEnd = false;
};

// Everything the child needs is made before the fork: after it, the child
// calls only what is safe there.
bool SpawnWorker(Worker& w, const QByteArray& program, const QList<QByteArray>& args, QString* error)
{
    // The worker's folder, opened once and entered by its descriptor: what was
    // checked is what the worker works in, whatever the name points to later.
    const int folder = OpenOwnFolder(WorkerFolderName(w.outcome.amp.port), error);
    if (folder < 0)
        return false;
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        *error = QStringLiteral("no pipe: %1").arg(ErrorText(errno));
        close(folder);
        return false;
    }
    FileError logError;
    const int log = CreateReplacing(folder, QString::fromLatin1(kWorkerLogName), &logError);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) {
        *error = log < 0 ? logError.text() : QStringLiteral("cannot open /dev/null: %1").arg(ErrorText(errno));
        for (int fd : {status[0], status[1], log, null, folder})
            if (fd >= 0)
                close(fd);
        return false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.constData()));
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        setpgid(0, 0);
        if (fchdir(folder) != 0)
            _exit(127);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        if (status[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(status[1], 3);
        execv(program.constData(), argv.data());
        _exit(127);
    }
    const int forkErrno = errno;
    close(status[1]);
    close(log);
    close(null);
    close(folder);
    if (pid < 0) {
        close(status[0]);
        *error = QStringLiteral("cannot start a worker: %1").arg(ErrorText(forkErrno));
        return false;
    }
    fcntl(status[0], F_SETFL, fcntl(status[0], F_GETFL) | O_NONBLOCK);
    w.pid = pid;
    w.statusFd = status[0];
    w.started = Steady::now();
    return true;
}

class Supervisor {
public:
    Supervisor(std::vector<Worker>& workers, HidController& controller, bool terminal)
        : workers_(workers), terminal_(terminal), out_(&text_)
    {
        for (const Worker& w : workers_)
            ports_.insert(w.outcome.amp.port);
        HidController::Events events;
        events.arrival = [this](const HidDevicePtr& device) { arrived(device); };
        events.removal = [](const HidDevicePtr&) {};
        controller.setEvents(std::move(events));
    }

    // Follows the workers until every one has ended.
    void run(const QByteArray& program, const QList<QByteArray>& common)
    {
        TerminationSignals termination([this](int signal) { interrupt(signal); });
        for (Worker& w : workers_) {
            QList<QByteArray> args = {"--gang-worker", "--amp", NativeFromPath(w.outcome.amp.port), "--status-fd", "3"};
            args += common;
            QString error;
            if (!SpawnWorker(w, program, args, &error)) {
                w.outcome.exitStatus = kWorkerNotStarted;
                w.outcome.notStarted = QStringLiteral("not started: ") + error;
                Say(w.outcome.amp.port + QStringLiteral(": ") + error);
                continue;
            }
            w.notifier = new QSocketNotifier(w.statusFd, QSocketNotifier::Read);
            QObject::connect(w.notifier, &QSocketNotifier::activated, [this, &w] { readStatus(w); });
        }
        draw();

        QTimer reaper;
        QObject::connect(&reaper, &QTimer::timeout, [this] { reap(); });
        reaper.start(50);
        loop_.exec();
        for (Worker& w : workers_) {
            delete w.notifier;
            w.notifier = nullptr;
        }
    }

    bool interrupted() const { return interrupted_; }
    // A line of the supervisor's own, between the workers' lines.
    void say(const QString& text) { message(text); }
    // Called each time a worker has ended.
    std::function<void()> workerEnded;

private:
    // The exit status noted for a worker that could not be started.
    static constexpr int kWorkerNotStarted = 127;
    static constexpr int kKillAfterMs = 15000;

    void readStatus(Worker& w)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(w.statusFd, buffer, sizeof buffer);
            if (n > 0) {
                w.pending.append(buffer, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The worker has closed its end: it is ending.
                w.notifier->setEnabled(false);
            }
            break;
        }
        qsizetype end;
        while ((end = w.pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(w.pending.left(end)).trimmed();
            w.pending.remove(0, end + 1);
            if (!line.isEmpty())
                w.outcome.statusLine(line);
        }
        show(w);
    }

    void reap()
    {
        bool running = false;
        for (Worker& w : workers_) {
            if (w.pid <= 0 || w.outcome.ended())
                continue;
            int status = 0;
            const pid_t done = waitpid(w.pid, &status, WNOHANG);
            if (done != w.pid) {
                running = true;
                continue;
            }
            if (w.notifier)
                readStatus(w);
            close(w.statusFd);
            w.statusFd = -1;
            w.outcome.seconds = Steady::now() - w.started;
            if (WIFEXITED(status))
                w.outcome.exitStatus = WEXITSTATUS(status);
            else
                w.outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
            show(w);
            if (workerEnded)
                workerEnded();
        }
        if (dirty_)
            draw();
        if (!running)
            loop_.quit();
    }

    void interrupt(int signal)
    {
        if (interrupted_)
            return;
        interrupted_ = true;
        message(QStringLiteral("Interrupted (%1): aborting every amplifier's job")
                    .arg(QString::fromLatin1(sigabbrev_np(signal) ? sigabbrev_np(signal) : "signal")));
        for (const Worker& w : workers_)
            if (w.pid > 0 && !w.outcome.ended())
                kill(w.pid, SIGTERM);
        // A worker that does not end in good time is ended for it.
        QTimer::singleShot(kKillAfterMs, [this] {
            for (const Worker& w : workers_)
                if (w.pid > 0 && !w.outcome.ended())
                    kill(w.pid, SIGKILL);
        });
    }

    void arrived(const HidDevicePtr& device)
    {
        if (!device || !IsAmplifier(device->manufacturer()))
            return;
        const QString port = QString::fromStdString(device->port());
        // The gang's own amplifiers come back after their restart.
        if (ports_.count(port) || !reportedArrivals_.insert(port).second)
            return;
        message(QStringLiteral("An amplifier arrived on port %1 during the run: not picked up")
                    .arg(port.isEmpty() ? QString::fromStdString(device->location()) : port));
    }

    QString lineOf(const WorkerOutcome& o) const { return EscapeControls(plainLineOf(o)); }

    QString plainLineOf(const WorkerOutcome& o) const
    {
        QString text = o.amp.port.leftJustified(widestPort(), u' ') + QStringLiteral("  ");
        if (o.ended())
            return text + (o.result ? QStringLiteral("result %1 (%2)").arg(o.resultText(), o.meaning()) : o.meaning());
        text += (o.phase.isEmpty() ? QStringLiteral("waiting") : o.phase).leftJustified(12, u' ');
        // The percentage is programming's: before it there is none to show.
        if (o.progress == 0 && o.phase != QLatin1String("programming"))
            return text.trimmed();
        return text + QStringLiteral("%1%").arg(o.progress / 10, 3);
    }

    int widestPort() const
    {
        qsizetype widest = 0;
        for (const Worker& w : workers_)
            widest = std::max(widest, w.outcome.amp.port.size());
        return int(widest);
    }

    // Plain output: a line when a worker's phase changes, at each quarter of
    // the programming, and at its end.
    void show(Worker& w)
    {
        if (terminal_) {
            // Redrawn with the next look at the workers, not on every line.
            dirty_ = true;
            return;
        }
        const WorkerOutcome& o = w.outcome;
        const int quarter = o.phase == QLatin1String("programming") ? o.progress / 250 : -1;
        if (w.shownEnd || (!o.ended() && o.phase == w.shownPhase && quarter == w.shownQuarter))
            return;
        w.shownPhase = o.phase;
        w.shownQuarter = quarter;
        w.shownEnd = o.ended();
        out_ << lineOf(o) << '\n';
        sendOut();
    }

    // On a terminal: one line per amplifier, redrawn in place.
    void draw()
    {
        if (!terminal_)
            return;
        if (drawn_ > 0)
            out_ << QStringLiteral("\x1b[%1A").arg(drawn_);
        for (const Worker& w : workers_)
            out_ << "\r\x1b[2K" << lineOf(w.outcome) << '\n';
        drawn_ = int(workers_.size());
        dirty_ = false;
        sendOut();
    }

    void message(const QString& text)
    {
        if (terminal_ && drawn_ > 0) {
            out_ << QStringLiteral("\x1b[%1A\x1b[J").arg(drawn_);
            drawn_ = 0;
        }
        out_ << EscapeControls(text) << '\n';
        draw();
        sendOut();
    }

    // What was written to out_ goes to standard output.
    void sendOut()
    {
        out_.flush();
        if (!text_.isEmpty())
            StandardOutput().write(text_.toStdString());
        text_.clear();
    }

    std::vector<Worker>& workers_;
    bool terminal_;
    QString text_;
    QTextStream out_;
    QEventLoop loop_;
    std::set<QString> ports_;
    std::set<QString> reportedArrivals_;
    int drawn_ = 0;
    bool dirty_ = false;
    bool interrupted_ = false;
};

} // namespace

int RunGang(int argc, char* argv[], const QString& argument, const BusLook& look)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvo-loader"));
    const QString summaryName = QString::fromLatin1(kGangResultFileName);

    // As a single run with its result files: the stale summary goes first, and
    // a gang whose summary could not be written does not start.
    FileError fileError;
    if (!RemoveFile(AT_FDCWD, summaryName, &fileError) || !ProbeWritable(AT_FDCWD, 4096, &fileError)) {
        Say(fileError.text());
        Say(QStringLiteral("nothing was done: the gang could not report its result"));
        return ExitUsage;
    }

    RealClock clock(&app);
    std::unique_ptr<HidController> controller = look(clock);
    if (!controller)
        return ExitUsage;

    std::vector<Worker> workers;
    for (const ListedAmp& amp : ListAmplifiers(*controller)) {
        if (amp.port.isEmpty()) {
            Say(QStringLiteral("the amplifier at %1 has no USB port that names it: left out").arg(amp.node));
            continue;
        }
        Worker w;
        w.outcome.amp = amp;
        w.outcome.folder = PathInWorkingFolder(WorkerFolderName(amp.port));
        workers.push_back(std::move(w));
    }
    if (workers.empty()) {
        Say(QStringLiteral("no amplifier found"));
    } else {
        QStringList ports;
        for (const Worker& w : workers)
            ports << w.outcome.amp.port;
        PrintLine(QStringLiteral("%1 amplifier(s): %2. Amplifiers that arrive from now on are not picked up.")
                      .arg(workers.size())
                      .arg(ports.join(QLatin1String(", "))));
    }

    // Each worker reads the file from its own folder: the path goes absolute.
    const QString job = IsGetVersionKeyword(argument) ? argument : AbsolutePath(argument);
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    Supervisor supervisor(workers, *controller, isatty(STDOUT_FILENO) == 1);
    // The workers keep their rows on this station; the supervisor forwards
    // them, at its start and as each worker ends, and says once for all of
    // them when the central history falls behind.
    HistoryForwarder history([&supervisor](const QString& line) { supervisor.say(line); });
    qputenv(kHistoryLocalOnlyVariable, "1");
    supervisor.workerEnded = [&history] { history.Sync(); };
    history.Sync();
    if (!workers.empty())
        supervisor.run(program, {"--", NativeFromPath(job)});
    history.Close();

    std::vector<WorkerOutcome> outcomes;
    for (const Worker& w : workers)
        outcomes.push_back(w.outcome);
    int done = 0;
    for (const WorkerOutcome& o : outcomes)
        done += o.succeeded() ? 1 : 0;

    // The file first: a reader of standard output that went must not cost it.
    QString csv;
    {
        QTextStream stream(&csv);
        WriteGangSummary(stream, outcomes, true);
    }
    const bool written = ReplaceFile(AT_FDCWD, summaryName, csv.toUtf8(), &fileError);

    QString table;
    {
        QTextStream out(&table);
        out << '\n';
        WriteGangSummary(out, outcomes, false);
        out << QStringLiteral("%1 of %2 amplifier(s) done%3\n")
                   .arg(done)
                   .arg(outcomes.size())
                   .arg(supervisor.interrupted() ? QStringLiteral(" (interrupted)") : QString());
    }
    StandardOutput().write(table.toStdString());
    if (!written) {
        Say(fileError.text());
        return ExitFailed;
    }
    const bool all = !outcomes.empty() && done == int(outcomes.size()) && !supervisor.interrupted();
    return all ? ExitOk : ExitFailed;
}

} // namespace halvo
