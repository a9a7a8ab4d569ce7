#pragma once
// `halvo-loader [OPTIONS] --station FILE|getversion`: the station put
// together. Before anything touches an amplifier it reads the file once
// (StationImage.h) and refuses to start (exit status 2) when a programming run
// would refuse it or its image is not the one --expect-crc names, and when its
// record StationLog.csv cannot be kept. Then every amplifier plugged in gets a
// worker:
//   halvo-loader --station-worker --amp PORT --status-fd 3 [--image-of FILE] -- IMAGE|getversion
// in ./PORT/, IMAGE being the station's own copy of what it read, FILE the file
// as given (what the worker's history row names). Each finished job is a line
// of the record and of standard output, its history rows are forwarded to a
// central history, and with --status-fd N every worker's status line goes to
// descriptor N after its port ("sim-2 result 0").
//
// Ctrl-C, SIGTERM and SIGHUP stop the station (no new job, the running ones
// end); a second one aborts the running jobs (-4). The exit status is 0 when
// every job of the shift did what was asked, 1 otherwise (also when none ran).

#include "core/Dialogs.h"
#include "line/Station.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace halvo {

struct StationSetup {
    QString argument;                    // the firmware file, or getversion
    std::optional<uint16_t> expectCrc;   // --expect-crc
    std::optional<int> statusFd;         // --status-fd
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

// Runs the station on the application object that exists (a QCoreApplication
// without a display, a QApplication with one); returns the exit status.
int RunStation(const StationSetup& setup, const MakeStationController& makeController,
               const MakeStationWindow& makeWindow);

} // namespace halvo
