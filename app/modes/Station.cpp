// halvo-loader [--expect-crc XXXX] [--status-fd N] --station FILE|getversion:
// a worker for every amplifier plugged in, until stopped (line/StationRun.h).
// With a display the station's window shows the board of ports; without one
// the station runs on Qt Core and loads no Qt platform plugin.
//
// With --config FILE the station's setup comes from that file
// (line/StationConfig.h), which the station and its workers read instead of
// the usual configuration files; FILE|getversion may then be left out, and
// --check-config checks the file and runs nothing.
//
// Its word is also --history's option (--station NAME): read as that option,
// it chooses this mode when no other word chooses one, and its value is then
// the station's file.

#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/WindowModule.h"
#include "app/modes/Mode.h"
#include "core/Dialogs.h"
#include "core/Output.h"
#include "core/ResultFiles.h"
#include "history/HistorySetup.h"
#include "line/StationConfig.h"
#include "line/StationRun.h"

#include <QFileInfo>

namespace halvo {

namespace {

// The configuration --config names, with the command line's FILE|getversion
// and --expect-crc in place of its own; none, with the fault said, when it
// cannot be used.
std::optional<StationConfig> ConfigOf(const CommandLine& cl)
{
    QString fault;
    std::optional<StationConfig> config = StationConfig::Read(cl.config, &fault);
    if (config) {
        // Read instead of the usual configuration files from here on, by the
        // workers too, which run in folders of their own: the release
        // policy's keys come from it.
        qputenv(kConfigurationVariable, QFile::encodeName(QFileInfo(cl.config).absoluteFilePath()));
        if (const std::optional<QString> wrong = config->complete(cl.argument, cl.expectCrc, ReleaseSettingsOf(cl)))
            fault = *wrong;
        else
            return config;
    }
    Say(fault);
    return std::nullopt;
}

int RunStationMode(const ModeRun& run)
{
    const CommandLine& cl = run.cl;
    // A configuration that cannot be used stops the start with its fault
    // alone, before any window; --check-config ends here.
    std::optional<StationConfig> config;
    if (!cl.config.isEmpty()) {
        config = ConfigOf(cl);
        if (!config)
            return ExitUsage;
        if (cl.checkConfig) {
            PrintLine(QStringLiteral("%1: no fault found").arg(cl.config));
            return ExitOk;
        }
    }
    const WindowModule* windows = run.windows;
    std::unique_ptr<Dialogs> dialogs;
    MakeStationWindow makeWindow;
    if (windows) {
        dialogs = windows->makeDialogs();
        makeWindow = [windows, &dialogs](Station& station, const StationShown& shown) {
            return windows->makeStationWindow(station, shown, *dialogs);
        };
    }
    StationSetup setup{cl.argument, cl.expectCrc, cl.statusFd};
    if (config) {
        setup.argument = config->image;
        setup.expectCrc = config->expectCrc;
        setup.ports = config->ports;
    }
    // After the configuration is named: its keys hold the policy too.
    setup.release = ReleaseSettingsOf(cl);
    return RunStation(setup, [](Clock& clock) { return MakeBackendOrSayWhyNot(clock); }, makeWindow);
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
                 },
                 .valueOptional = true},
    .options = {"--expect-crc", "--status-fd", "--config", "--check-config", "--signature", "--trusted-key",
                "--require-signature", "--allow-older"},
    .refuses = {{"--amp", "--station takes every amplifier plugged in: --amp cannot go with it"}},
    .extraArgument = "--station goes with --history (--station NAME), or runs a station on its own "
                     "(--station FILE|getversion): \"%1\" after it is one argument too many",
    .handlesSignals = true,
    .app = AppKind::WindowWithDisplay,
    .windowCaption = kStationWindowCaption,
    .usage = {{"[--expect-crc XXXX] [--status-fd N] --station FILE|getversion",
               "the station: a worker for every amplifier plugged in,\n"
               "each in ./PORT/, until stopped (Ctrl-C, or Stop)"},
              {"--config FILE [--status-fd N] --station [FILE|getversion]",
               "the station set up by FILE (its image, ports, name and\n"
               "history), as its service runs it"},
              {"--config FILE --station --check-config",
               "check the station's configuration and run nothing"}},
    .check = [](const CommandLine& cl) -> std::optional<QString> {
        if (cl.argument.isEmpty() && cl.config.isEmpty())
            return QStringLiteral("--station needs the firmware file or getversion, or --config FILE");
        return std::nullopt;
    },
    .run = RunStationMode,
};

} // namespace halvo
