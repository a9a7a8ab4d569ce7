#pragma once
// The job's events for a calling program and for a person at a terminal.
//
// With a status descriptor, one line per event (core/StatusLine.h), each
// written whole with one write(2). On a terminal, the programming run's progress as one line on standard error,
// redrawn in place: percent, blocks sent of 1024, rate and time left.
//
// Both go through sinks (Output.h): a reader that stops reading never holds the
// job, and a status descriptor whose reader went is given up after its first
// failed write, said once on standard error.

#include "core/JobEvents.h"
#include "core/Output.h"

#include <chrono>
#include <memory>
#include <optional>

namespace halvo {

// The status descriptor `fd` as a sink: lines gathered for a moment and written
// together; its first failed write is said once and ends its lines.
std::unique_ptr<OutputSink> OpenStatusSink(int fd);

class StatusReport : public JobEvents {
public:
    // `fd` < 0: no status lines. `terminal`: draw the progress line on standard
    // error, or on `terminal` when given.
    StatusReport(int fd, bool terminal, OutputSink* terminalSink = nullptr);

    void phase(Phase phase) override;
    void progress(int position, int blocks) override;
    void version(VersionKind kind, const std::string& text) override;
    void serial(const Guid& number) override;
    void result(int code) override;
    void inUse(int pid) override;

    // How long status lines gather before they are written together.
    static constexpr std::chrono::milliseconds kStatusGather{50};

    // The progress line as drawn after `blocks` blocks, `elapsed` after the first.
    static std::string ProgressLine(int blocks, std::chrono::duration<double> elapsed);

private:
    void line(const StatusLine& status);
    void endProgressLine();
    void draw(std::string text);

    std::unique_ptr<OutputSink> status_;
    bool terminal_;
    OutputSink* terminalSink_;
    bool drawing_ = false;
    std::optional<std::chrono::steady_clock::time_point> firstBlock_;
};

} // namespace halvo
