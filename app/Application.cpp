#include "app/Application.h"

#include "app/WindowModule.h"
#include "app/WindowPartBuild.h"
#include "app/modes/Mode.h"
#include "core/Output.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <dlfcn.h>

namespace halvo {

namespace {

// The environment names a display to show windows on.
bool DisplayNamed()
{
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

// A screen to show a window on: a display, and no Qt platform that has none.
bool HasDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    return DisplayNamed() && platform != "offscreen" && platform != "minimal";
}

// Without a display, Qt's offscreen platform keeps the window working on a
// headless machine.
void ChoosePlatform()
{
    if (!DisplayNamed() && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The window part: beside the program (a build folder, a copied program), else
// in the library folder of an install ("lib/halvo-loader" beside the
// program's "bin", or the folder the build was configured to install into).
// When it is nowhere, the path beside the program, whose loading then says so.
// No application object exists yet: the program is found through /proc.
QString WindowModulePath()
{
    const QString name = QString::fromLatin1(kWindowModuleFile);
    const QDir exe = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absoluteDir();
    const QString beside = exe.filePath(name);
    const QString candidates[] = {
        beside,
        exe.filePath(QStringLiteral("../" HALVO_INSTALL_LIBDIR "/halvo-loader/") + name),
        QDir(QStringLiteral(HALVO_INSTALLED_LIB_DIR)).filePath(name),
    };
    for (const QString& path : candidates)
        if (QFileInfo(path).isFile())
            return QDir::cleanPath(path);
    return beside;
}

// Loaded once and never unloaded: its windows and their code live as long as
// the process. Null, with *why naming the file and the reason, when it cannot
// be had: a part of another version or another build would take the engine's
// objects with layouts other than the program's.
const WindowModule* LoadWindowModule(QString* why)
{
    const QString path = WindowModulePath();
    auto cannot = [&](const QString& reason) -> const WindowModule* {
        *why = QStringLiteral("the window part %1 cannot be loaded: %2").arg(path, reason);
        return nullptr;
    };
    void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return cannot(QString::fromLocal8Bit(dlerror()));
    const auto entry = reinterpret_cast<WindowModuleEntry>(dlsym(handle, kWindowModuleEntry));
    if (!entry)
        return cannot(QString::fromLocal8Bit(dlerror()));
    const WindowModule* module = entry();
    if (!module)
        return cannot(QStringLiteral("its entry %1 gave no table").arg(QLatin1String(kWindowModuleEntry)));
    if (qstrcmp(module->programVersion, HALVO_VERSION) != 0)
        return cannot(QStringLiteral("it belongs to halvo-loader %1, this is %2")
                          .arg(QLatin1String(module->programVersion), QLatin1String(HALVO_VERSION)));
    if (module->build != WindowPartFingerprint(HALVO_VERSION))
        return cannot(QStringLiteral("it belongs to another build of halvo-loader %1").arg(QLatin1String(HALVO_VERSION)));
    return module;
}

} // namespace

std::optional<Application> MakeApplication(const Mode& mode, int& argc, char** argv)
{
    Application made;
    if (mode.app == AppKind::Window || (mode.app == AppKind::WindowWithDisplay && HasDisplay())) {
        QString why;
        made.windows = LoadWindowModule(&why);
        if (!made.windows) {
            if (mode.app == AppKind::Window) {
                Say(why);
                return std::nullopt;
            }
            // The window only shows what the run does: the run goes on.
            Say(why + QStringLiteral("; the run goes on without its window"));
        }
    }
    if (made.windows) {
        ChoosePlatform();
        made.app = made.windows->makeApplication(argc, argv, QString::fromLatin1(mode.windowCaption));
    } else if (mode.app != AppKind::None) {
        made.app = std::make_unique<QCoreApplication>(argc, argv);
    }
    if (made.app)
        QCoreApplication::setApplicationName(QStringLiteral("halvo-loader"));
    return made;
}

} // namespace halvo
