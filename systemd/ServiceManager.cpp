/*
 * Wraps sd_notify in an object that exists only when NOTIFY_SOCKET is set and not empty.
 */
#include "systemd/ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace halvo {

std::unique_ptr<ServiceManager> ServiceManager::FromEnvironment()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket)
        return nullptr;
    uint64_t usec = 0;
    std::optional<std::chrono::microseconds> watchdog;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdog = std::chrono::microseconds(usec);
    return std::unique_ptr<ServiceManager>(new ServiceManager(watchdog));
}

bool ServiceManager::send(const std::string& message) const
{
    // sd_notify returns 0 without a NOTIFY_SOCKET and a negative number on failure; only a
    // positive result means sent.
    return sd_notify(0, message.c_str()) > 0;
}

} // namespace halvo
