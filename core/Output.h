#pragma once
// What the program writes for others to read: standard output, standard error
// and a calling program's status descriptor. A reader may stop reading or go
// away at any moment; neither may hold or end a run. Each descriptor gets a
// sink: writes are queued whole and written by a thread of the sink's own, so a
// full pipe or a stopped terminal never holds the thread that drives the link,
// and a reader that went (EPIPE, EBADF, any write error) makes the sink drop
// everything after it. SIGPIPE is ignored for the whole process.

#include "text/ShownText.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace halvo {

class OutputSink {
public:
    // `fd` is borrowed, never closed. `maxQueued`: bytes kept for a reader that
    // is slow; beyond them lines are dropped, and the count of dropped lines is
    // written once the reader catches up. `gather`: how long the sink lets
    // lines come before it writes them together (0: each as it comes).
    explicit OutputSink(int fd, size_t maxQueued = size_t(1) << 20,
                        std::chrono::milliseconds gather = std::chrono::milliseconds(0));
    // Flushes within kFlushBound, then leaves whatever is still queued.
    ~OutputSink();
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // Queues `text` to be written whole. Never blocks on the reader.
    void write(std::string text);
    // True once a write failed: nothing more is written.
    bool failed() const;
    // Waits until everything queued is written, the sink failed, or `bound` passed;
    // true when nothing is left queued.
    bool flush(std::chrono::milliseconds bound);
    // Called once, on the sink's thread, with the errno of the first failed write.
    void onFailure(std::function<void(int error)> failed);

    static constexpr std::chrono::milliseconds kFlushBound{2000};

    // What the sink and its thread share; the thread may outlive the sink.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The process's standard output and standard error, each a sink made on first use.
OutputSink& StandardOutput();
OutputSink& StandardError();

// One line on standard output, control characters escaped.
void PrintLine(const QString& text);
// "halvo-loader: TEXT" on standard error, control characters escaped.
void Say(const QString& text);

// Standard error is the journal's stream (a service's): from now on each line
// Say writes carries the error priority as the journal reads it off a stream
// ("<3>"), in place of the program's name, which the journal keeps itself.
void SayToTheJournal();

// Ignores SIGPIPE, so that a reader that went turns writes into errors instead
// of ending the process, and has the standard sinks flushed when it exits. Call
// first thing in main.
void PrepareOutput();
// Gives the standard sinks up to their bound each to write what is queued.
void FlushStandardOutput();

} // namespace halvo
