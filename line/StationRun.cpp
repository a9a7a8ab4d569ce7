#include "line/StationRun.h"

#include "history/Recorder.h"
#include "core/NativePath.h"
#include "core/Output.h"
#include "core/ResultFiles.h"
#include "core/Signals.h"
#include "core/StatusLine.h"
#include "core/StatusReport.h"
#include "line/ImageGuard.h"
#include "line/StationImage.h"
#include "line/StationLines.h"
#include "line/StationLog.h"

#include <QCoreApplication>
#include <QFile>

#include <cstring>
#include <unistd.h>

namespace halvo {

namespace {

// Each finished job: a line of the record, and its rows on to the central
// history. A record line that cannot be written is said once and fails the
// shift; the jobs go on.
class StationRecord : public StationFollower {
public:
    StationRecord(Station& station, StationLog& log, HistoryForwarder& history)
        : station_(station), log_(log), history_(history)
    {
    }
    bool failed() const { return failed_; }

    void jobEnded(const StationPort& port) override
    {
        QString why;
        if (!log_.append(port.job, port.startedUtc, &why) && !failed_) {
            failed_ = true;
            Say(why);
            station_.say(why);
        }
        history_.Sync();
    }

private:
    Station& station_;
    StationLog& log_;
    HistoryForwarder& history_;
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

class EndOfShift : public StationFollower {
public:
    void ended() override { QCoreApplication::quit(); }
};

int Refuse(const QString& why)
{
    Say(why);
    Say(QStringLiteral("nothing was done: the station did not start"));
    return ExitUsage;
}

} // namespace

int RunStation(const StationSetup& setup, const MakeStationController& makeController,
               const MakeStationWindow& makeWindow)
{
    QCoreApplication::setApplicationName(QStringLiteral("halvo-loader"));
    const bool getVersion = IsGetVersionKeyword(setup.argument);

    // The image for the whole shift, read now and judged before any
    // amplifier is touched.
    std::unique_ptr<StationImage> image;
    StationShown shown;
    shown.getVersion = getVersion;
    if (!getVersion) {
        QString why;
        image = StationImage::Read(setup.argument, &why);
        if (!image)
            return Refuse(why);
        const FileCheck& check = image->check();
        if (setup.expectCrc) {
            if (const std::optional<QString> wrong = RefuseUnexpectedImage(setup.argument, check, *setup.expectCrc))
                return Refuse(*wrong);
        }
        if (!check.accepted)
            return Refuse(QStringLiteral("%1: refused: %2").arg(image->shownPath(), check.refusal));
        shown.file = image->shownPath();
        shown.crc = ImageCrcText(check.imageCrc);
        shown.version = check.version;
    }
    QString why;
    const std::unique_ptr<StationLog> log = StationLog::Open(QString::fromLatin1(kStationLogName), &why);
    if (!log)
        return Refuse(why);

    RealClock clock(QCoreApplication::instance());
    std::unique_ptr<HidController> controller = makeController(clock);
    if (!controller)
        return ExitUsage;

    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    const QString argument = setup.argument;
    Station* stationPtr = nullptr;
    Station station(*controller, clock, [&](const StationPort& port, QString* error) -> std::unique_ptr<Worker> {
        if (image) {
            if (const std::optional<QString> change = image->changeOnDisk())
                stationPtr->say(*change);
        }
        QList<QByteArray> args = {"--station-worker", "--amp", NativeFromPath(port.port), "--status-fd", "3"};
        if (image)
            args << "--image-of" << NativeFromPath(image->path());
        args << "--" << NativeFromPath(image ? image->copy() : argument);
        return WorkerProcess::Start(WorkerFolderName(port.port), program, args, error);
    });
    stationPtr = &station;

    // The workers keep their rows on this station; the station forwards them,
    // at its start and as each job ends, and says once for all of them when
    // the central history falls behind. The record hears a job's end first,
    // so that a result anyone has seen is already on the disk.
    HistoryForwarder history([&station](const QString& line) { station.say(line); });
    qputenv(kHistoryLocalOnlyVariable, "1");
    StationRecord record(station, *log, history);
    station.follow(&record);
    StationLines lines(station, isatty(STDOUT_FILENO) == 1);
    station.follow(&lines);
    std::unique_ptr<StationStatus> status;
    if (setup.statusFd) {
        status = std::make_unique<StationStatus>(*setup.statusFd);
        station.follow(status.get());
    }
    std::unique_ptr<StationFollower> window;
    if (makeWindow) {
        window = makeWindow(station, shown);
        station.follow(window.get());
    }
    EndOfShift end;
    station.follow(&end);

    // The first signal stops the station, any later one aborts the running jobs.
    TerminationSignals termination(
        [&station](int signal) {
            const QString name = QString::fromLatin1(sigabbrev_np(signal) ? sigabbrev_np(signal) : "signal");
            if (!station.stopping()) {
                station.say(QStringLiteral("Interrupted (%1): stopping").arg(name));
                station.stop();
            } else {
                station.say(QStringLiteral("Interrupted again (%1): aborting").arg(name));
                station.abort();
            }
        },
        true);

    station.say(getVersion ? QStringLiteral("Station: getversion on every amplifier plugged in; "
                                            "Ctrl-C stops, a second Ctrl-C aborts")
                           : QStringLiteral("Station: programming %1 (CRC-16 %2%3) into every amplifier plugged in; "
                                            "Ctrl-C stops, a second Ctrl-C aborts")
                                 .arg(shown.file, shown.crc,
                                      shown.version.isEmpty() ? QString() : QStringLiteral(", version ") + shown.version));
    history.Sync();
    station.start();
    QCoreApplication::exec();
    window.reset();
    history.Close();
    return station.everyJobDone() && !record.failed() ? ExitOk : ExitFailed;
}

} // namespace halvo
