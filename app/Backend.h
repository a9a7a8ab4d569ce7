#pragma once
// Chooses what stands behind the link: real amplifiers through hidapi, or the
// simulated amplifier when HALVO_SIM is set.

#include "link/Clock.h"
#include "link/HidDevice.h"

#include <memory>
#include <string>

namespace halvo {

// The controller for this run; null, with `error` saying why, when HALVO_SIM
// holds a knob that cannot be read. The simulated amplifier keeps `clock`'s time.
std::unique_ptr<HidController> MakeBackend(Clock& clock, std::string* error);

} // namespace halvo
