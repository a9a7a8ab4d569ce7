// halvo-loader: programs firmware into the amplifier, reports its versions, and
// gives it a serial number; interactive, or driven by another program. The
// forms of the command line are in UsageText() (halvo-loader --help).

#include "app/AmpList.h"
#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/Dialogs.h"
#include "app/FileCheck.h"
#include "app/Gang.h"
#include "app/HistoryCommand.h"
#include "app/JobHistory.h"
#include "app/Loader1.h"
#include "app/Signals.h"
#include "app/StartMessage.h"
#include "app/StatusReport.h"
#include "link/Selection.h"

#include <QApplication>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <optional>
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

QString SelectorText(const halvo::CommandLine& cl) { return cl.amp.value_or(QString()); }

// The window, and in batch mode its one job.
int RunWindow(int argc, char* argv[], const halvo::CommandLine& cl)
{
    using namespace halvo;
    ChoosePlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("halvo-loader"));
    QApplication::setApplicationDisplayName(QString::fromLatin1(kWindowCaption));

    RealClock clock(&app);
    std::unique_ptr<HidController> backend = MakeBackendOrSayWhyNot(clock);
    if (!backend)
        return ExitUsage;
    // With --amp the program sees only the chosen amplifier.
    std::unique_ptr<SelectedController> selected;
    HidController* controller = backend.get();
    if (cl.amp) {
        selected = std::make_unique<SelectedController>(*backend, *AmpSelector::Parse(cl.amp->toStdString(), nullptr));
        controller = selected.get();
    }

    const bool batch = cl.action == CommandLine::Action::Job;
    QStringList arguments{QApplication::applicationFilePath()};
    if (batch)
        arguments << cl.argument;

    JobEventList events;
    // Progress on a terminal is for batch runs: the window shows its own.
    StatusReport status(cl.statusFd.value_or(-1), batch && isatty(STDERR_FILENO));
    events.add(&status);
    TForm1* window = nullptr;
    JobRecorder recorder(HistorySetup::FromEnvironment(), [&window](const QString& line) {
        if (window)
            window->LogLine(line);
    });
    const JobMode mode = cl.gangWorker ? JobMode::Gang : batch ? JobMode::Batch : JobMode::Window;
    JobHistory history(mode, recorder);
    events.add(&history);

    QtDialogs dialogs;
    TForm1 form(clock, *controller, dialogs, arguments, &events, SelectorText(cl));
    window = &form;
    dialogs.setParent(&form);
    // On a platform without a screen nobody can close a window left open.
    form.setHeadless(IsHeadlessPlatform());
    // A gang's supervisor reports each amplifier's versions after programming.
    form.setWaitForReturn(cl.gangWorker);

    // Ctrl-C or SIGTERM: a batch run aborts its job (result -4) and ends; the
    // window closes the way its close box does.
    TerminationSignals termination([&form, batch](int) {
        if (batch)
            form.btnAbortClick();
        else
            form.close();
    });

    form.show();
    controller->start();
    if (selected && selected->devices().empty())
        std::fprintf(stderr, "halvo-loader: no amplifier matches --amp %s\n", qPrintable(*cl.amp));
    app.exec();
    // The history's last writes, while the window can still log what they say.
    recorder.Close();
    return form.exitStatus();
}

// --list: the amplifiers present.
int ListAmps(int argc, char* argv[], const halvo::CommandLine& cl)
{
    using namespace halvo;
    QCoreApplication app(argc, argv);
    RealClock clock(&app);
    std::unique_ptr<HidController> controller = LookAtTheBus(clock);
    if (!controller)
        return ExitUsage;
    // With --amp, the devices as a run with that selector would see them.
    std::optional<SelectedController> selected;
    if (cl.amp)
        selected.emplace(*controller, *AmpSelector::Parse(cl.amp->toStdString(), nullptr));
    const std::vector<ListedAmp> amps =
        ListAmplifiers(selected ? static_cast<const HidController&>(*selected) : *controller);
    QTextStream out(stdout);
    if (cl.json)
        WriteAmpListJson(out, amps);
    else
        WriteAmpList(out, amps, cl.csv);
    out.flush();
    if (amps.empty())
        std::fprintf(stderr, "halvo-loader: no amplifier found\n");
    return amps.empty() ? ExitFailed : ExitOk;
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
        if (cl.json)
            WriteFileCheckJson(out, cl.argument, check);
        else
            PrintFileCheck(out, cl.argument, check);
        return check.accepted ? ExitOk : ExitFailed;
    }
    case CommandLine::Action::PostStartJob: {
        QCoreApplication app(argc, argv);
        return SendStartMessage(cl.startJob, SelectorText(cl));
    }
    case CommandLine::Action::List:
        return ListAmps(argc, argv, cl);
    case CommandLine::Action::History:
        return RunHistoryCommand(argc, argv, cl);
    case CommandLine::Action::Gang:
        return RunGang(argc, argv, cl.argument);
    case CommandLine::Action::Window:
    case CommandLine::Action::Job:
        break;
    }
    return RunWindow(argc, argv, cl);
}
