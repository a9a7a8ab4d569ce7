#include "line/Gang.h"

#include "core/NativePath.h"
#include "core/Output.h"
#include "core/ResultFiles.h"
#include "core/SafeFiles.h"
#include "core/Signals.h"
#include "core/StatusLine.h"
#include "history/Recorder.h"
#include "line/ImageGuard.h"
#include "line/TerminalBoard.h"
#include "link/Clock.h"
#include "link/Connection.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <unistd.h>

namespace halvo {

namespace {

using Steady = std::chrono::steady_clock;

struct GangWorker {
    WorkerOutcome outcome;
    std::unique_ptr<WorkerProcess> process;
    StatusLineReader reader;
    Steady::time_point started;
    // Plain output: what was shown last.
    QString shownPhase;
    int shownQuarter = -1;
    bool shownEnd = false;
};

class Supervisor {
public:
    Supervisor(std::vector<GangWorker>& workers, HidController& controller, bool terminal)
        : workers_(workers), board_(terminal)
    {
        for (const GangWorker& w : workers_)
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
        for (GangWorker& w : workers_) {
            QList<QByteArray> args = {"--gang-worker", "--amp", NativeFromPath(w.outcome.amp.port), "--status-fd", "3"};
            args += common;
            QString error;
            w.process = WorkerProcess::Start(WorkerFolderName(w.outcome.amp.port), program, args, &error);
            if (!w.process) {
                w.outcome.exitStatus = kWorkerNotStarted;
                w.outcome.notStarted = QStringLiteral("not started: ") + error;
                Say(w.outcome.amp.port + QStringLiteral(": ") + error);
                continue;
            }
            w.started = Steady::now();
            w.process->status = [this, &w](std::string_view bytes) {
                w.reader.take(bytes, [&w](std::string_view line) {
                    if (const auto status = ParseStatusLine(line))
                        w.outcome.take(*status);
                });
                show(w);
            };
            w.process->ended = [this, &w](int waitStatus) { ended(w, waitStatus); };
        }
        board_.setRows(rows());
        board_.draw();
        if (anyRunning())
            loop_.exec();
        board_.draw();
    }

    bool interrupted() const { return interrupted_; }
    // A line of the supervisor's own, between the workers' lines.
    void say(const QString& text) { board_.line(text); }
    // Called each time a worker has ended.
    std::function<void()> workerEnded;

private:
    // The exit status noted for a worker that could not be started.
    static constexpr int kWorkerNotStarted = 127;
    static constexpr int kKillAfterMs = 15000;

    bool anyRunning() const
    {
        for (const GangWorker& w : workers_)
            if (w.process && w.process->running())
                return true;
        return false;
    }

    void ended(GangWorker& w, int waitStatus)
    {
        w.reader.finish([&w](std::string_view line) {
            if (const auto status = ParseStatusLine(line))
                w.outcome.take(*status);
        });
        w.outcome.seconds = Steady::now() - w.started;
        w.outcome.exited(waitStatus);
        show(w);
        if (workerEnded)
            workerEnded();
        if (!anyRunning())
            loop_.quit();
    }

    void interrupt(int signal)
    {
        if (interrupted_)
            return;
        interrupted_ = true;
        say(QStringLiteral("Interrupted (%1): aborting every amplifier's job")
                .arg(QString::fromLatin1(sigabbrev_np(signal) ? sigabbrev_np(signal) : "signal")));
        for (GangWorker& w : workers_)
            if (w.process)
                w.process->terminate();
        // A worker that does not end in good time is ended for it.
        QTimer::singleShot(kKillAfterMs, [this] {
            for (GangWorker& w : workers_)
                if (w.process)
                    w.process->kill();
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
        say(QStringLiteral("An amplifier arrived on port %1 during the run: not picked up")
                .arg(port.isEmpty() ? QString::fromStdString(device->location()) : port));
    }

    QString lineOf(const WorkerOutcome& o) const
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
        for (const GangWorker& w : workers_)
            widest = std::max(widest, w.outcome.amp.port.size());
        return int(widest);
    }

    QStringList rows() const
    {
        QStringList rows;
        for (const GangWorker& w : workers_)
            rows << lineOf(w.outcome);
        return rows;
    }

    // On a terminal the board; otherwise a line when a worker's phase changes,
    // at each quarter of the programming, and at its end.
    void show(GangWorker& w)
    {
        if (board_.terminal()) {
            board_.setRows(rows());
            return;
        }
        const WorkerOutcome& o = w.outcome;
        const int quarter = o.phase == QLatin1String("programming") ? o.progress / 250 : -1;
        if (w.shownEnd || (!o.ended() && o.phase == w.shownPhase && quarter == w.shownQuarter))
            return;
        w.shownPhase = o.phase;
        w.shownQuarter = quarter;
        w.shownEnd = o.ended();
        board_.line(lineOf(o));
    }

    std::vector<GangWorker>& workers_;
    TerminalBoard board_;
    QEventLoop loop_;
    std::set<QString> ports_;
    std::set<QString> reportedArrivals_;
    bool interrupted_ = false;
};

} // namespace

int RunGang(int argc, char* argv[], const QString& argument, const BusLook& look, std::optional<uint16_t> expectCrc)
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
    // The wrong image goes to no amplifier: the bus is not even looked at.
    if (expectCrc) {
        if (const std::optional<QString> why = RefuseUnexpectedImage(argument, *expectCrc)) {
            Say(*why);
            Say(QStringLiteral("nothing was done"));
            return ExitUsage;
        }
    }

    RealClock clock(&app);
    std::unique_ptr<HidController> controller = look(clock);
    if (!controller)
        return ExitUsage;

    std::vector<GangWorker> workers;
    for (const ListedAmp& amp : ListAmplifiers(*controller)) {
        if (amp.port.isEmpty()) {
            Say(QStringLiteral("the amplifier at %1 has no USB port that names it: left out").arg(amp.node));
            continue;
        }
        GangWorker w;
        w.outcome.amp = amp;
        workers.push_back(std::move(w));
    }
    if (workers.empty()) {
        Say(QStringLiteral("no amplifier found"));
    } else {
        QStringList ports;
        for (const GangWorker& w : workers)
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
    for (const GangWorker& w : workers)
        outcomes.push_back(w.outcome);
    int done = 0;
    for (const WorkerOutcome& o : outcomes)
        done += o.succeeded() ? 1 : 0;

    // The file first: a reader of standard output that went must not cost it.
    const bool written = WriteGangResultFile(outcomes, &fileError);
    StandardOutput().write(GangSummaryText(outcomes, supervisor.interrupted()).toStdString());
    if (!written) {
        Say(fileError.text());
        return ExitFailed;
    }
    const bool all = !outcomes.empty() && done == int(outcomes.size()) && !supervisor.interrupted();
    return all ? ExitOk : ExitFailed;
}

} // namespace halvo
