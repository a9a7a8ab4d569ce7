// halvo-loader [--local] --serve [ADDRESS:]PORT: the line's web server over
// the history that is configured, read only (app/LineServer.h).

#include "app/CommandLine.h"
#include "app/LineServer.h"
#include "app/modes/Mode.h"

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

int RunServeMode(const ModeRun& run)
{
    ServeSetup setup;
    ParseServeAddress(run.cl.serve, &setup);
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
                 .needs = "--serve needs the port to listen on, and the address before it when not 127.0.0.1 "
                          "(8470, 0.0.0.0:8470)",
                 .take = [](CommandLine& cl, const QString& value) {
                     ServeSetup setup;
                     if (!ParseServeAddress(value, &setup))
                         return false;
                     cl.serve = value;
                     return true;
                 }},
    .options = {"--local"},
    .handlesSignals = true,
    .app = AppKind::Core,
    .usage = {{"[--local] --serve [ADDRESS:]PORT",
               "the line's web page, API and metrics from the history, read only,\n"
               "on 127.0.0.1 unless ADDRESS says otherwise, until stopped"}},
    .run = RunServeMode,
};

} // namespace halvo
