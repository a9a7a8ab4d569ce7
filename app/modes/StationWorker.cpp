// halvo-loader --station-worker --amp PORT ... FILE|getversion: one worker of
// --station, a gang worker whose history rows say "station".

#include "app/AmpRun.h"
#include "app/modes/Mode.h"

namespace halvo {

// Describes the worker process of a station: PrepareBatchRun prepares the run, then RunAmplifier
// carries it out in the worker role.
extern const Mode kStationWorkerMode;
// A namespace-scope const is private to its file unless first declared extern, so the declaration
// above makes it linkable. constinit refuses to compile an initializer that would need code at
// start-up.
constinit const Mode kStationWorkerMode{
    .name = "station-worker",
    .selector = {.word = "--station-worker"},
    .argument = Argument::Required,
    .options = {"--amp", "--status-fd", "--image-of", "--trusted-key", "--require-signature", "--allow-older"},
    .required = {"--amp"},
    .needs = "--station-worker runs one job of --station: it needs --amp and the file or getversion",
    .handlesSignals = true,
    .app = AppKind::Core,
    .jobMode = JobMode::Station,
    .usage = {{"--station-worker --amp SELECTOR [--status-fd N] [--image-of FILE]\nFILE|getversion",
               "one worker of --station: a gang worker whose\n"
               "history rows say \"station\""}},
    .prepare = PrepareBatchRun,
    .run = [](const ModeRun& run) { return RunAmplifier(run, AmpRole::Worker); },
};

} // namespace halvo
