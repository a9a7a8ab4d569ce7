#pragma once
// The service manager's notify socket, when systemd started the program as a
// notify service (NOTIFY_SOCKET): READY=1, STATUS=..., WATCHDOG=1 and
// STOPPING=1, each one datagram through libsystemd's sd_notify. Without the
// socket there is no ServiceManager, and nothing is sent.
//
// The variables stay in the environment, as sd_notify reads them at every
// message; the workers inherit them but never speak to the manager (only the
// station makes a ServiceManager), and the unit hears its main process alone
// (NotifyAccess=main).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace halvo {

class ServiceManager {
public:
    // The manager NOTIFY_SOCKET names, or null when there is none.
    static std::unique_ptr<ServiceManager> FromEnvironment();

    // Sends one message ("READY=1", "STATUS=...", "WATCHDOG=1",
    // "STOPPING=1"); false when it could not be sent (the manager went, the
    // socket is no socket): the service goes on all the same.
    bool send(const std::string& message) const;

    // How often the manager wants to hear WATCHDOG=1 (WATCHDOG_USEC, for this
    // process: WATCHDOG_PID), or none when it watches no watchdog. A service
    // sends it at half that, so that one late message is no missed one.
    std::optional<std::chrono::microseconds> watchdogTimeout() const { return watchdog_; }

private:
    explicit ServiceManager(std::optional<std::chrono::microseconds> watchdog) : watchdog_(watchdog) {}

    std::optional<std::chrono::microseconds> watchdog_;
};

} // namespace halvo
