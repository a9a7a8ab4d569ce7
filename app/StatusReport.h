#pragma once
// The job's events for a calling program and for a person at a terminal.
//
// With a status descriptor, one line per event, each written whole with one
// write(2):
//   phase NAME           start, versions, upgrade, loading, programming,
//                        verifying, finishing, serial
//   progress N/1000      after every block, the progress bar's position
//   version NAME TEXT    micro, flash or boot, as the amplifier reported it
//   serial HEX           the amplifier's serial number, 32 hexadecimal digits
//   result CODE          a job ended with this result code
//   in-use PID           the amplifier is held by process PID (0: by one that
//                        cannot be told), and is absent to this program
// On a terminal, the programming run's progress as one line on standard error,
// redrawn in place: percent, blocks sent of 1024, rate and time left.

#include "app/JobEvents.h"

#include <chrono>
#include <optional>

namespace halvo {

class StatusReport : public JobEvents {
public:
    // `fd` < 0: no status lines. `terminal`: draw the progress line on `terminalFd`.
    StatusReport(int fd, bool terminal, int terminalFd = 2);

    void phase(const char* name) override;
    void progress(int position, int blocks) override;
    void version(const char* name, const std::string& text) override;
    void serial(const Guid& number) override;
    void result(int code) override;
    void inUse(int pid) override;

    // The progress line as drawn after `blocks` blocks, `elapsed` after the first.
    static std::string ProgressLine(int blocks, std::chrono::duration<double> elapsed);

private:
    void line(const std::string& text);
    void endProgressLine();

    int fd_;
    bool terminal_;
    int terminalFd_;
    bool drawing_ = false;
    std::optional<std::chrono::steady_clock::time_point> firstBlock_;
};

} // namespace halvo
