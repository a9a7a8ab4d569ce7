// halvo-loader --history in its three forms: the rows, their statistics
// (--stats), the forwarding of this station's unsent rows (--sync), their
// audit against the central history (--audit) and the central history's setup
// by its owner (--setup-central); see
// app/HistoryCommand.h.

#include "app/CommandLine.h"
#include "app/HistoryCommand.h"
#include "app/modes/Mode.h"

namespace halvo {

namespace {

// Runs as the mode's check, after the general rules between options, and returns the first broken
// rule's text, or nullopt when the line may run. cl.options holds the options without the word
// --history: otherwise the --audit rule below would refuse every audit.
std::optional<QString> CheckHistory(const CommandLine& cl)
{
    // The count includes --sync itself, so 1 means it stands alone; --sync with --json makes 2 and
    // is refused.
    if (cl.sync && cl.options.size() > 1)
        return QStringLiteral("--history --sync sends every unsent row and takes no other option");
    // An audit has output forms to choose from, so its companions are checked by name instead of
    // by count. Giving both --csv and --json is ruled out by the --json row in Options.cpp.
    if (cl.audit) {
        for (const QString& option : cl.options)
            if (option != QLatin1String("--audit") && option != QLatin1String("--csv") &&
                option != QLatin1String("--json"))
                return QStringLiteral("--history --audit compares all of this station's rows and takes only --csv or "
                                      "--json");
    }
    if (cl.setupCentral && cl.options.size() > 1)
        return QStringLiteral("--history --setup-central sets up the central history and takes no other option");
    // A history row stores the port and the USB serial number, so a /dev/ selector would have no
    // column to match.
    if (cl.amp && cl.amp->startsWith(QLatin1String("/dev/")))
        return QStringLiteral("--history --amp takes a port or serial:TEXT: a node is not kept");
    return std::nullopt;
}

} // namespace

// A const object at namespace scope has internal linkage unless it is first declared extern; the
// list in Modes.cpp needs this row's address.
extern const Mode kHistoryMode;
constinit const Mode kHistoryMode{
    .name = "history",
    .selector = {.word = "--history"},
    .options = {"--csv", "--json", "--local", "--limit", "--amp", "--station", "--since", "--stats", "--by", "--sync", "--audit", "--setup-central"},
    .app = AppKind::Core,
    .usage = {{"--history [--csv|--json] [--local] [--limit N] [--amp PORT|serial:TEXT]\n"
               "[--station NAME] [--since DATE]",
               "the jobs run so far, newest first"},
              {"--history --stats [--by day|file|station|port] [--csv|--json]\n"
               "[--local] [--amp PORT|serial:TEXT] [--station NAME] [--since DATE]",
               "jobs, done, failed, unfinished, yield, median seconds"},
              {"--history --sync", "send this station's unsent jobs to the central history"},
              {"--history --audit [--csv|--json]", "this station's jobs against the central history's"},
              {"--history --setup-central", "the central history's schema, roles and row-level security, by its owner"}},
    .check = CheckHistory,
    .run = [](const ModeRun& run) { return RunHistoryCommand(run.cl); },
};

} // namespace halvo
