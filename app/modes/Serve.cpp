// halvo-loader [--local] --serve [ADDRESS:]PORT: the line's web server over
// the history that is configured, read only (app/LineServer.h).
//
// With --config FILE (a station's configuration, line/StationConfig.h) the
// history is the file's, and so is the address when --serve names none: a
// line PC keeps its station and its page in one file.

#include "app/CommandLine.h"
#include "app/LineServer.h"
#include "app/modes/Mode.h"
#include "core/Output.h"
#include "history/HistorySetup.h"
#include "line/StationConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace halvo {

namespace {

// The page's files: in the source tree for a program of the build tree, else
// where the package puts them ("share/halvo-loader/page" beside the
// program's "bin", or the folder the build was configured to install into).
QString PageFolder()
{
    const QDir exe = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absoluteDir();
    if (exe == QDir(QStringLiteral(HALVO_BUILD_DIR)))
        return QStringLiteral(HALVO_PAGE_DIR);
    const QString besideBin = exe.filePath(QStringLiteral("../share/halvo-loader/page"));
    if (QFileInfo(besideBin).isDir())
        return QDir::cleanPath(besideBin);
    return QStringLiteral(HALVO_INSTALLED_PAGE_DIR);
}

constexpr const char* kServeNeeds = "--serve needs the port to listen on, and the address before it when not 127.0.0.1 "
                                    "(8470, 0.0.0.0:8470), or --config FILE naming it (serve =)";

int RunServeMode(const ModeRun& run)
{
    QString address = run.cl.serve;
    if (!run.cl.config.isEmpty()) {
        QString fault;
        const std::optional<StationConfig> config = StationConfig::Read(run.cl.config, &fault);
        if (!config) {
            Say(fault);
            return ExitUsage;
        }
        // Its history, as the station's: read instead of the usual files.
        qputenv(kConfigurationVariable, QFile::encodeName(QFileInfo(run.cl.config).absoluteFilePath()));
        if (address.isEmpty())
            address = config->serve;
        if (address.isEmpty()) {
            Say(QStringLiteral("%1: serve: the file names no address for the line's page, nor does --serve")
                    .arg(run.cl.config));
            return ExitUsage;
        }
    } else if (address.isEmpty()) {
        Say(QLatin1String(kServeNeeds));
        return ExitUsage;
    }
    ServeSetup setup;
    if (!ParseServeAddress(address, &setup)) {
        Say(QStringLiteral("%1: serve: \"%2\" is no [ADDRESS:]PORT").arg(run.cl.config, address));
        return ExitUsage;
    }
    setup.local = run.cl.local;
    setup.pageFolder = PageFolder();
    setup.chartFolder = QStringLiteral("/usr/share/javascript/chart.js");
    return RunLineServer(setup);
}

} // namespace

extern const Mode kServeMode;
constinit const Mode kServeMode{
    .name = "serve",
    .selector = {.word = "--serve", .value = "[ADDRESS:]PORT",
                 .needs = kServeNeeds,
                 .take = [](CommandLine& cl, const QString& value) {
                     // None: --config's serve names it (RunServeMode).
                     if (value.isEmpty())
                         return true;
                     ServeSetup setup;
                     if (!ParseServeAddress(value, &setup))
                         return false;
                     cl.serve = value;
                     return true;
                 },
                 .valueOptional = true},
    .options = {"--local", "--config"},
    .handlesSignals = true,
    .app = AppKind::Core,
    .usage = {{"[--local] [--config FILE] --serve [ADDRESS:]PORT",
               "the line's web page, API and metrics from the history, read only,\n"
               "on 127.0.0.1 unless ADDRESS says otherwise, until stopped"}},
    .run = RunServeMode,
};

} // namespace halvo
