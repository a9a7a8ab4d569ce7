#pragma once
// The line's live state: what each station's ports show now, as its window
// shows them. The stations publish it into the history they keep (the
// central one when it is set, else this PC's), in the tables line_stations
// and line_ports (schema step 5), and the line's page (--serve) reads it from
// there and nowhere else: the server never talks to a station.
//
// A station's row carries its heartbeat, set on the database's own clock
// whenever the station publishes, so that how long ago a station was heard
// from never depends on two machines agreeing on the time. On PostgreSQL each
// publication also notifies kLineChannel with the station's name.
//
// Qt Core only; the tables are written and read by LocalHistory,
// CentralHistory and HistoryReader.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace halvo {

// The PostgreSQL channel a publication notifies (LISTEN halvo_line).
inline constexpr const char* kLineChannel = "halvo_line";

// One port as a station's window shows it.
struct LivePort {
    QString port;
    QString state;                      // "empty", "working", "done", "failed" (PortStateName)
    QString phase;                      // the job's phase while it works, else its last
    std::optional<int> percent;         // the job's progress, 0 to 100
    QString usbSerial;                  // the amplifier on it now, or the last one
    std::optional<int> result;          // the ended job's result code
    QDateTime jobStarted;               // invalid: no job yet
    std::optional<double> jobSeconds;   // the ended job's length

    bool operator==(const LivePort&) const = default;
};

// A station's shift as its window shows it above the tiles.
struct LiveStation {
    QString station;
    QString shift;                      // "station" (until stopped) or "gang" (--all)
    QString filePath;                   // empty for getversion
    QString fileCrc;
    QDateTime shiftStarted;
    int64_t done = 0;
    int64_t failed = 0;
    std::optional<double> perHour;      // amplifiers done per hour, from the shift's first job
    bool ended = false;                 // the shift is over

    bool operator==(const LiveStation&) const = default;
};

// One publication: the station's row, and the ports that changed since the
// last one.
struct LineUpdate {
    LiveStation station;
    std::vector<LivePort> ports;
    // The shift begins: the ports an earlier shift of the station left go.
    bool newShift = false;
};

// The line as read back: each station with its heartbeat and every port it
// published, times as the history's rows show them (HistoryTimeText).
struct LinePortState {
    LivePort port;
    QString jobStarted;                 // empty: none
    QString changed;
};

struct LineStationState {
    LiveStation station;
    QString shiftStarted;
    QString heartbeat;
    QString ended;                      // empty while the shift goes on
    int64_t secondsSinceHeartbeat = 0;  // on the database's clock
    std::vector<LinePortState> ports;   // by port
};

struct LineState {
    // Whether the history has the tables at all: a history no program of
    // this version has opened for writing has not (its schema is older).
    bool published = true;
    std::vector<LineStationState> stations;   // by station
};

} // namespace halvo
