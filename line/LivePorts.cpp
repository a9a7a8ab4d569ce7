/*
 * Turns the station's events into snapshots of its ports and hands them, with the shift's counts,
 * to a publishing function. Events on a port meet in changed(), which compares the new snapshot
 * with the last one published and sends it at once, drops it or leaves it to publishLater() on the
 * station's clock. The map published_ holds, by port name, what went out last, when, and whether a
 * delayed publication is pending.
 */
#include "line/LivePorts.h"

#include <QDateTime>

namespace halvo {

LivePorts::LivePorts(Station& station, QString shift, QString file, QString crc, Publish sink)
    : station_(station), publish_(std::move(sink)), self_(std::make_shared<LivePorts*>(this))
{
    row_.shift = std::move(shift);
    row_.filePath = std::move(file);
    row_.fileCrc = std::move(crc);
    row_.shiftStarted = QDateTime::currentDateTimeUtc();
    publish(std::vector<LivePort>{}, true);
}

LivePorts::~LivePorts() = default;

LivePort LivePorts::Shown(const Station& station, const StationPort& port)
{
    LivePort shown;
    shown.port = port.port;
    shown.state = QString::fromLatin1(PortStateName(port.state()));
    shown.usbSerial = port.amp.usbSerial;
    if (port.jobs > 0) {
        shown.phase = port.job.phaseName();
        // Progress counts in tenths of a percent, hence the division.
        shown.percent = port.job.progress / 10;
        shown.jobStarted = port.startedUtc;
        if (port.job.ended()) {
            shown.result = port.job.result;
            shown.jobSeconds = station.seconds(port);
        }
    }
    return shown;
}

LiveStation LivePorts::stationRow() const
{
    LiveStation row = row_;
    row.done = station_.counts().done;
    row.failed = station_.counts().failed;
    row.perHour = station_.perHour();
    row.ended = over_;
    return row;
}

void LivePorts::publish(std::vector<LivePort> ports, bool newShift)
{
    if (publish_)
        publish_(LineUpdate{stationRow(), std::move(ports), newShift});
}

void LivePorts::changed(const StationPort& port)
{
    const LivePort shown = Shown(station_, port);
    const auto now = station_.clock().now();
    const auto found = published_.find(port.port);
    bool waiting = false;
    if (found != published_.end()) {
        Published& last = found->second;
        if (last.shown == shown)
            return;
        // The state, or the amplifier on the port, goes at once; progress
        // waits for the end of its second.
        const bool news = last.shown.state != shown.state || last.shown.usbSerial != shown.usbSerial;
        // With a publication at 0 ms, progress at 300 ms posts a callback for 700 ms later;
        // progress at 600 ms finds `waiting` set and posts nothing. The callback looks at the port
        // afresh, so nothing needs to be kept from either change.
        if (!news && (last.waiting || now - last.at < kPortEvery)) {
            if (!last.waiting) {
                last.waiting = true;
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(kPortEvery - (now - last.at));
                station_.clock().post(int(wait.count()),
                                      [self = std::weak_ptr<LivePorts*>(self_), name = port.port] {
                                          if (const auto alive = self.lock())
                                              (*alive)->publishLater(name);
                                      });
            }
            return;
        }
        // News may go out while a callback is still pending. The flag is carried over so that
        // later progress does not post a second one beside it.
        waiting = last.waiting;
    }
    published_[port.port] = {shown, now, waiting};
    publish(std::vector<LivePort>{shown});
}

void LivePorts::publishLater(const QString& name)
{
    const auto found = published_.find(name);
    if (found == published_.end())
        return;
    // Cleared before the snapshots are compared: if nothing changed and the flag stayed set, later
    // progress on this port would wait for a callback that has already run.
    found->second.waiting = false;
    for (const auto& port : station_.ports()) {
        if (port->port != name)
            continue;
        const LivePort shown = Shown(station_, *port);
        if (shown == found->second.shown)
            return;
        found->second = {shown, station_.clock().now(), false};
        publish(std::vector<LivePort>{shown});
        return;
    }
}

void LivePorts::ended()
{
    // Every port as it is at the end, and the shift over.
    over_ = true;
    // Goes past published_ and the wait of a second, so that progress still held back is in this
    // update. With over_ set already, stationRow() marks the shift as ended.
    std::vector<LivePort> ports;
    for (const auto& port : station_.ports())
        ports.push_back(Shown(station_, *port));
    publish(std::move(ports));
}

} // namespace halvo
