#pragma once
// The modes of one amplifier, the window, a batch run and the workers of a
// gang or a station: one amplifier core (core/AmpCore.h), shown in the window
// when the run has one, else alone, with no window and no Qt platform plugin.

#include <optional>

namespace halvo {

struct CommandLine;
struct ModeRun;

enum class AmpRole {
    Window,   // the window, driven by its operator and start messages
    Batch,    // the job the argument names, then the end
    Worker,   // a batch run for a supervisor: it also waits for the programmed amplifier's return
};

int RunAmplifier(const ModeRun& run, AmpRole role);

// Before a batch run starts: its stale result files go first thing and a new
// one must be possible, and the wrong image (--expect-crc) goes to no
// amplifier. An exit status when the run ends here.
std::optional<int> PrepareBatchRun(const CommandLine& cl);

} // namespace halvo
