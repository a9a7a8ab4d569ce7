// halvo-loader: programs firmware into the amplifier, reports its versions, and
// gives it a serial number; interactive, or driven by another program. The
// forms of the command line are in UsageText() (halvo-loader --help).

#include "app/AmpList.h"
#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/Dialogs.h"
#include "app/FileCheck.h"
#include "app/Gang.h"
#include "app/JobHistory.h"
#include "app/Loader1.h"
#include "app/NativePath.h"
#include "app/Output.h"
#include "app/ResultFiles.h"
#include "app/SafeFiles.h"
#include "app/Signals.h"
#include "app/StartMessage.h"
#include "app/StatusReport.h"
#include "app/history/HistoryPrint.h"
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
    halvo::Say(why);
    halvo::StandardError().write("Try 'halvo-loader --help' for the usage.\n");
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
    JobRecorder recorder(HistoryPath(), [&window](const QString& why) {
        if (window)
            window->LogLine(QStringLiteral("The job history is not kept: ") + why);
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

    // Ctrl-C, SIGTERM or SIGHUP: a batch run aborts its job (result -4) and
    // ends; the window closes the way its close box does.
    TerminationSignals termination([&form, batch](int) {
        if (batch)
            form.Interrupted();
        else
            form.close();
    });

    form.show();
    controller->start();
    if (selected && selected->devices().empty())
        Say(QStringLiteral("no amplifier matches --amp %1").arg(*cl.amp));
    app.exec();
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
    QString text;
    QTextStream out(&text);
    WriteAmpList(out, amps, cl.csv);
    out.flush();
    StandardOutput().write(text.toStdString());
    if (amps.empty())
        Say(QStringLiteral("no amplifier found"));
    return amps.empty() ? ExitFailed : ExitOk;
}

// --history: the jobs run so far, newest first.
int PrintHistory(int argc, char* argv[], const halvo::CommandLine& cl)
{
    using namespace halvo;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvo-loader"));
    const QString path = HistoryPath();
    OpenedHistory opened = History::Open(path);
    QString error = opened.error;
    std::optional<std::vector<HistoryRow>> rows;
    if (opened.history) {
        HistoryQuery query;
        if (cl.amp) {
            const AmpSelector selector = *AmpSelector::Parse(cl.amp->toStdString(), nullptr);
            (selector.kind() == AmpSelector::Kind::Serial ? query.usbSerial : query.port) =
                QString::fromStdString(selector.value());
        }
        if (cl.limit)
            query.limit = *cl.limit;
        rows = opened.history->Read(query, &error);
    }
    if (!rows) {
        Say(QStringLiteral("the job history %1 cannot be read: %2").arg(path, error));
        return ExitFailed;
    }
    QString text;
    QTextStream out(&text);
    if (cl.csv)
        WriteHistoryCsv(out, *rows);
    else
        WriteHistoryTable(out, *rows);
    out.flush();
    StandardOutput().write(text.toStdString());
    return ExitOk;
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace halvo;
    // A signal that comes from here on waits until the program can act on it.
    HoldTerminationSignals();
    PrepareOutput();
    NoteWorkingFolder();
    // File names are bytes: whatever the file system holds can be named here.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << PathFromNative(QByteArray(argv[i]));
    const CommandLine cl = ParseCommandLine(args);
    const bool handlesSignals = cl.ok() && (cl.action == CommandLine::Action::Window ||
                                            cl.action == CommandLine::Action::Job ||
                                            cl.action == CommandLine::Action::Gang);
    if (!handlesSignals)
        ReleaseTerminationSignals();
    if (!cl.ok())
        return UsageError(cl.error);
    if (cl.action == CommandLine::Action::Job) {
        // A run that cannot report its result does not start: the stale result
        // files go first thing, and a new one must be possible.
        if (const std::optional<QString> why = PrepareResultFolder()) {
            Say(*why);
            Say(QStringLiteral("nothing was done: the run could not report its result"));
            return ExitUsage;
        }
    }
    EnsureRuntimeFolder();
    if (cl.statusFd && fcntl(*cl.statusFd, F_GETFD) == -1)
        return UsageError(QStringLiteral("--status-fd %1 is not an open file descriptor").arg(*cl.statusFd));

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
        return PrintHistory(argc, argv, cl);
    case CommandLine::Action::Gang:
        return RunGang(argc, argv, cl.argument);
    case CommandLine::Action::Window:
    case CommandLine::Action::Job:
        break;
    }
    return RunWindow(argc, argv, cl);
}
