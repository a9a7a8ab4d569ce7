// halvo-loader: programs firmware into the amplifier, reports its versions, and
// gives it a serial number; interactive, or driven by another program.
//
//   halvo-loader                       interactive
//   halvo-loader getversion            write the versions to AmpVersion.txt
//   halvo-loader FILE.s                program FILE.s
//   halvo-loader --post-start-job N    send the start message N to the running program

#include "app/Backend.h"
#include "app/Dialogs.h"
#include "app/Loader1.h"
#include "app/StartMessage.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Without a display, Qt's offscreen platform keeps batch use working on a
// headless machine.
void ChoosePlatform()
{
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (!display && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace

int main(int argc, char* argv[])
{
    halvo::EnsureRuntimeFolder();
    if (argc >= 2 && std::strcmp(argv[1], "--post-start-job") == 0) {
        QCoreApplication app(argc, argv);
        char* end = nullptr;
        const long lParam = argc >= 3 ? std::strtol(argv[2], &end, 10) : 0;
        if (argc < 3 || *end != '\0') {
            std::fprintf(stderr, "usage: halvo-loader --post-start-job N\n");
            return 2;
        }
        return halvo::SendStartMessage(lParam);
    }

    ChoosePlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("halvo-loader"));
    QApplication::setApplicationDisplayName(QString::fromLatin1(halvo::kWindowCaption));

    halvo::RealClock clock(&app);
    std::string error;
    std::unique_ptr<halvo::HidController> controller = halvo::MakeBackend(clock, &error);
    if (!controller) {
        std::fprintf(stderr, "halvo-loader: HALVO_SIM: %s\n", error.c_str());
        return 2;
    }

    halvo::QtDialogs dialogs;
    halvo::TForm1 form(clock, *controller, dialogs, QApplication::arguments());
    dialogs.setParent(&form);
    // On a platform without a screen nobody can close a window left open.
    const QString platform = QGuiApplication::platformName();
    form.setHeadless(platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"));
    form.show();
    controller->start();
    app.exec();
    // Outcomes reach a calling program through the result files.
    return form.exitStatus();
}
