/*
 * Turns job events into text lines on one descriptor and, for a terminal, a progress line redrawn
 * on another. The first progress() after firstBlock_ was cleared starts the clock for the rate;
 * drawing_ remembers that the cursor stands on an unfinished line, which must be ended before
 * other output.
 */
#include "app/StatusReport.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace halvo {

namespace {

constexpr int kBlocks = 1024;

// Writes all of `text`, as one write where the descriptor allows it, so that
// lines from several workers on one pipe never interleave.
void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal arrived before anything was written: try the same bytes again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;   // the reader went: the job goes on without it
        done += size_t(n);
    }
}

} // namespace

StatusReport::StatusReport(int fd, bool terminal, int terminalFd) : fd_(fd), terminal_(terminal), terminalFd_(terminalFd) {}

void StatusReport::line(const std::string& text)
{
    if (fd_ >= 0)
        WriteAll(fd_, text + "\n");
}

void StatusReport::endProgressLine()
{
    if (drawing_) {
        WriteAll(terminalFd_, "\n");
        drawing_ = false;
    }
    firstBlock_.reset();
}

void StatusReport::phase(const char* name)
{
    // A new programming run times its own first block. Another phase name closes a line still
    // being drawn and forgets the clock with it.
    if (std::string(name) == "programming")
        firstBlock_.reset();
    else if (drawing_)
        endProgressLine();
    line(std::string("phase ") + name);
}

void StatusReport::progress(int position, int blocks)
{
    line("progress " + std::to_string(position) + "/1000");
    if (!terminal_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!firstBlock_)
        firstBlock_ = now;
    WriteAll(terminalFd_, "\r" + ProgressLine(blocks, now - *firstBlock_));
    drawing_ = true;
    if (blocks >= kBlocks)
        endProgressLine();
}

std::string StatusReport::ProgressLine(int blocks, std::chrono::duration<double> elapsed)
{
    const double seconds = elapsed.count();
    // The rate counts from the first block on, which the elapsed time starts at.
    const double rate = seconds > 0 && blocks > 1 ? (blocks - 1) / seconds : 0.0;
    char text[96];
    if (rate > 0) {
        // Block 257 after 8 s: 256 blocks in 8 s is a rate of 32, and the 767 left take about 24
        // s.
        const double left = (kBlocks - blocks) / rate;
        std::snprintf(text, sizeof text, "%5.1f%%  %4d/%d blocks  %5.1f blocks/s  %3.0f s left ",
                      100.0 * blocks / kBlocks, blocks, kBlocks, rate, left);
    } else {
        std::snprintf(text, sizeof text, "%5.1f%%  %4d/%d blocks ", 100.0 * blocks / kBlocks, blocks, kBlocks);
    }
    return text;
}

void StatusReport::version(const char* name, const std::string& text)
{
    line(std::string("version ") + name + " " + text);
}

void StatusReport::serial(const Guid& number)
{
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    // High half first: 0x3F gives "3F".
    for (uint8_t b : number) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    line("serial " + hex);
}

void StatusReport::result(int code)
{
    // A job that fails part way leaves the progress line open; ending it here lets later output
    // start on a fresh line.
    endProgressLine();
    line("result " + std::to_string(code));
}

void StatusReport::inUse(int pid)
{
    line("in-use " + std::to_string(pid));
}

} // namespace halvo
