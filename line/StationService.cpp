/*
 * Turns a station's callbacks into messages for systemd's service manager and the journal, each
 * handed to a send function. The notify side rebuilds one status text from the station's current
 * counts at each callback and sends it only when it changed. Its watchdog messages run apart from
 * that, as a chain of clock callbacks begun once the station listens. The journal side carries
 * nothing over between jobs: a job's end becomes one set of fields.
 */
#include "line/StationService.h"

#include "line/StationLines.h"

#include <syslog.h>

namespace halvo {

ServiceNotify::ServiceNotify(const Station& station, Clock& clock, Send send,
                             std::optional<std::chrono::milliseconds> watchdogEvery)
    : station_(station),
      clock_(clock),
      send_(std::move(send)),
      watchdogEvery_(watchdogEvery),
      self_(std::make_shared<ServiceNotify*>(this))
{
}

ServiceNotify::~ServiceNotify()
{
    // A tick still posted on the clock holds only a weak pointer, which expires here, so it does
    // nothing instead of reaching a destroyed object.
    self_.reset();
}

std::string ServiceNotify::StatusText(const Station& station)
{
    const StationCounts& counts = station.counts();
    QString text = QStringLiteral("%1%2 working, %3 done, %4 failed")
                       .arg(station.stopping() ? QStringLiteral("stopping: ") : QString())
                       .arg(station.running())
                       .arg(counts.done)
                       .arg(counts.failed);
    if (const std::optional<double> yield = counts.yieldPercent())
        text += QStringLiteral(", yield %1 %").arg(*yield, 0, 'f', 1);
    return text.toStdString();
}

void ServiceNotify::listening()
{
    status();
    send_("READY=1");
    // The first WATCHDOG=1 comes a period after READY=1, each further one a
    // period after the last, as long as the loop runs them.
    if (watchdogEvery_)
        feedWatchdog();
}

void ServiceNotify::feedWatchdog()
{
    // Each tick posts the next, so one outside call is enough; a second would start another chain
    // and double the messages.
    std::weak_ptr<ServiceNotify*> self = self_;
    clock_.post(int(watchdogEvery_->count()), [self] {
        if (auto s = self.lock()) {
            (*s)->send_("WATCHDOG=1");
            (*s)->feedWatchdog();
        }
    });
}

void ServiceNotify::status()
{
    std::string text = StatusText(station_);
    if (text == said_)
        return;
    said_ = text;
    send_("STATUS=" + text);
}

void ServiceNotify::stopping(bool)
{
    // However often this is called, STOPPING=1 goes out once, while the status is refreshed each
    // time.
    if (!stoppingSent_) {
        stoppingSent_ = true;
        send_("STOPPING=1");
    }
    status();
}

JournalJobs::JournalJobs(const Station& station, QString stationName, QString fileCrc, Send send)
    : station_(station), stationName_(std::move(stationName)), fileCrc_(std::move(fileCrc)), send_(std::move(send))
{
}

JournalFields JournalJobs::EntryOf(const StationPort& port, const StationCounts& counts, const QString& stationName,
                                   const QString& fileCrc)
{
    const WorkerOutcome& job = port.job;
    // A failed job is the amplifier's, not the station's: a warning.
    const int priority = job.succeeded() ? LOG_INFO : LOG_WARNING;
    // Values are text: the priority is the syslog number in digits, "4" for a warning and "6" for
    // information, and 12.34 seconds become "12.3".
    JournalFields fields = {
        {"MESSAGE", StationLines::ResultLine(port, counts).toStdString()},
        {"PRIORITY", std::to_string(priority)},
        {"SYSLOG_IDENTIFIER", "halvo-loader"},
        {"MESSAGE_ID", kJobMessageId},
        {"HALVO_STATION", stationName.toStdString()},
        {"HALVO_PORT", port.port.toStdString()},
        {"HALVO_USB_SERIAL", job.amp.usbSerial.toStdString()},
        {"HALVO_AMP_SERIAL", job.ampSerial.toStdString()},
        {"HALVO_RESULT", job.resultText().toStdString()},
        {"HALVO_FILE_CRC", fileCrc.toStdString()},
        {"HALVO_SECONDS", QString::number(job.seconds.count(), 'f', 1).toStdString()},
    };
    return fields;
}

void JournalJobs::jobEnded(const StationPort& port)
{
    send_(EntryOf(port, station_.counts(), stationName_, fileCrc_));
}

} // namespace halvo
