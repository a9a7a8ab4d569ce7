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

// The same for the program itself: a knob that cannot be read is said on
// standard error ("halvo-loader: HALVO_SIM: ...").
std::unique_ptr<HidController> MakeBackendOrSayWhyNot(Clock& clock);

// The controller's first look at the bus, started and settled: what --list
// prints.
std::unique_ptr<HidController> LookAtTheBus(Clock& clock);

} // namespace halvo
