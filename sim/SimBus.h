#pragma once
// One simulated bus for every process of a run. A production run is a
// supervisor and a worker process per amplifier, each with its own copy of the
// set; they see the same amplifiers at the same times through one folder,
// private to the user: "bus" holds the moment the bus started and the knob text
// it was made for, and "journal" the lines every process appends and follows
// (see SimSchedule.h). The first process makes the folder and names it in
// HALVO_SIM_BUS, so that the processes it starts join it; the folder goes when
// that first process ends.
//
// A line is appended with one write to a file opened for appending, so lines of
// several processes never mix; a reader keeps a line that has no end yet for
// its next look.

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvo::sim {

class SimBus {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr const char* kEnvironmentName = "HALVO_SIM_BUS";

    // A new bus in a folder made under `parent`, started at `origin`, for the
    // knob text `knobs`. Null, with `error`, when the folder cannot be made.
    static std::unique_ptr<SimBus> Found(const std::string& parent, const std::string& knobs, TimePoint origin,
                                         std::string* error);
    // The bus in `folder`, when it is the user's own and was made for the same
    // knob text; null otherwise, with `error`.
    static std::unique_ptr<SimBus> Join(const std::string& folder, const std::string& knobs, std::string* error);
    // The bus of this process: the one HALVO_SIM_BUS names when it was made for
    // the same knobs, or else a new one under the runtime folder (or the
    // temporary folder), started `now` and named in HALVO_SIM_BUS for the
    // processes this one starts.
    static std::unique_ptr<SimBus> ForThisProcess(const std::string& knobs, TimePoint now, std::string* error);

    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;
    // The process that made the folder removes it.
    ~SimBus();

    const std::string& folder() const { return folder_; }
    TimePoint origin() const { return origin_; }
    bool founder() const { return founder_; }

    // Adds one line (no line end) to the journal; false when it cannot, as
    // when the folder has gone with the process that made it.
    bool append(const std::string& line);
    // The whole lines added since the last call, by every process, this one
    // included, in the order they were written. A look that finds nothing new
    // costs one stat().
    std::vector<std::string> readNew();

    // A name for a program on the bus that no other program running has: the
    // process id and a number counted in this process ("4711.2").
    static std::string NewHolderName();
    // False once the process a holder name stands for has ended.
    static bool HolderMayBeRunning(const std::string& holder);

private:
    SimBus(std::string folder, TimePoint origin, bool founder);
    std::string journalPath() const;

    std::string folder_;
    TimePoint origin_;
    bool founder_;
    off_t readTo_ = 0;
    std::string unfinished_;   // the start of a line still being written
};

} // namespace halvo::sim
