#include "app/AmpRun.h"

#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/StartMessage.h"
#include "app/WindowModule.h"
#include "app/modes/Mode.h"
#include "core/AmpCore.h"
#include "core/Output.h"
#include "core/Signals.h"
#include "core/StatusReport.h"
#include "line/ImageGuard.h"
#include "link/Selection.h"

#include <QCoreApplication>

#include <memory>
#include <unistd.h>

namespace halvo {

namespace {

// The dialogs of a run nobody sees: batch mode shows no box and chooses no file.
class NoDialogs : public Dialogs {
public:
    void message(const QString& text) override { Say(text); }
    std::optional<QString> openFile(const QString&, const QString&, const QString&) override { return std::nullopt; }
};

} // namespace

std::optional<int> PrepareBatchRun(const CommandLine& cl)
{
    if (const std::optional<QString> why = PrepareResultFolder()) {
        Say(*why);
        Say(QStringLiteral("nothing was done: the run could not report its result"));
        return ExitUsage;
    }
    const ReleaseSettings release = ReleaseSettingsOf(cl);
    if (!release.error.isEmpty()) {
        Say(release.error);
        Say(QStringLiteral("nothing was done"));
        return ExitUsage;
    }
    if (IsGetVersionKeyword(cl.argument))
        return std::nullopt;
    // The file as the run will take it, judged before any amplifier is
    // touched. A file a run refuses for its records keeps its result code
    // (the job ends with it); the release policy's refusal and the wrong
    // image end the run here, without one. The job judges the bytes it
    // programs again: a file changed since is refused then.
    const FileCheck check = CheckFirmwareFile(cl.argument, release);
    std::optional<QString> why;
    if (check.outcome == FileCheck::Outcome::NotReleased)
        why = check.release.why;
    else if (cl.expectCrc)
        why = RefuseUnexpectedImage(cl.argument, check, *cl.expectCrc);
    if (why) {
        for (const QString& skipped : check.release.skippedKeys)
            Say(skipped);
        Say(*why);
        Say(QStringLiteral("nothing was done"));
        return ExitUsage;
    }
    return std::nullopt;
}

int RunAmplifier(const ModeRun& run, AmpRole role)
{
    const CommandLine& cl = run.cl;
    const bool batch = role != AmpRole::Window;
    const WindowModule* windows = run.windows;

    // A batch run refused this in its preparation already.
    if (const QString error = ReleaseSettingsOf(cl).error; !error.isEmpty()) {
        Say(error);
        return ExitUsage;
    }
    RealClock clock(QCoreApplication::instance());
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
    const std::unique_ptr<Dialogs> dialogs = windows ? windows->makeDialogs() : std::make_unique<NoDialogs>();
    AmpCore core(clock, *controller, *dialogs, arguments, &status);
    core.keepHistory(*run.mode.jobMode, HistorySetup::FromEnvironment());
    core.setRelease(ReleaseSettingsOf(cl));
    // A station's worker programs the station's own copy of the image; its
    // rows name the file the station read the image from.
    if (!cl.imageOf.isEmpty())
        core.showFileAs(cl.argument, cl.imageOf);
    // A supervisor reports each amplifier's versions after programming.
    core.setWaitForReturn(role == AmpRole::Worker);
    StartMessageServer startMessages(
        &core,
        [&core](const QString& line) { core.LogLine(line); },
        cl.amp.value_or(QString()));
    // Ctrl-C, SIGTERM or SIGHUP: a batch run interrupts its job and ends; the
    // window closes the way its close box does.
    TerminationSignals termination([&core](int) { core.Interrupted(); });

    std::unique_ptr<QObject> form;
    if (windows) {
        form = windows->showAmpWindow(core, *dialogs);
    } else {
        core.setHeadless(true);
        CoreView view;
        view.close = [&core] {
            core.Close();
            QCoreApplication::quit();
        };
        core.setView(std::move(view));
    }
    controller->start();
    if (selected && selected->devices().empty())
        Say(QStringLiteral("no amplifier matches --amp %1").arg(*cl.amp));
    QCoreApplication::exec();
    // The history's last writes, while the log can still show what they say.
    core.CloseHistory();
    return core.exitStatus();
}

} // namespace halvo
