#pragma once
// What a supervisor (a gang, a station) learns of one worker: the bytes of its
// status descriptor cut into whole lines, each read (core/StatusLine.h) into
// the worker's outcome, and the worker's end.

#include "core/StatusLine.h"
#include "line/AmpList.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// The exit status noted for a worker that could not be started, as a shell
// notes a command it could not run.
inline constexpr int kWorkerNotStarted = 127;

// What the supervisor learns of one worker.
struct WorkerOutcome {
    ListedAmp amp;
    std::optional<Phase> phase;       // the last phase it reported
    int progress = 0;                 // 0..1000
    std::optional<int> result;        // its last result code
    std::optional<int> inUseBy;       // the process that holds its amplifier (0: unknown)
    QString ampSerial;                // 32 hexadecimal digits, when it reported one
    QString versionBefore;            // micro version before the result, and after it
    QString versionAfter;
    QString notStarted;               // why no worker was started for it
    std::optional<int> exitStatus;    // set once it has ended
    int signal = 0;                   // the signal that ended it, if one did
    std::chrono::duration<double> seconds{0};

    bool ended() const { return exitStatus.has_value() || signal != 0; }
    // The job did what was asked: the worker's exit status says so.
    bool succeeded() const { return exitStatus == 0 && signal == 0; }
    // Takes one status line ("phase programming", "result 0", ...).
    void take(const StatusLine& line);
    // The worker has ended with this wait status (waitpid's).
    void exited(int waitStatus);
    // No worker could be started for the job: it ends with kWorkerNotStarted,
    // and its meaning is "not started: " and why.
    void notStartedBecause(const QString& why);
    // The last phase as the status lines name it; empty before the first.
    QString phaseName() const;
    // The result column: the code, or empty when the worker gave none.
    QString resultText() const;
    // The meaning column.
    QString meaning() const;
};

// How far a job has come, as plain lines show it: a line at each new phase,
// and at each new quarter of programming. One per port, made anew for each job.
class ShownProgress {
public:
    enum class Moved { No, Phase, Quarter };
    // What moved on since the last call.
    Moved take(const WorkerOutcome& job);
    // The quarter of programming reached (0 to 4), or -1 outside programming.
    int quarter() const { return quarter_; }

private:
    std::optional<Phase> phase_;
    int quarter_ = -1;
};

// The bytes of a status descriptor as whole lines. A line longer than
// kLongestLine is no status line: it is dropped whole, so a worker gone astray
// cannot make its supervisor hold unbounded text.
class StatusLineReader {
public:
    using Line = std::function<void(std::string_view line)>;

    // Takes what a read brought; `line` gets each line it completes, without
    // its end.
    void take(std::string_view bytes, const Line& line);
    // The descriptor has reached its end: a last line without its end counts.
    void finish(const Line& line);

    static constexpr size_t kLongestLine = 4096;

private:
    std::string pending_;
    bool dropping_ = false;   // the line under way is too long: skipped to its end
};

} // namespace halvo
