// halvo-loader [--expect-crc XXXX] --all FILE|getversion: one worker per
// amplifier present, each in ./PORT/ (line/Gang.h).

#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/modes/Mode.h"
#include "line/Gang.h"

namespace halvo {

extern const Mode kGangMode;
constinit const Mode kGangMode{
    .name = "gang",
    .selector = {.word = "--all"},
    .argument = Argument::Required,
    .options = {"--expect-crc"},
    .needs = "--all needs the firmware file or getversion",
    .refuses = {{"--amp", "--all takes every amplifier: --amp cannot go with it"}},
    .handlesSignals = true,
    // RunGang makes its QCoreApplication itself.
    .app = AppKind::None,
    .usage = {{"[--expect-crc XXXX] --all FILE|getversion", "one worker per amplifier present, each in ./PORT/"}},
    .run = [](const ModeRun& run) {
        return RunGang(run.argc, run.argv, run.cl.argument, [](Clock& clock) { return LookAtTheBus(clock); },
                       run.cl.expectCrc);
    },
};

} // namespace halvo
