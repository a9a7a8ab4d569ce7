#pragma once
// A mode of the program: what one command line asks it to be (the window, a
// batch run, a gang's worker, --list, ...). Each mode is one row, declared in
// a file of its own in this folder and listed in Modes.cpp (the build checks
// that the list names every row the files define). The parser
// (app/CommandLine.h) finds a command line's mode from the rows and takes for
// it only the options its row names; --help is printed from the rows, and the
// bash completion and the manual page's synopsis are checked against them.

#include "history/HistoryRows.h"

#include <QString>

#include <initializer_list>
#include <optional>
#include <span>

namespace halvo {

struct CommandLine;
struct ModeRun;
struct WindowModule;

// What a mode needs of Qt before it runs. The application object is made in
// one place (app/Application.h) from this.
enum class AppKind {
    None,               // no application object: it prints and ends, or makes its own
    Core,               // Qt Core alone: no window, no Qt platform plugin
    Window,             // a window, always (on Qt's offscreen platform without a display)
    WindowWithDisplay,  // a window when there is a display, else Qt Core alone
};

// How the command line chooses a mode. A word that is also an option of
// another mode (--station, a name with --history) chooses its mode only when
// no other word chooses one; the option's value is then this mode's.
struct Selector {
    const char* word = nullptr;    // "--list"; none for the modes chosen by what is left: the window, a batch run
    const char* alias = nullptr;   // another spelling of the word ("-h")
    const char* value = nullptr;   // the value that follows the word ("FILE"); none for a word alone
    const char* needs = nullptr;   // said when that value is missing or cannot be taken
    // Keeps the value in the command line; false when it cannot be taken.
    bool (*take)(CommandLine& cl, const QString& value) = nullptr;
    // The value may be left out: at the end of the line, or before an option
    // (--config FILE --station --check-config); take() is then given none.
    bool valueOptional = false;
};

// Whether a mode takes the argument after the options: the firmware file or
// "getversion". Without one, an argument there is ignored, as is everything
// after the argument.
enum class Argument { None, Required };

// An option a mode does not take, and why in its own words (instead of the
// general "--x goes with ...").
struct Refusal {
    const char* option;
    const char* why;
};

// A form of the mode for --help and the manual's synopsis: the command line
// after the program's name ("--check FILE [--json]"), a line break going on
// under it, and what it does (a line break for each further line).
struct UsageForm {
    const char* synopsis;
    const char* what;
};

struct Mode {
    const char* name;                              // what tests and the code call it: "batch", "gang-worker"
    Selector selector = {};
    Argument argument = Argument::None;
    std::initializer_list<const char*> options = {};    // the options it takes (app/modes/Options.h)
    std::initializer_list<const char*> required = {};   // options it cannot go without
    const char* needs = nullptr;                   // said when its argument or a required option is missing
    std::initializer_list<Refusal> refuses = {};
    const char* extraArgument = nullptr;           // with %1, said for an argument after its word's value; none: ignored
    bool wins = false;                             // taken wherever its word stands, the rest unread (--help)
    bool handlesSignals = false;                   // Ctrl-C, SIGTERM, SIGHUP: held from main's first instruction for it
    AppKind app = AppKind::None;
    const char* windowCaption = nullptr;           // the application's display name when it shows a window
    std::optional<JobMode> jobMode = {};           // what the history says of its jobs
    std::initializer_list<UsageForm> usage = {};
    // Before the application object is made: an exit status when the run ends
    // here (a batch run that could not report its result).
    std::optional<int> (*prepare)(const CommandLine& cl) = nullptr;
    // Its own rules between its options, after the general ones: the usage
    // error, or none.
    std::optional<QString> (*check)(const CommandLine& cl) = nullptr;
    // Runs the mode; the process's exit status.
    int (*run)(const ModeRun& run) = nullptr;
};

// What a mode's run is given: the application object exists by then (or not,
// by its kind), and `windows` is the window part when the run shows a window.
struct ModeRun {
    const Mode& mode;
    const CommandLine& cl;
    const WindowModule* windows = nullptr;
};

// Every mode, in the order --help shows them.
std::span<const Mode* const> Modes();
// The mode chosen by `word` (its word or alias), or null.
const Mode* ModeChosenBy(const QString& word);
// Whether `mode` takes the option `name`.
bool Takes(const Mode& mode, const QString& name);

} // namespace halvo
