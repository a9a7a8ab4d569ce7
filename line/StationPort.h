#pragma once
// One port of the station as a state machine, fed by what the station hears:
// an amplifier arrived on it, one was removed from it, its job ended.
//
//   empty --arrival--> working --job ended--> done | failed --removal--> empty
//
// The amplifier's own restart after programming is part of its job, never a
// new one: its removal and its return while the job runs are the job's, and so
// are those the station hears of only after the worker ended (the worker saw
// the return; the station's view of the bus may lag a moment behind it). An
// amplifier left plugged in after done or failed is left alone until it is
// removed: a failed one is tried again only after it was unplugged and plugged
// in. An arrival while the station is stopping starts nothing. An amplifier
// whose job ended before the station's process started again, found on its
// port, is done or failed at once, without a job.
//
// The machine knows nothing of processes or time but what its events carry, so
// that its whole behaviour is a table of events and states.

#include <cstdint>
#include <optional>

namespace halvo {

enum class PortState { Empty, Working, Done, Failed };

// "empty", "working", "done", "failed": as the station's lines and window name them.
const char* PortStateName(PortState state);

struct PortEvent {
    enum class Kind {
        Arrival,    // an amplifier appeared on the port
        Removal,    // the amplifier on the port went
        JobEnded,   // the port's worker ended
        Tick,       // time passed (nextTickMs() asked for it)
    };
    Kind kind = Kind::Arrival;
    int64_t atMs = 0;          // on the station's clock
    bool stopping = false;     // Arrival: the station starts no job any more
    // Arrival: the amplifier whose job ended in an earlier life of the
    // station's process (true: done), found still on its port when the
    // station started again: left alone, as it would have been.
    std::optional<bool> endedBefore;
    bool succeeded = false;    // JobEnded: the job did what was asked
    // JobEnded: the worker saw its amplifier come back from the restart that
    // follows programming (it reported the versions after).
    bool returned = false;
};

// What the station does about an event.
enum class PortAction {
    None,
    StartJob,    // a worker for the amplifier that arrived
    LeftAlone,   // an amplifier arrived while the station is stopping: it is said
};

class PortMachine {
public:
    PortState state() const { return state_; }
    // An amplifier is on the port, as far as the station has heard.
    bool present() const { return present_; }
    PortAction step(const PortEvent& event);
    // When a Tick would change something: the restart's events still owed run out.
    std::optional<int64_t> nextTickMs() const;

    // How long after a job's end its restart's removal and return, which its
    // worker saw, may still reach the station as the job's own.
    static constexpr int64_t kRestartEchoMs = 5000;

private:
    enum class Restart { None, Removed, Back };

    void expire(int64_t atMs);

    PortState state_ = PortState::Empty;
    bool present_ = false;
    Restart seen_ = Restart::None;   // during the job: the restart as the station heard it
    bool owedRemoval_ = false;       // after the job: the restart's events still to come
    bool owedArrival_ = false;
    int64_t owedUntilMs_ = 0;
};

} // namespace halvo
