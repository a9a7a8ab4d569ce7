#include "app/Backend.h"

#include "line/AmpList.h"
#include "core/Output.h"
#include "link/hidapi/HidapiController.h"
#include "sim/SimController.h"

#include <cstdlib>

namespace halvo {

std::unique_ptr<HidController> MakeBackend(Clock& clock, std::string* error)
{
    const char* simSpec = std::getenv("HALVO_SIM");
    if (simSpec && *simSpec) {
        // The whole set, even in a worker that drives one amplifier of it: each
        // worker picks its own port from the same deterministic set, and follows
        // the bus its supervisor began.
        auto amplifiers = sim::SimOptions::ParseSet(simSpec, error);
        if (!amplifiers)
            return nullptr;
        auto bus = sim::SimBus::ForThisProcess(simSpec, clock.now(), error);
        if (!bus)
            return nullptr;
        return std::make_unique<sim::SimController>(std::move(*amplifiers), clock,
                                                    [&clock] { return clock.now(); }, std::move(bus));
    }
    return std::make_unique<HidapiController>();
}

std::unique_ptr<HidController> MakeBackendOrSayWhyNot(Clock& clock)
{
    std::string error;
    std::unique_ptr<HidController> controller = MakeBackend(clock, &error);
    if (!controller)
        Say(QStringLiteral("HALVO_SIM: ") + QString::fromStdString(error));
    return controller;
}

std::unique_ptr<HidController> LookAtTheBus(Clock& clock)
{
    std::unique_ptr<HidController> controller = MakeBackendOrSayWhyNot(clock);
    if (controller) {
        controller->start();
        SettleController(*controller, clock);
    }
    return controller;
}

} // namespace halvo
