#include "app/Backend.h"

#include "link/QtGlue.h"
#include "link/hidapi/HidapiController.h"
#include "sim/SimController.h"

#include <cstdlib>

namespace halvo {

Backend MakeBackend(QObject* context, std::string* error)
{
    Backend backend;
    backend.scheduler = std::make_unique<QtScheduler>(context);
    const char* simSpec = std::getenv("HALVO_SIM");
    if (simSpec && *simSpec) {
        auto options = sim::SimOptions::Parse(simSpec, error);
        if (!options)
            return backend;
        backend.controller = std::make_unique<sim::SimController>(*options, *backend.scheduler);
    } else {
        backend.controller = std::make_unique<HidapiController>();
    }
    return backend;
}

} // namespace halvo
