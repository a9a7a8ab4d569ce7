#pragma once
// A run of the line put together: `halvo-loader [OPTIONS] --station
// FILE|getversion` (a shift until stopped) and `halvo-loader --all
// FILE|getversion` (a gang: a shift of the amplifiers present at its start),
// one station each (Station.h) with the followers of its kind.
//
// Before anything touches an amplifier the run reads the file and its
// signature once (StationImage.h) and refuses to start (exit status 2) when a
// programming run would refuse it, the release policy refuses it
// (core/ReleasePolicy.h), or its image is not the one --expect-crc names; a station
// also when its record StationLog.csv cannot be kept, a gang (first of all)
// when its GangResult.csv could not be written. Then every amplifier of the
// shift gets a worker:
//   halvo-loader --station-worker|--gang-worker --amp PORT --status-fd 3 [--image-of FILE]
//                [--require-signature] [--allow-older] [--trusted-key KEY ...] -- IMAGE|getversion
// in ./PORT/, IMAGE being the run's own copy of what it read (its signature
// as read beside it), FILE the file as given (what the worker's history rows
// name); the worker judges the copy by the same policy, and refuses an older
// image on its amplifier.
//
// A station's followers: the record (StationLog.h), the lines of a headless
// run (StationLines.h), with --status-fd N every worker's status line on
// descriptor N after its port ("sim-2 result 0"), and the window; where
// systemd runs it, the service manager and the journal (StationService.h). Its exit
// status is 0 when every job of the shift did what was asked, 1 otherwise
// (also when none ran).
//
// A gang's followers: its lines (Gang.h) and its summary (GangSummary.h),
// which decides its exit status and is its last output.
//
// Both forward their workers' rows to a central history, at the start and as
// each job ends, and publish their ports' live state for the line's page
// (line/LivePorts.h) through the same forwarding. At the end of the shift the forwarding is closed before
// anything else hears of the end, so that what it still has to say reaches
// every follower while they are all there, before a gang's summary.

#include "core/Dialogs.h"
#include "core/ReleasePolicy.h"
#include "history/LineState.h"
#include "line/Station.h"
#include "line/StationService.h"
#include "line/TerminalBoard.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvo {

class RunFollowers;
class ShiftKind;
class StationImage;

struct StationSetup {
    QString argument;                    // the firmware file, or getversion
    std::optional<uint16_t> expectCrc;   // --expect-crc
    std::optional<int> statusFd;         // --status-fd (a station's)
    StationShift shift = StationShift::UntilStopped;
    ReleaseSettings release = {};        // the release policy the image is judged by
    std::vector<AmpSelector> ports = {};   // the ports a station takes (--config's ports); empty: every one
};

// What a window shows above the station's tiles.
struct StationShown {
    QString file;        // the file as the station read it; empty for getversion
    QString crc;         // its image's CRC-16, four hexadecimal digits
    QString version;     // the version the image names; empty when it names none
    bool getVersion = false;
    // The image's SHA-256 and who signed which version of it, in one line;
    // empty for getversion.
    QString release;
};

// The controller, not started yet (the station starts it); null when none can
// be made (said on standard error).
using MakeStationController = std::function<std::unique_ptr<HidController>(Clock& clock)>;
// The station's window, when there is a display: a follower of the station
// that lives as long as the shift.
using MakeStationWindow = std::function<std::unique_ptr<StationFollower>(Station& station, const StationShown& shown)>;

// Runs the station (either shift) on the application object the caller made
// (a QCoreApplication without a display, a QApplication with one): its
// machine's time, this program's processes as workers, the central history
// the environment names, every termination signal handed to the station;
// returns the exit status.
int RunStation(const StationSetup& setup, const MakeStationController& makeController,
               const MakeStationWindow& makeWindow);

// Where a run forwards its workers' rows, which they keep on this station:
// the central history (HistoryForwarder), or a test's stand-in. What it has
// to say (the central history falling behind, catching up) goes to the line
// it was made with.
class RowForwarder {
public:
    using SayLine = std::function<void(const QString& line)>;
    virtual ~RowForwarder() = default;
    // Sends the unsent rows: at the start, and as each job ends.
    virtual void sync() = 0;
    // The end: waits a bounded time for what is under way and says what is
    // left to say; it says nothing afterwards, and a later call does nothing.
    virtual void close() = 0;
    // The line's live state for the line's page (line/LivePorts.h), into the
    // history the page reads; nothing by default.
    virtual void publish(LineUpdate /*update*/) {}
};

// What a run takes from the process around it; a test gives its own.
struct StationPlant {
    Clock& clock;
    // Starts a worker in the folder `folder` of the working folder with these
    // arguments (after the program's name): WorkerProcess::Start.
    std::function<std::unique_ptr<Worker>(const QString& folder, const QList<QByteArray>& arguments, QString* error)>
        startWorker;
    bool terminal = false;                       // standard output is a terminal
    TerminalBoard::Write out = {};               // standard output; StandardOutput when empty
    std::function<void(const QString&)> say = {};   // a line on standard error; Say when empty
    // The forwarding of the workers' rows, saying its lines as `say` does;
    // none when empty.
    std::function<std::unique_ptr<RowForwarder>(RowForwarder::SayLine say)> forwarder = {};
    // The shift is over, everything said: the loop that runs it may end.
    std::function<void()> shiftOver = {};
    // Where systemd runs a station (StationService.h): the notify socket's
    // messages and how often WATCHDOG=1 goes; empty elsewhere.
    ServiceNotify::Send notify = {};
    std::optional<std::chrono::milliseconds> watchdogEvery = {};
    // Standard error is the journal: each job's end an entry of its own, in
    // place of its result line on standard output.
    JournalJobs::Send journal = {};
};

// One run, from its checks to its exit status, without the process around it.
class StationRun {
public:
    StationRun(StationSetup setup, StationPlant plant);
    ~StationRun();
    StationRun(const StationRun&) = delete;
    StationRun& operator=(const StationRun&) = delete;

    // Everything that must hold before an amplifier is touched, then the
    // controller (`makeController`'s, which nothing before has made) and the
    // station on it with the followers of its shift, and a window when
    // `makeWindow` gives one. The exit status when the run does not start
    // (ExitUsage, with the refusal said); none when it is ready to start.
    std::optional<int> prepare(const MakeStationController& makeController, const MakeStationWindow& makeWindow = {});
    // Starts the shift: the rows kept so far go on, the start line, the station.
    void start();
    // Once the shift is over: the followers leave the station and go, the
    // window with them; the exit status.
    int finish();

    // Once prepare() has made it.
    Station& station() { return *station_; }

private:
    // Says why and that the run did not start: ExitUsage.
    int refuse(const QString& why) const;
    std::unique_ptr<Worker> startWorker(const StationPort& port, QString* error);
    void leave();

    StationSetup setup_;
    StationPlant plant_;
    std::unique_ptr<ShiftKind> kind_;
    std::unique_ptr<StationImage> image_;
    StationShown shown_;
    // The controller outlives the station that listens to it, and the station
    // its followers; the forwarding, which speaks through the station, is
    // closed before any of them goes.
    std::unique_ptr<HidController> controller_;
    std::unique_ptr<Station> station_;
    std::unique_ptr<RunFollowers> followers_;
    std::unique_ptr<RowForwarder> forwarder_;
};

} // namespace halvo
