// halvo-loader: programs firmware into the amplifier, reports its versions, and
// gives it a serial number; interactive, or driven by another program. The
// forms of the command line are in UsageText() (halvo-loader --help).

#include "line/AmpList.h"
#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/QtDialogs.h"
#include "core/FileCheck.h"
#include "app/HistoryCommand.h"
#include "app/Loader1.h"
#include "core/NativePath.h"
#include "core/Output.h"
#include "core/ResultFiles.h"
#include "core/SafeFiles.h"
#include "core/Signals.h"
#include "app/StartMessage.h"
#include "app/StationWindow.h"
#include "core/StatusReport.h"
#include "line/ImageGuard.h"
#include "line/StationRun.h"
#include "link/Selection.h"

#include <QApplication>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A screen to show a window on: a display, and no platform that has none.
bool HasDisplay()
{
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    return display && platform != "offscreen" && platform != "minimal";
}

// Without a display, Qt's offscreen platform keeps the window working on a
// headless machine.
void ChoosePlatform()
{
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (!display && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The dialogs of a run nobody sees: batch mode shows no box and chooses no file.
class NoDialogs : public halvo::Dialogs {
public:
    void message(const QString& text) override { halvo::Say(text); }
    std::optional<QString> openFile(const QString&, const QString&, const QString&) override { return std::nullopt; }
};

int UsageError(const QString& why)
{
    halvo::Say(why);
    halvo::StandardError().write("Try 'halvo-loader --help' for the usage.\n");
    return halvo::ExitUsage;
}

QString SelectorText(const halvo::CommandLine& cl) { return cl.amp.value_or(QString()); }

// One amplifier's core: shown in the window, or for a batch run without a
// display (and for every gang worker) alone, with no window and no Qt platform
// plugin at all.
int RunAmplifier(int argc, char* argv[], const halvo::CommandLine& cl)
{
    using namespace halvo;
    const bool batch = cl.action == CommandLine::Action::Job;
    const bool headless = batch && (cl.gangWorker || !HasDisplay());
    std::unique_ptr<QCoreApplication> app;
    if (headless) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        ChoosePlatform();
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationDisplayName(QString::fromLatin1(kWindowCaption));
    }
    QCoreApplication::setApplicationName(QStringLiteral("halvo-loader"));

    RealClock clock(app.get());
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

    QStringList arguments{QCoreApplication::applicationFilePath()};
    if (batch)
        arguments << cl.argument;

    // Progress on a terminal is for batch runs: the window shows its own.
    StatusReport status(cl.statusFd.value_or(-1), batch && isatty(STDERR_FILENO));
    std::unique_ptr<Dialogs> dialogs;
    QtDialogs* qtDialogs = nullptr;
    if (headless) {
        dialogs = std::make_unique<NoDialogs>();
    } else {
        auto d = std::make_unique<QtDialogs>();
        qtDialogs = d.get();
        dialogs = std::move(d);
    }
    AmpCore core(clock, *controller, *dialogs, arguments, &status);
    const JobMode mode = cl.stationWorker ? JobMode::Station
                         : cl.gangWorker  ? JobMode::Gang
                         : batch          ? JobMode::Batch
                                          : JobMode::Window;
    core.keepHistory(mode, HistorySetup::FromEnvironment());
    // A station's worker programs the station's own copy of the image; its
    // rows name the file the station read the image from.
    if (!cl.imageOf.isEmpty())
        core.showFileAs(cl.argument, cl.imageOf);
    // A gang's supervisor reports each amplifier's versions after programming.
    core.setWaitForReturn(cl.gangWorker);
    StartMessageServer startMessages(
        &core,
        [&core](const QString& line) { core.LogLine(line); },
        SelectorText(cl));
    // Ctrl-C, SIGTERM or SIGHUP: a batch run interrupts its job and ends; the
    // window closes the way its close box does.
    TerminationSignals termination([&core](int) { core.Interrupted(); });

    std::unique_ptr<TForm1> form;
    if (headless) {
        core.setHeadless(true);
        CoreView view;
        view.close = [&core] {
            core.Close();
            QCoreApplication::quit();
        };
        core.setView(std::move(view));
    } else {
        form = std::make_unique<TForm1>(core);
        qtDialogs->setParent(form.get());
        // On a platform without a screen nobody can close a window left open.
        core.setHeadless(IsHeadlessPlatform());
        form->show();
    }
    controller->start();
    if (selected && selected->devices().empty())
        Say(QStringLiteral("no amplifier matches --amp %1").arg(*cl.amp));
    app->exec();
    // The history's last writes, while the log can still show what they say.
    core.CloseHistory();
    return core.exitStatus();
}

// --station: with a display its window shows the board of ports; without
// one the station runs on QCoreApplication and loads no Qt platform plugin.
int RunStationCommand(int argc, char* argv[], const halvo::CommandLine& cl)
{
    using namespace halvo;
    const bool window = HasDisplay();
    std::unique_ptr<QCoreApplication> app;
    if (window) {
        ChoosePlatform();
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationDisplayName(QString::fromLatin1(kStationWindowCaption));
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QtDialogs dialogs;
    MakeStationWindow makeWindow;
    if (window) {
        makeWindow = [&dialogs](Station& station, const StationShown& shown) -> std::unique_ptr<StationFollower> {
            auto form = std::make_unique<StationWindow>(station, shown, dialogs);
            dialogs.setParent(form.get());
            form->show();
            return form;
        };
    }
    return RunStation({cl.argument, cl.expectCrc, cl.statusFd},
                      [](Clock& clock) { return MakeBackendOrSayWhyNot(clock); }, makeWindow);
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
    QString text;
    QTextStream out(&text);
    if (cl.json)
        WriteAmpListJson(out, amps);
    else
        WriteAmpList(out, amps, cl.csv);
    out.flush();
    StandardOutput().write(text.toStdString());
    if (amps.empty())
        Say(QStringLiteral("no amplifier found"));
    return amps.empty() ? ExitFailed : ExitOk;
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace halvo;
    // A signal that comes from here on waits until the program can act on it.
    HoldTerminationSignals();
    PrepareOutput();
    // File names are bytes: whatever the file system holds can be named here.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << PathFromNative(QByteArray(argv[i]));
    const CommandLine cl = ParseCommandLine(args);
    const bool handlesSignals = cl.ok() && (cl.action == CommandLine::Action::Window ||
                                            cl.action == CommandLine::Action::Job ||
                                            cl.action == CommandLine::Action::Gang ||
                                            cl.action == CommandLine::Action::Station);
    if (!handlesSignals)
        ReleaseTerminationSignals();
    if (!cl.ok())
        return UsageError(cl.error);
    // A usage error touches nothing, the previous run's result files included.
    if (cl.statusFd && fcntl(*cl.statusFd, F_GETFD) == -1)
        return UsageError(QStringLiteral("--status-fd %1 is not an open file descriptor").arg(*cl.statusFd));
    if (cl.action == CommandLine::Action::Job) {
        // A run that cannot report its result does not start: the stale result
        // files go first thing, and a new one must be possible.
        if (const std::optional<QString> why = PrepareResultFolder()) {
            Say(*why);
            Say(QStringLiteral("nothing was done: the run could not report its result"));
            return ExitUsage;
        }
        // The wrong image goes to no amplifier: the core does not even start.
        if (cl.expectCrc) {
            if (const std::optional<QString> why = RefuseUnexpectedImage(cl.argument, *cl.expectCrc)) {
                Say(*why);
                Say(QStringLiteral("nothing was done"));
                return ExitUsage;
            }
        }
    }
    EnsureRuntimeFolder();

    switch (cl.action) {
    case CommandLine::Action::Help:
        StandardOutput().write(UsageText().toStdString());
        return ExitOk;
    case CommandLine::Action::Version:
        StandardOutput().write(std::string("halvo-loader ") + HALVO_VERSION + "\n");
        return ExitOk;
    case CommandLine::Action::Check: {
        QCoreApplication app(argc, argv);
        const FileCheck check = CheckFirmwareFile(cl.argument);
        QString text;
        QTextStream out(&text);
        if (cl.json)
            WriteFileCheckJson(out, cl.argument, check);
        else
            PrintFileCheck(out, cl.argument, check);
        out.flush();
        StandardOutput().write(text.toStdString());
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
    case CommandLine::Action::Gang: {
        QCoreApplication app(argc, argv);
        return RunStation({cl.argument, cl.expectCrc, {}, StationShift::PresentAtStart},
                          [](Clock& clock) { return MakeBackendOrSayWhyNot(clock); }, {});
    }
    case CommandLine::Action::Station:
        return RunStationCommand(argc, argv, cl);
    case CommandLine::Action::Window:
    case CommandLine::Action::Job:
        break;
    }
    return RunAmplifier(argc, argv, cl);
}
