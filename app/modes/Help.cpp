// halvo-loader --help, -h: the usage, taken wherever it stands among the
// options.

#include "app/CommandLine.h"
#include "app/modes/Mode.h"
#include "core/Output.h"

namespace halvo {

extern const Mode kHelpMode;
constinit const Mode kHelpMode{
    .name = "help",
    .selector = {.word = "--help", .alias = "-h"},
    .wins = true,
    .usage = {{"-h | --help", "this text"}},
    .run = [](const ModeRun&) {
        StandardOutput().write(UsageText().toStdString());
        return int(ExitOk);
    },
};

} // namespace halvo
