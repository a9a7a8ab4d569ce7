// halvo-loader --gang-worker --amp PORT ... FILE|getversion: one worker of
// --all, a batch run without a window that waits for the programmed
// amplifier's return to report its new versions.

#include "app/AmpRun.h"
#include "app/modes/Mode.h"

namespace halvo {

extern const Mode kGangWorkerMode;
constinit const Mode kGangWorkerMode{
    .name = "gang-worker",
    .selector = {.word = "--gang-worker"},
    .argument = Argument::Required,
    .options = {"--amp", "--status-fd", "--image-of", "--trusted-key", "--require-signature", "--allow-older"},
    .required = {"--amp"},
    .needs = "--gang-worker runs one job of --all: it needs --amp and the file or getversion",
    .handlesSignals = true,
    .app = AppKind::Core,
    .jobMode = JobMode::Gang,
    .usage = {{"--gang-worker --amp SELECTOR [--status-fd N] [--image-of FILE]\nFILE|getversion",
               "one worker of --all: the run ends once the\n"
               "programmed amplifier is back and has reported\n"
               "its new versions"}},
    .prepare = PrepareBatchRun,
    .run = [](const ModeRun& run) { return RunAmplifier(run, AmpRole::Worker); },
};

} // namespace halvo
