// halvo-loader --version: the program's name and version.

#include "app/CommandLine.h"
#include "app/modes/Mode.h"
#include "core/Output.h"

namespace halvo {

// Prints the program's name and version as one line on standard output and ends with ExitOk,
// without touching an amplifier.
extern const Mode kVersionMode;
constinit const Mode kVersionMode{
    .name = "version",
    .selector = {.word = "--version"},
    .options = {"--status-fd"},
    .usage = {{"--version", "the program's name and version"}},
    .run = [](const ModeRun&) {
        // The std::string comes first because two string literals cannot be joined with +.
        StandardOutput().write(std::string("halvo-loader ") + HALVO_VERSION + "\n");
        return int(ExitOk);
    },
};

} // namespace halvo
