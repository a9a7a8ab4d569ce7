#pragma once
// Chooses what stands behind the link: real amplifiers through hidapi, or the
// simulated amplifier when HALVO_SIM is set.

#include "link/HidDevice.h"

#include <QObject>

#include <memory>
#include <string>

namespace halvo {

struct Backend {
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<HidController> controller;
};

// The backend for this run. Its controller is null, and `error` says why, when
// HALVO_SIM holds a knob that cannot be read.
Backend MakeBackend(QObject* context, std::string* error);

} // namespace halvo
