// halvo-loader --list [--csv|--json] [--amp SELECTOR]: the amplifiers present.

#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/modes/Mode.h"
#include "core/Output.h"
#include "line/AmpList.h"
#include "link/Selection.h"

#include <QCoreApplication>
#include <QTextStream>

namespace halvo {

namespace {

// The listing is built in memory and written in one piece. An empty bus gives ExitFailed, while a
// bus that could not be opened gives ExitUsage.
int RunList(const ModeRun& run)
{
    const CommandLine& cl = run.cl;
    RealClock clock(QCoreApplication::instance());
    std::unique_ptr<HidController> controller = LookAtTheBus(clock);
    if (!controller)
        return ExitUsage;
    // With --amp, the devices as a run with that selector would see them.
    std::optional<SelectedController> selected;
    // The result of Parse is dereferenced unchecked because Amp() in Options.cpp took this same
    // text only after it had parsed; the null argument drops the reason, which is not needed a
    // second time.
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
    // The report is written even when it has no rows, so a reader of the JSON form still gets its
    // document; the notice goes to standard error.
    if (amps.empty())
        Say(QStringLiteral("no amplifier found"));
    return amps.empty() ? ExitFailed : ExitOk;
}

} // namespace

extern const Mode kListMode;
constinit const Mode kListMode{
    .name = "list",
    .selector = {.word = "--list"},
    .options = {"--csv", "--json", "--amp"},
    .app = AppKind::Core,
    .usage = {{"--list [--csv|--json] [--amp SELECTOR]", "the amplifiers present: port, node, strings, USB version"}},
    .run = RunList,
};

} // namespace halvo
