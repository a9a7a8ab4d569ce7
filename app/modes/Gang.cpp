// halvo-loader [--expect-crc XXXX] --all FILE|getversion: one worker per
// amplifier present, each in ./PORT/: a station whose shift takes the
// amplifiers present at its start (line/StationRun.h).

#include "app/Backend.h"
#include "app/CommandLine.h"
#include "app/modes/Mode.h"
#include "line/StationRun.h"

namespace halvo {

extern const Mode kGangMode;
constinit const Mode kGangMode{
    .name = "gang",
    .selector = {.word = "--all"},
    .argument = Argument::Required,
    .options = {"--expect-crc", "--signature", "--trusted-key", "--require-signature", "--allow-older"},
    .needs = "--all needs the firmware file or getversion",
    .refuses = {{"--amp", "--all takes every amplifier: --amp cannot go with it"}},
    .handlesSignals = true,
    .app = AppKind::Core,
    .usage = {{"[--expect-crc XXXX] --all FILE|getversion", "one worker per amplifier present, each in ./PORT/"}},
    .run = [](const ModeRun& run) {
        return RunStation({run.cl.argument, run.cl.expectCrc, {}, StationShift::PresentAtStart,
                           ReleaseSettingsOf(run.cl)},
                          [](Clock& clock) { return MakeBackendOrSayWhyNot(clock); }, {});
    },
};

} // namespace halvo
