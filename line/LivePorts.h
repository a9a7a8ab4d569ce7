#pragma once
// The live port states for the line's page: a follower of the station that
// publishes each port as the station's window shows it (its state, phase,
// progress, USB serial string, the job's start and length) and the shift's
// counts, into the history the page reads (history/LineState.h).
//
// A port is published at once when its state changes (empty, working, done,
// failed) or an amplifier arrives on it, and otherwise at most once a second:
// progress that comes faster waits for the end of its second and goes as it
// is then. The station's heartbeat, its row written again every 2 s whatever
// changed, is the recorder's (HistoryForwarder::Publish). The first publication
// begins a new shift (what an earlier one left goes); the last, at the end of
// the shift, says it ended.
//
// The follower only hands over what to publish: the writing happens on the
// recorder's thread (HistoryForwarder::Publish), never inside a job's timing.

#include "history/LineState.h"
#include "line/Station.h"

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace halvo {

class LivePorts : public StationFollower {
public:
    using Publish = std::function<void(LineUpdate update)>;
    // `shift`: "station" or "gang"; `file` and `crc` as the window shows
    // them (empty for getversion).
    LivePorts(Station& station, QString shift, QString file, QString crc, Publish sink);
    ~LivePorts() override;

    void portChanged(const StationPort& port) override { changed(port); }
    void jobStarted(const StationPort& port) override { changed(port); }
    void jobEnded(const StationPort& port) override { changed(port); }
    void removed(const StationPort& port) override { changed(port); }
    void ended() override;

    static constexpr std::chrono::milliseconds kPortEvery{1000};

    // A port as the page shows it.
    static LivePort Shown(const Station& station, const StationPort& port);

private:
    struct Published {
        LivePort shown;
        std::chrono::steady_clock::time_point at;
        bool waiting = false;   // a publication at the end of its second is on its way
    };
    void changed(const StationPort& port);
    void publishLater(const QString& port);
    void publish(std::vector<LivePort> ports, bool newShift = false);
    LiveStation stationRow() const;

    Station& station_;
    LiveStation row_;
    Publish publish_;
    std::map<QString, Published> published_;
    bool over_ = false;
    // Posted work does nothing once the follower is gone.
    std::shared_ptr<LivePorts*> self_;
};

} // namespace halvo
