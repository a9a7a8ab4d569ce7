#pragma once
// When each simulated amplifier is on the bus. Its knobs say when it is plugged
// in, how long a restart keeps it away, and when an operator pulls it out after
// its job and plugs it in again; a journal says what the knobs cannot know: it
// restarted, it left in the middle of a job, a test plugged it in by hand, a
// program took it, a program ended. What the bus shows at a time follows from
// the set, the journal and that time alone, so every process that reads the
// same journal sees the same amplifiers at the same times, and no process has
// to act for another.

#include "sim/SimOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::sim {

// One line of the journal: what happened, when, and which program said so.
struct BusEvent {
    enum class Kind {
        Restart,   // the amplifier left to restart after the finish message
        Left,      // the amplifier left otherwise: pulled out by hand or by a fault knob
        Plugged,   // plugged in by hand
        Taken,     // a program took it from its controller, the first time in this plug-in
        Ended,     // the program ended: it holds nothing it took any more
    };

    int64_t atMs = 0;     // since the bus started
    std::string holder;   // the program: "PID.N"; for Ended, the program that ended
    Kind kind = Kind::Restart;
    int amp = 0;          // amplifier K; 0 for Ended, which concerns them all

    // One line without its end: "1500 4711.1 restart 2", "9000 4711.1 ended".
    std::string text() const;
    // nullopt for a line that is no event (cut short, or garbled).
    static std::optional<BusEvent> Parse(std::string_view line);

    bool operator==(const BusEvent&) const = default;
};

// One amplifier as the bus shows it.
struct Presence {
    bool present = false;
    int attachment = 0;   // its arrivals so far: every plug-in and every return from a restart
    int plugIn = 0;       // its plug-ins so far, by its knobs or by hand
    // The programs that took it during this plug-in and have not ended.
    std::vector<std::string> holders;

    bool operator==(const Presence&) const = default;
};

struct BusView {
    std::vector<Presence> amps;            // amplifier K at [K-1]
    std::optional<int64_t> nextChangeMs;   // when the knobs change something next, after the time asked
};

// The amplifiers of `set` (amplifier K at [K-1]) at `nowMs`, after the
// journal's events taken in the order they were written.
BusView ViewBus(const std::vector<SimOptions>& set, const std::vector<BusEvent>& journal, int64_t nowMs);

} // namespace halvo::sim
