// halvo-loader: programs firmware into the amplifier, reports its versions, and
// gives it a serial number; interactive, or driven by another program. The
// forms of the command line are in UsageText() (halvo-loader --help).

#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/Dialogs.h"
#include "app/FileCheck.h"
#include "app/Loader1.h"
#include "app/StartMessage.h"
#include "app/StatusReport.h"

#include <QApplication>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Without a display, Qt's offscreen platform keeps batch use working on a
// headless machine.
void ChoosePlatform()
{
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (!display && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

int UsageError(const QString& why)
{
    std::fprintf(stderr, "halvo-loader: %s\nTry 'halvo-loader --help' for the usage.\n", qPrintable(why));
    return halvo::ExitUsage;
}

// The window, and in batch mode its one job.
int RunWindow(int argc, char* argv[], const halvo::CommandLine& cl)
{
    using namespace halvo;
    ChoosePlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("halvo-loader"));
    QApplication::setApplicationDisplayName(QString::fromLatin1(kWindowCaption));

    RealClock clock(&app);
    std::string error;
    std::unique_ptr<HidController> controller = MakeBackend(clock, &error);
    if (!controller) {
        std::fprintf(stderr, "halvo-loader: HALVO_SIM: %s\n", error.c_str());
        return ExitUsage;
    }

    const bool batch = cl.action == CommandLine::Action::Job;
    QStringList arguments{QApplication::applicationFilePath()};
    if (batch)
        arguments << cl.argument;
    // Progress on a terminal is for batch runs: the window shows its own.
    StatusReport status(cl.statusFd.value_or(-1), batch && isatty(STDERR_FILENO));

    QtDialogs dialogs;
    TForm1 form(clock, *controller, dialogs, arguments, &status);
    dialogs.setParent(&form);
    // On a platform without a screen nobody can close a window left open.
    const QString platform = QGuiApplication::platformName();
    form.setHeadless(platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"));
    form.show();
    controller->start();
    app.exec();
    return form.exitStatus();
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace halvo;
    EnsureRuntimeFolder();
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const CommandLine cl = ParseCommandLine(args);
    if (!cl.ok())
        return UsageError(cl.error);
    if (cl.statusFd && fcntl(*cl.statusFd, F_GETFD) == -1)
        return UsageError(QStringLiteral("--status-fd %1 is not an open file descriptor").arg(*cl.statusFd));

    switch (cl.action) {
    case CommandLine::Action::Help:
        std::fputs(qPrintable(UsageText()), stdout);
        return ExitOk;
    case CommandLine::Action::Version:
        std::printf("halvo-loader %s\n", HALVO_VERSION);
        return ExitOk;
    case CommandLine::Action::Check: {
        QCoreApplication app(argc, argv);
        const FileCheck check = CheckFirmwareFile(cl.argument);
        QTextStream out(stdout);
        PrintFileCheck(out, cl.argument, check);
        return check.accepted ? ExitOk : ExitFailed;
    }
    case CommandLine::Action::PostStartJob: {
        QCoreApplication app(argc, argv);
        return SendStartMessage(cl.startJob);
    }
    case CommandLine::Action::Window:
    case CommandLine::Action::Job:
        break;
    }
    return RunWindow(argc, argv, cl);
}
