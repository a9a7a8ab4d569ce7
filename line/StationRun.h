#pragma once
// A run of the line put together: `halvo-loader [OPTIONS] --station
// FILE|getversion` (a shift until stopped) and `halvo-loader --all
// FILE|getversion` (a gang: a shift of the amplifiers present at its start),
// one station each (Station.h) with the followers of its kind.
//
// Before anything touches an amplifier the run reads the file once
// (StationImage.h) and refuses to start (exit status 2) when a programming run
// would refuse it or its image is not the one --expect-crc names; a station
// also when its record StationLog.csv cannot be kept, a gang (first of all)
// when its GangResult.csv could not be written. Then every amplifier of the
// shift gets a worker:
//   halvo-loader --station-worker|--gang-worker --amp PORT --status-fd 3 [--image-of FILE] -- IMAGE|getversion
// in ./PORT/, IMAGE being the run's own copy of what it read, FILE the file as
// given (what the worker's history rows name).
//
// A station's followers: the lines of a headless run (StationLines.h), the
// record (StationLog.h), with --status-fd N every worker's status line on
// descriptor N after its port ("sim-2 result 0"), and the window. Ctrl-C,
// SIGTERM and SIGHUP stop it; a second one aborts the running jobs (-4). Its
// exit status is 0 when every job of the shift did what was asked, 1
// otherwise (also when none ran).
//
// A gang's followers: its lines (Gang.h) and its summary (GangSummary.h),
// which decides its exit status. The first signal aborts every job.
//
// Both forward their workers' rows to a central history, at the start and as
// each job ends.

#include "core/Dialogs.h"
#include "line/Station.h"
#include "line/TerminalBoard.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvo {

class GangReport;
class StationImage;
class StationLog;
class StationRecord;

struct StationSetup {
    QString argument;                    // the firmware file, or getversion
    std::optional<uint16_t> expectCrc;   // --expect-crc
    std::optional<int> statusFd;         // --status-fd (a station's)
    StationShift shift = StationShift::UntilStopped;
};

// What a window shows above the station's tiles.
struct StationShown {
    QString file;        // the file as the station read it; empty for getversion
    QString crc;         // its image's CRC-16, four hexadecimal digits
    QString version;     // the version the image names; empty when it names none
    bool getVersion = false;
};

// The controller, not started yet (the station starts it); null when none can
// be made (said on standard error).
using MakeStationController = std::function<std::unique_ptr<HidController>(Clock& clock)>;
// The station's window, when there is a display: a follower of the station
// that lives as long as the shift.
using MakeStationWindow = std::function<std::unique_ptr<StationFollower>(Station& station, const StationShown& shown)>;

// Runs the station (either shift) on the application object the caller made
// (a QCoreApplication without a display, a QApplication with one): its
// machine's time, this program's processes as workers, its termination
// signals; returns the exit status.
int RunStation(const StationSetup& setup, const MakeStationController& makeController,
               const MakeStationWindow& makeWindow);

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
};

// One run, from its checks to its exit status, without the process around it.
class StationRun {
public:
    StationRun(StationSetup setup, StationPlant plant);
    ~StationRun();
    StationRun(const StationRun&) = delete;
    StationRun& operator=(const StationRun&) = delete;

    // Everything that must hold before an amplifier is touched. False, with
    // the refusal said, when the run does not start: its exit status is
    // ExitUsage then.
    bool prepare();
    // The station on `controller` (not started yet) with the followers of its
    // shift; a window when `makeWindow` gives one. After prepare().
    Station& build(HidController& controller, const MakeStationWindow& makeWindow);
    // Starts the shift.
    void start();
    // Once the shift is over: the window goes; the exit status.
    int finish();

    Station& station() { return *station_; }

private:
    bool refuse(const QString& why) const;
    std::unique_ptr<Worker> startWorker(const StationPort& port, QString* error);

    StationSetup setup_;
    StationPlant plant_;
    std::unique_ptr<StationImage> image_;
    StationShown shown_;
    std::unique_ptr<StationLog> log_;
    std::unique_ptr<Station> station_;
    // In the order they hear the station: a job's end reaches its record first.
    std::vector<std::unique_ptr<StationFollower>> followers_;
    std::unique_ptr<StationFollower> window_;
    StationRecord* record_ = nullptr;
    GangReport* report_ = nullptr;
};

} // namespace halvo
