#pragma once
// The station as a service of systemd: followers that tell the service
// manager and the journal what the station does. RunStation adds them only
// where systemd runs the station (a notify socket; standard error a journal
// stream): elsewhere nothing changes.
//
// ServiceNotify, on the notify socket (systemd/ServiceManager.h):
//   READY=1      once the station listens for amplifiers
//   STATUS=...   the shift's counts as they change: "3 working, 41 done, 2
//                failed, yield 95.3 %" (no yield before a job has ended;
//                "stopping: " before it once the station stops)
//   WATCHDOG=1   at half the manager's watchdog time, from the station's event
//                loop: a loop that is stuck sends none, and the manager
//                restarts the service
//   STOPPING=1   at Stop (SIGTERM): no new job, the running ones end
//
// JournalJobs: every job's end is one journal entry of its own, its MESSAGE
// the station's result line (which standard output then leaves out), with
// MESSAGE_ID (kJobMessageId) and the fields HALVO_STATION, HALVO_PORT,
// HALVO_USB_SERIAL, HALVO_AMP_SERIAL, HALVO_RESULT, HALVO_FILE_CRC and
// HALVO_SECONDS (EntryOf), so that `journalctl -u halvo-station
// HALVO_AMP_SERIAL=...` finds the amplifier's jobs. A job that failed is the
// amplifier's fault, not the station's: a warning; one that did what was
// asked is information.

#include "line/Station.h"
#include "systemd/Journal.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvo {

class ServiceNotify : public StationFollower {
public:
    using Send = std::function<void(const std::string& message)>;
    // `watchdogEvery`: how often WATCHDOG=1 goes; none when the manager
    // watches none.
    ServiceNotify(const Station& station, Clock& clock, Send send,
                  std::optional<std::chrono::milliseconds> watchdogEvery);
    ~ServiceNotify() override;

    // "3 working, 41 done, 2 failed, yield 95.3 %", as said above.
    static std::string StatusText(const Station& station);

    void listening() override;
    void portChanged(const StationPort&) override { status(); }
    void jobEnded(const StationPort&) override { status(); }
    void stopping(bool aborting) override;
    void ended() override { status(); }

private:
    void status();
    void feedWatchdog();

    const Station& station_;
    Clock& clock_;
    Send send_;
    std::optional<std::chrono::milliseconds> watchdogEvery_;
    std::string said_;
    bool stoppingSent_ = false;
    std::shared_ptr<ServiceNotify*> self_;
};

// The MESSAGE_ID of every job's entry: one query finds them all.
inline constexpr const char* kJobMessageId = "27281f92b0404908a8eebfb74b7bfada";

class JournalJobs : public StationFollower {
public:
    using Send = std::function<void(const JournalFields& fields)>;
    // `stationName`: the name the history's rows carry; `fileCrc`: the
    // image's CRC-16, empty for getversion.
    JournalJobs(const Station& station, QString stationName, QString fileCrc, Send send);

    // A job's entry.
    static JournalFields EntryOf(const StationPort& port, const StationCounts& counts, const QString& stationName,
                                 const QString& fileCrc);

    void jobEnded(const StationPort& port) override;

private:
    const Station& station_;
    QString stationName_;
    QString fileCrc_;
    Send send_;
};

} // namespace halvo
