// halvo-loader [OPTIONS] FILE|getversion: one job, then the end. With a display
// its window shows the run; without one the core runs alone.

#include "app/AmpRun.h"
#include "app/WindowModule.h"
#include "app/modes/Mode.h"

namespace halvo {

extern const Mode kBatchMode;
constinit const Mode kBatchMode{
    .name = "batch",
    .argument = Argument::Required,
    .options = {"--amp", "--status-fd", "--expect-crc", "--signature", "--trusted-key", "--require-signature", "--allow-older"},
    .handlesSignals = true,
    .app = AppKind::WindowWithDisplay,
    .windowCaption = kWindowCaption,
    .jobMode = JobMode::Batch,
    .usage = {{"[OPTIONS] FILE", "program FILE (.s; .up for a boot-loader upgrade), then exit"},
              {"[OPTIONS] getversion", "write the amplifier's versions to AmpVersion.txt, then exit"}},
    .prepare = PrepareBatchRun,
    .run = [](const ModeRun& run) { return RunAmplifier(run, AmpRole::Batch); },
};

} // namespace halvo
