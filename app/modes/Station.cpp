// halvo-loader [--expect-crc XXXX] [--status-fd N] --station FILE|getversion:
// a worker for every amplifier plugged in, until stopped (line/StationRun.h).
// With a display the station's window shows the board of ports; without one
// the station runs on Qt Core and loads no Qt platform plugin.
//
// Its word is also --history's option (--station NAME): read as that option,
// it chooses this mode when no other word chooses one, and its value is then
// the station's file.

#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/WindowModule.h"
#include "app/modes/Mode.h"
#include "core/Dialogs.h"
#include "line/StationRun.h"

namespace halvo {

namespace {

int RunStationMode(const ModeRun& run)
{
    const CommandLine& cl = run.cl;
    const WindowModule* windows = run.windows;
    std::unique_ptr<Dialogs> dialogs;
    MakeStationWindow makeWindow;
    if (windows) {
        dialogs = windows->makeDialogs();
        makeWindow = [windows, &dialogs](Station& station, const StationShown& shown) {
            return windows->makeStationWindow(station, shown, *dialogs);
        };
    }
    return RunStation({cl.argument, cl.expectCrc, cl.statusFd, StationShift::UntilStopped, ReleaseSettingsOf(cl)},
                      [](Clock& clock) { return MakeBackendOrSayWhyNot(clock); }, makeWindow);
}

} // namespace

extern const Mode kStationMode;
constinit const Mode kStationMode{
    .name = "station",
    .selector = {.word = "--station", .value = "FILE|getversion",
                 .take = [](CommandLine& cl, const QString& file) {
                     cl.argument = file;
                     cl.station.clear();
                     return true;
                 }},
    .options = {"--expect-crc", "--status-fd", "--signature", "--trusted-key", "--require-signature", "--allow-older"},
    .refuses = {{"--amp", "--station takes every amplifier plugged in: --amp cannot go with it"}},
    .extraArgument = "--station goes with --history (--station NAME), or runs a station on its own "
                     "(--station FILE|getversion): \"%1\" after it is one argument too many",
    .handlesSignals = true,
    .app = AppKind::WindowWithDisplay,
    .windowCaption = kStationWindowCaption,
    .usage = {{"[--expect-crc XXXX] [--status-fd N] --station FILE|getversion",
               "the station: a worker for every amplifier plugged in,\n"
               "each in ./PORT/, until stopped (Ctrl-C, or Stop)"}},
    .run = RunStationMode,
};

} // namespace halvo
