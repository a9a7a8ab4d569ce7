#include "app/Backend.h"

#include "link/hidapi/HidapiController.h"
#include "sim/SimController.h"

#include <cstdlib>

namespace halvo {

std::unique_ptr<HidController> MakeBackend(Clock& clock, std::string* error)
{
    const char* simSpec = std::getenv("HALVO_SIM");
    if (simSpec && *simSpec) {
        auto options = sim::SimOptions::Parse(simSpec, error);
        if (!options)
            return nullptr;
        return std::make_unique<sim::SimController>(*options, clock, [&clock] { return clock.now(); });
    }
    return std::make_unique<HidapiController>();
}

} // namespace halvo
