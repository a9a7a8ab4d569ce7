/*
 * Sends a job's events to two outputs: status lines for another program, and a progress line
 * redrawn in place on the terminal. The event methods build a StatusLine and pass it to line,
 * while progress also draws. drawing_ records that a terminal line is still open, and firstBlock_
 * when its blocks began; endProgressLine clears both.
 */
#include "core/StatusReport.h"

#include <cstdio>
#include <cstring>

namespace halvo {

namespace {
constexpr int kBlocks = 1024;
} // namespace

std::unique_ptr<OutputSink> OpenStatusSink(int fd)
{
    // A line per block, a thousand a run: written together every few
    // hundredths of a second, still whole lines, for a fraction of the wake-ups
    // of the program and of its reader.
    auto sink = std::make_unique<OutputSink>(fd, size_t(1) << 20, StatusReport::kStatusGather);
    sink->onFailure([fd](int error) {
        Say(QStringLiteral("the status descriptor %1 cannot be written (%2): no more status lines")
                .arg(fd)
                .arg(QString::fromLocal8Bit(std::strerror(error))));
    });
    return sink;
}

// A negative fd leaves status_ empty, and line then drops what it is given. Without a terminal
// sink of the caller's, standard error is used.
StatusReport::StatusReport(int fd, bool terminal, OutputSink* terminalSink)
    : terminal_(terminal), terminalSink_(terminalSink ? terminalSink : &StandardError())
{
    if (fd < 0)
        return;
    status_ = OpenStatusSink(fd);
}

void StatusReport::line(const StatusLine& status)
{
    if (status_)
        status_->write(FormatStatusLine(status) + "\n");
}

void StatusReport::draw(std::string text)
{
    terminalSink_->write(std::move(text));
}

void StatusReport::endProgressLine()
{
    if (drawing_) {
        draw("\n");
        drawing_ = false;
    }
    firstBlock_.reset();
}

// Programming starts the clock afresh for its blocks; another phase closes a progress line still
// open, so later terminal output does not run into it.
void StatusReport::phase(Phase phase)
{
    if (phase == Phase::Programming)
        firstBlock_.reset();
    else if (drawing_)
        endProgressLine();
    line(StatusLine::OfPhase(phase));
}

void StatusReport::progress(int position, int blocks)
{
    line(StatusLine::OfProgress(position));
    if (!terminal_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!firstBlock_)
        firstBlock_ = now;
    // The carriage return goes back to the start of the line, so each drawing covers the one
    // before.
    draw("\r" + ProgressLine(blocks, now - *firstBlock_));
    drawing_ = true;
    if (blocks >= kBlocks)
        endProgressLine();
}

// The first block only starts the clock, so n blocks span n - 1 intervals: 513 blocks after 64 s
// make 512 / 64 = 8 blocks/s, and the 511 left take about 64 s. With one block or no elapsed time
// there is no rate, and the short form avoids dividing by zero.
std::string StatusReport::ProgressLine(int blocks, std::chrono::duration<double> elapsed)
{
    const double seconds = elapsed.count();
    // The rate counts from the first block on, which the elapsed time starts at.
    const double rate = seconds > 0 && blocks > 1 ? (blocks - 1) / seconds : 0.0;
    char text[96];
    if (rate > 0) {
        const double left = (kBlocks - blocks) / rate;
        std::snprintf(text, sizeof text, "%5.1f%%  %4d/%d blocks  %5.1f blocks/s  %3.0f s left ",
                      100.0 * blocks / kBlocks, blocks, kBlocks, rate, left);
    } else {
        std::snprintf(text, sizeof text, "%5.1f%%  %4d/%d blocks ", 100.0 * blocks / kBlocks, blocks, kBlocks);
    }
    return text;
}

void StatusReport::version(VersionKind kind, const std::string& text)
{
    line(StatusLine::OfVersion(kind, text));
}

void StatusReport::serial(const Guid& number)
{
    line(StatusLine::OfSerial(number));
}

void StatusReport::result(int code)
{
    // A job can end in the middle of programming, so the open terminal line is finished first.
    endProgressLine();
    line(StatusLine::OfResult(code));
}

void StatusReport::inUse(int pid)
{
    line(StatusLine::OfInUse(pid));
}

} // namespace halvo
