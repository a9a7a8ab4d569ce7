// halvo-loader [--amp SELECTOR]: the window, an amplifier core shown in TForm1.

#include "app/AmpRun.h"
#include "app/WindowModule.h"
#include "app/modes/Mode.h"

namespace halvo {

extern const Mode kWindowMode;
constinit const Mode kWindowMode{
    .name = "window",
    .options = {"--amp", "--status-fd"},
    .handlesSignals = true,
    .app = AppKind::Window,
    .windowCaption = kWindowCaption,
    .jobMode = JobMode::Window,
    .usage = {{"[--amp SELECTOR]", "the window: \"Load File\" programs a file, \"Abort\" stops"}},
    .run = [](const ModeRun& run) { return RunAmplifier(run, AmpRole::Window); },
};

} // namespace halvo
