#include "line/StationRun.h"

#include "core/NativePath.h"
#include "core/Output.h"
#include "core/ResultFiles.h"
#include "core/SafeFiles.h"
#include "core/Signals.h"
#include "core/StatusLine.h"
#include "core/StatusReport.h"
#include "history/Recorder.h"
#include "line/Gang.h"
#include "line/GangSummary.h"
#include "line/ImageGuard.h"
#include "line/StationImage.h"
#include "line/StationLines.h"
#include "line/StationLog.h"
#include "line/WorkerProcess.h"

#include <QCoreApplication>
#include <QFile>

#include <unistd.h>

namespace halvo {

// Each finished job of a station: a line of its record. A line that cannot be
// written is said once and fails the shift; the jobs go on.
class StationRecord : public StationFollower {
public:
    StationRecord(Station& station, StationLog& log, std::function<void(const QString&)> say)
        : station_(station), log_(log), say_(std::move(say))
    {
    }
    bool failed() const { return failed_; }

    void jobEnded(const StationPort& port) override
    {
        QString why;
        if (!log_.append(port.job, port.startedUtc, &why) && !failed_) {
            failed_ = true;
            say_(why);
            station_.say(why);
        }
    }

private:
    Station& station_;
    StationLog& log_;
    std::function<void(const QString&)> say_;
    bool failed_ = false;
};

namespace {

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

// The workers keep their rows on this machine; the run forwards them to the
// central history as each job ends.
class HistorySync : public StationFollower {
public:
    explicit HistorySync(HistoryForwarder& history) : history_(history) {}
    void jobEnded(const StationPort&) override { history_.Sync(); }

private:
    HistoryForwarder& history_;
};

class EndOfShift : public StationFollower {
public:
    void ended() override { QCoreApplication::quit(); }
};

bool IsGang(const StationSetup& setup)
{
    return setup.shift == StationShift::PresentAtStart;
}

} // namespace

StationRun::StationRun(StationSetup setup, StationPlant plant) : setup_(std::move(setup)), plant_(std::move(plant))
{
    if (!plant_.out)
        plant_.out = [](std::string text) { StandardOutput().write(std::move(text)); };
    if (!plant_.say)
        plant_.say = [](const QString& text) { Say(text); };
}

StationRun::~StationRun()
{
    // The followers go before the station they hear.
    window_.reset();
    followers_.clear();
    station_.reset();
}

bool StationRun::refuse(const QString& why) const
{
    plant_.say(why);
    plant_.say(QStringLiteral("nothing was done: the %1 did not start")
                   .arg(IsGang(setup_) ? QLatin1String("gang") : QLatin1String("station")));
    return false;
}

bool StationRun::prepare()
{
    // As a single run with its result files: a gang's stale summary goes first
    // thing, and a gang whose summary could not be written does not start.
    if (IsGang(setup_)) {
        FileError error;
        if (!GangReport::Prepare(&error)) {
            plant_.say(error.text());
            plant_.say(QStringLiteral("nothing was done: the gang could not report its result"));
            return false;
        }
    }
    // The image for the whole run, read now and judged before any amplifier
    // is touched.
    shown_.getVersion = IsGetVersionKeyword(setup_.argument);
    if (!shown_.getVersion) {
        QString why;
        image_ = StationImage::Read(setup_.argument, &why);
        if (!image_)
            return refuse(why);
        const FileCheck& check = image_->check();
        if (setup_.expectCrc) {
            if (const std::optional<QString> wrong = RefuseUnexpectedImage(setup_.argument, check, *setup_.expectCrc))
                return refuse(*wrong);
        }
        if (!check.accepted)
            return refuse(QStringLiteral("%1: refused: %2").arg(image_->shownPath(), check.refusal));
        shown_.file = image_->shownPath();
        shown_.crc = ImageCrcText(check.imageCrc);
        shown_.version = check.version;
    }
    if (!IsGang(setup_)) {
        QString why;
        log_ = StationLog::Open(QString::fromLatin1(kStationLogName), &why);
        if (!log_)
            return refuse(why);
    }
    return true;
}

std::unique_ptr<Worker> StationRun::startWorker(const StationPort& port, QString* error)
{
    if (image_) {
        if (const std::optional<QString> change = image_->changeOnDisk())
            station_->say(*change);
    }
    QList<QByteArray> args = {IsGang(setup_) ? "--gang-worker" : "--station-worker", "--amp", NativeFromPath(port.port),
                              "--status-fd", QByteArray::number(WorkerProcess::kStatusFd)};
    if (image_)
        args << "--image-of" << NativeFromPath(image_->path());
    args << "--" << NativeFromPath(image_ ? image_->copy() : setup_.argument);
    return plant_.startWorker(WorkerFolderName(port.port), args, error);
}

Station& StationRun::build(HidController& controller, const MakeStationWindow& makeWindow)
{
    station_ = std::make_unique<Station>(
        controller, plant_.clock, [this](const StationPort& port, QString* error) { return startWorker(port, error); },
        setup_.shift);
    auto add = [this](std::unique_ptr<StationFollower> follower) -> StationFollower* {
        station_->follow(follower.get());
        followers_.push_back(std::move(follower));
        return followers_.back().get();
    };
    if (IsGang(setup_)) {
        add(std::make_unique<GangLines>(*station_, plant_.terminal, plant_.out, plant_.say));
        report_ = static_cast<GangReport*>(add(std::make_unique<GangReport>(*station_, plant_.out, plant_.say)));
    } else {
        // The record hears a job's end first, so that a result anyone has
        // seen is already on the disk.
        record_ = static_cast<StationRecord*>(add(std::make_unique<StationRecord>(*station_, *log_, plant_.say)));
        add(std::make_unique<StationLines>(*station_, plant_.terminal, plant_.out));
        if (setup_.statusFd)
            add(std::make_unique<StationStatus>(*setup_.statusFd));
    }
    if (makeWindow) {
        window_ = makeWindow(*station_, shown_);
        station_->follow(window_.get());
    }
    return *station_;
}

void StationRun::start()
{
    if (!IsGang(setup_)) {
        station_->say(shown_.getVersion
                          ? QStringLiteral("Station: getversion on every amplifier plugged in; "
                                           "Ctrl-C stops, a second Ctrl-C aborts")
                          : QStringLiteral("Station: programming %1 (CRC-16 %2%3) into every amplifier plugged in; "
                                           "Ctrl-C stops, a second Ctrl-C aborts")
                                .arg(shown_.file, shown_.crc,
                                     shown_.version.isEmpty() ? QString() : QStringLiteral(", version ") + shown_.version));
    }
    station_->start();
}

int StationRun::finish()
{
    window_.reset();
    if (report_)
        return report_->exitStatus();
    return station_->everyJobDone() && !record_->failed() ? ExitOk : ExitFailed;
}

int RunStation(const StationSetup& setup, const MakeStationController& makeController,
               const MakeStationWindow& makeWindow)
{
    QCoreApplication::setApplicationName(QStringLiteral("halvo-loader"));
    RealClock clock(QCoreApplication::instance());
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    StationPlant plant{clock,
                       [program](const QString& folder, const QList<QByteArray>& arguments, QString* error) {
                           return std::unique_ptr<Worker>(WorkerProcess::Start(folder, program, arguments, error));
                       },
                       isatty(STDOUT_FILENO) == 1};
    // The controller outlives the station that listens to it.
    std::unique_ptr<HidController> controller;
    StationRun run(setup, std::move(plant));
    if (!run.prepare())
        return ExitUsage;
    controller = makeController(clock);
    if (!controller)
        return ExitUsage;
    Station& station = run.build(*controller, makeWindow);

    // The workers keep their rows on this station; the station forwards them,
    // at its start and as each job ends, and says once for all of them when
    // the central history falls behind.
    HistoryForwarder history([&station](const QString& line) { station.say(line); });
    qputenv(kHistoryLocalOnlyVariable, "1");
    HistorySync sync(history);
    station.follow(&sync);
    EndOfShift end;
    station.follow(&end);
    // A gang's handlers step aside after the first signal: a second one ends
    // it the default way (its workers end with it).
    TerminationSignals termination([&station](int signal) { station.interrupt(signal); },
                                   setup.shift == StationShift::UntilStopped);

    history.Sync();
    run.start();
    QCoreApplication::exec();
    const int status = run.finish();
    history.Close();
    return status;
}

} // namespace halvo
