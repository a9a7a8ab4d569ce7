#include "line/StationRun.h"

#include "core/NativePath.h"
#include "core/Output.h"
#include "core/ResultFiles.h"
#include "core/SafeFiles.h"
#include "core/Signals.h"
#include "core/StatusLine.h"
#include "core/StatusReport.h"
#include "history/HistorySetup.h"
#include "history/Recorder.h"
#include "line/Gang.h"
#include "line/GangSummary.h"
#include "line/ImageGuard.h"
#include "line/LivePorts.h"
#include "line/StationImage.h"
#include "line/StationLines.h"
#include "line/StationLog.h"
#include "line/StationShift.h"
#include "line/WorkerProcess.h"
#include "systemd/Journal.h"
#include "systemd/ServiceManager.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <unistd.h>

namespace halvo {

namespace {

// Each finished job of a station: a line of its record. A line that cannot be
// written is said once and fails the shift; the jobs go on.
class StationRecord : public StationFollower {
public:
    StationRecord(Station& station, StationLog& log, ReleaseVerdict image, std::function<void(const QString&)> say)
        : station_(station), log_(log), image_(std::move(image)), say_(std::move(say))
    {
    }
    bool failed() const { return failed_; }

    void jobEnded(const StationPort& port) override
    {
        QString why;
        if (!log_.append(port.job, port.startedUtc, image_, &why) && !failed_) {
            failed_ = true;
            say_(why);
            station_.say(why);
        }
    }

private:
    Station& station_;
    StationLog& log_;
    ReleaseVerdict image_;   // the shift's image, the same for every job
    std::function<void(const QString&)> say_;
    bool failed_ = false;
};

// --status-fd N: every worker's line after its port.
class StationStatus : public StationFollower {
public:
    explicit StationStatus(int fd) : sink_(OpenStatusSink(fd)) {}
    void statusLine(const StationPort& port, const StatusLine& line) override
    {
        sink_->write(FormatPortStatusLine(port.port.toStdString(), line) + "\n");
    }

private:
    std::unique_ptr<OutputSink> sink_;
};

// The workers' rows go on as each job ends. At the end of the shift the
// forwarding is closed before any other follower hears of the end, so that
// its last lines reach them all while they are there, before a gang's summary.
class Forwarding : public StationFollower {
public:
    explicit Forwarding(RowForwarder& forwarder) : forwarder_(forwarder) {}
    void jobEnded(const StationPort&) override { forwarder_.sync(); }
    void ended() override { forwarder_.close(); }

private:
    RowForwarder& forwarder_;
};

// The last to hear the end: everything has been said by then.
class EndOfShift : public StationFollower {
public:
    explicit EndOfShift(std::function<void()> over) : over_(std::move(over)) {}
    void ended() override
    {
        if (over_)
            over_();
    }

private:
    std::function<void()> over_;
};

// The central history the environment names.
class CentralForwarder : public RowForwarder {
public:
    explicit CentralForwarder(SayLine say) : history_(std::move(say)) {}
    void sync() override { history_.Sync(); }
    void close() override { history_.Close(); }
    void publish(LineUpdate update) override { history_.Publish(std::move(update)); }

private:
    HistoryForwarder history_;
};

// The image's identity in one line, for the window.
QString ReleaseShown(const ReleaseVerdict& release)
{
    const QString signature = release.isSigned()
                                  ? QStringLiteral("signed by the key %1, version %2").arg(release.keyId, release.signedVersion)
                                  : QStringLiteral("not signed");
    return QStringLiteral("SHA-256 %1, %2").arg(release.sha256, signature);
}

} // namespace

// The run's followers, in the order they hear the station. Each leaves the
// station before it goes.
class RunFollowers {
public:
    explicit RunFollowers(Station& station) : station_(station) {}
    ~RunFollowers() { leave(); }

    template <typename F, typename... Args> F& add(Args&&... args)
    {
        auto follower = std::make_unique<F>(std::forward<Args>(args)...);
        F& added = *follower;
        adopt(std::move(follower));
        return added;
    }
    void adopt(std::unique_ptr<StationFollower> follower)
    {
        if (!follower)
            return;
        station_.follow(follower.get());
        followers_.push_back(std::move(follower));
    }
    // Every one leaves, then they go, the last first.
    void leave()
    {
        for (const auto& follower : followers_)
            station_.unfollow(follower.get());
        while (!followers_.empty())
            followers_.pop_back();
    }

private:
    Station& station_;
    std::vector<std::unique_ptr<StationFollower>> followers_;
};

// What tells one kind of run from the other, each said once: the rest of a
// run is the same engine and the same steps.
class ShiftKind {
public:
    ShiftKind(const char* name, const char* workerWord) : name(name), workerWord(workerWord) {}
    virtual ~ShiftKind() = default;

    const char* const name;         // in a refusal: "nothing was done: the gang did not start"
    const char* const workerWord;   // its workers' mode

    // First thing, before the image is read: what must go before anything
    // else (a gang's stale summary, as a single run's result files). False,
    // with the refusal said, when the run cannot start.
    virtual bool clear(const StationPlant&) { return true; }
    // Once the image is judged: the files the run keeps (a station's record);
    // why not when it cannot.
    virtual std::optional<QString> open() { return std::nullopt; }
    // Its followers, in the order they hear the station.
    virtual void follow(RunFollowers& followers, Station& station, const StationSetup& setup,
                        const StationPlant& plant, const ReleaseVerdict& image,
                        const StationShown& shown) = 0;
    // The lines the shift begins with.
    virtual QStringList startLines(const StationShown&) const { return {}; }
    // Once the shift is over, decided by one of its followers.
    virtual int exitStatus(const Station& station) const = 0;
};

namespace {

// --station: every amplifier plugged in, until stopped.
class UntilStopped : public ShiftKind {
public:
    UntilStopped() : ShiftKind("station", "--station-worker") {}

    std::optional<QString> open() override
    {
        QString why;
        log_ = StationLog::Open(QString::fromLatin1(kStationLogName), &why);
        return log_ ? std::nullopt : std::optional<QString>(why);
    }
    void follow(RunFollowers& followers, Station& station, const StationSetup& setup, const StationPlant& plant,
                const ReleaseVerdict& image, const StationShown& shown) override
    {
        if (const std::optional<QString> older = log_->olderColumns())
            plant.say(*older);
        // The record hears a job's end first, so that a result anyone has
        // seen is already on the disk.
        record_ = &followers.add<StationRecord>(station, *log_, image, plant.say);
        // Then the shift kept for a restart, where systemd restarts one.
        if (plant.notify)
            keepTheShift(followers, station, plant);
        followers.add<StationLines>(station, plant.terminal, plant.out, !plant.journal);
        if (setup.statusFd)
            followers.add<StationStatus>(*setup.statusFd);
        if (plant.journal)
            followers.add<JournalJobs>(station, StationName(), shown.crc, plant.journal);
        if (plant.notify)
            followers.add<ServiceNotify>(station, plant.clock, plant.notify, plant.watchdogEvery);
    }
    QStringList startLines(const StationShown& shown) const override
    {
        QStringList lines;
        if (shown.getVersion)
            lines << QStringLiteral("Station: getversion on every amplifier plugged in; "
                                    "Ctrl-C stops, a second Ctrl-C aborts");
        else
            lines << QStringLiteral("Station: programming %1 (CRC-16 %2%3) into every amplifier plugged in; "
                                    "Ctrl-C stops, a second Ctrl-C aborts")
                         .arg(shown.file, shown.crc,
                              shown.version.isEmpty() ? QString() : QStringLiteral(", version ") + shown.version);
        if (!resumed_.isEmpty())
            lines << resumed_;
        return lines;
    }
    int exitStatus(const Station& station) const override
    {
        return station.everyJobDone() && !record_->failed() ? ExitOk : ExitFailed;
    }

private:
    // A shift an earlier life of the process left goes on.
    void keepTheShift(RunFollowers& followers, Station& station, const StationPlant& plant)
    {
        QString why;
        if (const std::optional<KeptShift> kept = ShiftKeeper::Read(QString::fromLatin1(kStationShiftName), &why)) {
            station.resume(*kept);
            resumed_ = QStringLiteral("Going on with the shift an earlier start of the station began: %1")
                           .arg(StationLines::CountsText(kept->counts));
        } else if (!why.isEmpty()) {
            plant.say(why);
        }
        followers.add<ShiftKeeper>(station, QString::fromLatin1(kStationShiftName), plant.say);
    }

    std::unique_ptr<StationLog> log_;
    StationRecord* record_ = nullptr;
    QString resumed_;   // the line that says the shift goes on
};

// --all: the amplifiers present at the start, one job each.
class PresentAtStart : public ShiftKind {
public:
    PresentAtStart() : ShiftKind("gang", "--gang-worker") {}

    bool clear(const StationPlant& plant) override
    {
        // As a single run with its result files: the stale summary goes first
        // thing, and a gang whose summary could not be written does not start.
        FileError error;
        if (GangReport::Prepare(&error))
            return true;
        plant.say(error.text());
        plant.say(QStringLiteral("nothing was done: the gang could not report its result"));
        return false;
    }
    void follow(RunFollowers& followers, Station& station, const StationSetup&, const StationPlant& plant,
                const ReleaseVerdict&, const StationShown&) override
    {
        followers.add<GangLines>(station, plant.terminal, plant.out, plant.say);
        report_ = &followers.add<GangReport>(station, plant.out, plant.say);
    }
    int exitStatus(const Station&) const override { return report_->exitStatus(); }

private:
    GangReport* report_ = nullptr;
};

std::unique_ptr<ShiftKind> KindOf(StationShift shift)
{
    if (shift == StationShift::PresentAtStart)
        return std::make_unique<PresentAtStart>();
    return std::make_unique<UntilStopped>();
}

} // namespace

StationRun::StationRun(StationSetup setup, StationPlant plant)
    : setup_(std::move(setup)), plant_(std::move(plant)), kind_(KindOf(setup_.shift))
{
    if (!plant_.out)
        plant_.out = [](std::string text) { StandardOutput().write(std::move(text)); };
    if (!plant_.say)
        plant_.say = [](const QString& text) { Say(text); };
}

StationRun::~StationRun()
{
    leave();
}

void StationRun::leave()
{
    // A shift that did not end (a test's) closes its forwarding here: its
    // last lines come while the followers are still there to hear them.
    if (forwarder_)
        forwarder_->close();
    if (followers_)
        followers_->leave();
}

int StationRun::refuse(const QString& why) const
{
    plant_.say(why);
    plant_.say(QStringLiteral("nothing was done: the %1 did not start").arg(QLatin1String(kind_->name)));
    return ExitUsage;
}

std::optional<int> StationRun::prepare(const MakeStationController& makeController, const MakeStationWindow& makeWindow)
{
    if (!kind_->clear(plant_))
        return ExitUsage;
    // The image for the whole run, read now and judged before any amplifier
    // is touched.
    shown_.getVersion = IsGetVersionKeyword(setup_.argument);
    if (!shown_.getVersion) {
        if (!setup_.release.error.isEmpty())
            return refuse(setup_.release.error);
        QString why;
        image_ = StationImage::Read(setup_.argument, setup_.release, &why);
        if (!image_)
            return refuse(why);
        const FileCheck& check = image_->check();
        for (const QString& skipped : check.release.skippedKeys)
            plant_.say(skipped);
        if (check.outcome == FileCheck::Outcome::NotReleased)
            return refuse(check.release.why);
        if (setup_.expectCrc) {
            if (const std::optional<QString> wrong = RefuseUnexpectedImage(setup_.argument, check, *setup_.expectCrc))
                return refuse(*wrong);
        }
        if (!check.accepted)
            return refuse(QStringLiteral("%1: refused: %2").arg(image_->shownPath(), check.refusal));
        shown_.file = image_->shownPath();
        shown_.crc = ImageCrcText(check.imageCrc);
        shown_.version = check.version;
        shown_.release = ReleaseShown(check.release);
    }
    if (const std::optional<QString> why = kind_->open())
        return refuse(*why);

    controller_ = makeController(plant_.clock);
    if (!controller_)
        return ExitUsage;
    station_ = std::make_unique<Station>(
        *controller_, plant_.clock,
        [this](const StationPort& port, QString* error) { return startWorker(port, error); }, setup_.shift);
    station_->takeOnly(setup_.ports);
    followers_ = std::make_unique<RunFollowers>(*station_);
    if (plant_.forwarder) {
        forwarder_ = plant_.forwarder([this](const QString& line) { station_->say(line); });
        // Before the forwarding: the shift's last state is handed over before
        // the forwarding is closed.
        followers_->add<LivePorts>(*station_, QString::fromLatin1(kind_->name), shown_.file, shown_.crc,
                                   [forwarder = forwarder_.get()](LineUpdate update) {
                                       forwarder->publish(std::move(update));
                                   });
        followers_->add<Forwarding>(*forwarder_);
    }
    kind_->follow(*followers_, *station_, setup_, plant_, image_ ? image_->check().release : ReleaseVerdict{}, shown_);
    if (makeWindow)
        followers_->adopt(makeWindow(*station_, shown_));
    followers_->add<EndOfShift>(plant_.shiftOver);
    return std::nullopt;
}

std::unique_ptr<Worker> StationRun::startWorker(const StationPort& port, QString* error)
{
    if (image_) {
        if (const std::optional<QString> change = image_->changeOnDisk())
            station_->say(*change);
    }
    QList<QByteArray> args = {kind_->workerWord, "--amp", NativeFromPath(port.port), "--status-fd",
                              QByteArray::number(WorkerProcess::kStatusFd)};
    if (image_) {
        args << "--image-of" << NativeFromPath(image_->path());
        // The worker judges the copy by the policy the run was given: the
        // configuration's it reads itself, the command line's it is told.
        const ReleaseSettings& release = setup_.release;
        if (release.requireSignature)
            args << "--require-signature";
        if (release.allowOlder)
            args << "--allow-older";
        for (const QString& key : release.keyFiles)
            args << "--trusted-key" << NativeFromPath(AbsolutePath(key));
    }
    args << "--" << NativeFromPath(image_ ? image_->copy() : setup_.argument);
    return plant_.startWorker(WorkerFolderName(port.port), args, error);
}

void StationRun::start()
{
    // The rows the workers of earlier runs kept go on first.
    if (forwarder_)
        forwarder_->sync();
    for (const QString& line : kind_->startLines(shown_))
        station_->say(line);
    if (image_)
        station_->say(image_->check().release.logLine(image_->shownPath()));
    station_->start();
}

int StationRun::finish()
{
    const int status = kind_->exitStatus(*station_);
    leave();
    return status;
}

int RunStation(const StationSetup& setup, const MakeStationController& makeController,
               const MakeStationWindow& makeWindow)
{
    RealClock clock(QCoreApplication::instance());
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    StationPlant plant{clock,
                       [program](const QString& folder, const QList<QByteArray>& arguments, QString* error) {
                           return std::unique_ptr<Worker>(WorkerProcess::Start(folder, program, arguments, error));
                       },
                       isatty(STDOUT_FILENO) == 1};
    plant.forwarder = [](RowForwarder::SayLine say) -> std::unique_ptr<RowForwarder> {
        // The workers keep their rows on this station; the run forwards them,
        // and says once for all of them when the central history falls behind.
        qputenv(kHistoryLocalOnlyVariable, "1");
        return std::make_unique<CentralForwarder>(std::move(say));
    };
    plant.shiftOver = [] { QCoreApplication::quit(); };
    // Run by systemd: its notify socket, its watchdog, its journal.
    std::shared_ptr<const ServiceManager> manager = ServiceManager::FromEnvironment();
    if (manager) {
        plant.notify = [manager](const std::string& message) { manager->send(message); };
        if (const std::optional<std::chrono::microseconds> timeout = manager->watchdogTimeout())
            plant.watchdogEvery = std::max(std::chrono::milliseconds(1),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(*timeout / 2));
    }
    if (IsJournalStream(STDERR_FILENO)) {
        // HALVO_JOURNAL_SOCKET: a test's socket in place of the journal's.
        const QByteArray chosen = qgetenv("HALVO_JOURNAL_SOCKET");
        const std::string socket = chosen.isEmpty() ? std::string(kJournalSocket) : chosen.toStdString();
        plant.journal = [socket](const JournalFields& fields) {
            std::string why;
            if (!SendToJournal(fields, socket, &why))
                Say(QStringLiteral("the journal did not take a job's entry: %1").arg(QString::fromStdString(why)));
        };
    }
    StationRun run(setup, std::move(plant));
    if (const std::optional<int> refused = run.prepare(makeController, makeWindow))
        return *refused;
    // Every signal is handed to the station, whose shift says what each one
    // does: the process is never ended the default way, and ends as a run
    // ends, its image's copy removed.
    TerminationSignals termination([&run](int signal) { run.station().interrupt(signal); }, true);
    run.start();
    QCoreApplication::exec();
    return run.finish();
}

} // namespace halvo
