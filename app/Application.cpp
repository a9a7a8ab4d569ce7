#include "app/Application.h"

#include "app/WindowModule.h"
#include "app/modes/Mode.h"
#include "core/Output.h"

#include <cstdlib>

extern "C" const halvo::WindowModule* halvo_window_module();

namespace halvo {

bool HasDisplay()
{
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    return display && platform != "offscreen" && platform != "minimal";
}

namespace {

// Without a display, Qt's offscreen platform keeps the window working on a
// headless machine.
void ChoosePlatform()
{
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (!display && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The window part, linked into the program for now.
const WindowModule* LoadWindowModule()
{
    return halvo_window_module();
}

} // namespace

std::optional<Application> MakeApplication(const Mode& mode, int& argc, char** argv)
{
    Application made;
    const bool window = mode.app == AppKind::Window || (mode.app == AppKind::WindowWithDisplay && HasDisplay());
    if (window) {
        made.windows = LoadWindowModule();
        if (!made.windows)
            return std::nullopt;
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
