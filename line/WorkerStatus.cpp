/*
 * Keeps what a supervisor knows of one worker and puts it into words. StatusLineReader cuts the
 * raw bytes into lines; each, once parsed, goes to WorkerOutcome::take, and the wait status goes
 * to exited. The texts are worked out from those fields at each call, so they can be asked for
 * while the job still runs. ShownProgress compares an outcome with the one it saw before.
 */
#include "line/WorkerStatus.h"

#include "core/ResultFiles.h"

#include <csignal>
#include <sys/wait.h>

namespace halvo {

void WorkerOutcome::take(const StatusLine& line)
{
    switch (line.kind) {
    case StatusLine::Kind::Phase:
        phase = line.phase;
        break;
    case StatusLine::Kind::Progress:
        progress = line.progress;
        break;
    case StatusLine::Kind::Result:
        result = line.code;
        break;
    case StatusLine::Kind::Serial:
        ampSerial = QString::fromStdString(line.text);
        break;
    case StatusLine::Kind::InUse:
        inUseBy = line.code;
        break;
    case StatusLine::Kind::Version:
        // The versions read before the job's result are those it began with;
        // those after it, the ones the amplifier reports on its return.
        if (line.version == VersionKind::Micro)
            (result ? versionAfter : versionBefore) = QString::fromStdString(line.text);
        break;
    }
}

void WorkerOutcome::exited(int waitStatus)
{
    // Either branch leaves ended() true: a status that is neither an exit nor a signal counts as
    // SIGKILL, as a signal of 0 would read as still running.
    if (WIFEXITED(waitStatus))
        exitStatus = WEXITSTATUS(waitStatus);
    else
        signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : SIGKILL;
}

void WorkerOutcome::notStartedBecause(const QString& why)
{
    exitStatus = kWorkerNotStarted;
    notStarted = QStringLiteral("not started: ") + why;
}

QString WorkerOutcome::phaseName() const
{
    return phase ? QString::fromLatin1(PhaseName(*phase)) : QString();
}

QString WorkerOutcome::resultText() const { return result ? QString::number(*result) : QString(); }

QString WorkerOutcome::meaning() const
{
    if (!notStarted.isEmpty())
        return notStarted;
    // A result reported before the signal came outranks it.
    if (signal != 0 && !result)
        return QStringLiteral("worker ended by signal %1").arg(signal);
    if (!result)
        return ended() ? QStringLiteral("ended without a result") : QStringLiteral("running");
    if (*result == ResultOk && exitStatus && *exitStatus != 0)
        return QStringLiteral("result file not written");
    // Another program drives the amplifier: no fault of the amplifier's.
    if (*result == ResultNoAmplifier && inUseBy)
        return *inUseBy > 0 ? QStringLiteral("in use by process %1").arg(*inUseBy)
                            : QStringLiteral("in use by another process");
    return QString::fromLatin1(ResultMeaning(*result));
}

ShownProgress::Moved ShownProgress::take(const WorkerOutcome& job)
{
    // Progress runs to 1000, so 249 gives quarter 0, 620 gives 2 and only 1000 gives 4.
    const int quarter = job.phase == Phase::Programming ? job.progress / 250 : -1;
    // The phase is compared first: entering programming also moves the quarter from -1, but counts
    // as one Phase move.
    const Moved moved = job.phase != phase_ ? Moved::Phase : quarter != quarter_ ? Moved::Quarter : Moved::No;
    phase_ = job.phase;
    quarter_ = quarter;
    return moved;
}

void StatusLineReader::take(std::string_view bytes, const Line& line)
{
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        if (!dropping_) {
            // Tested before appending, so pending_ never outgrows the limit: 4000 bytes held and
            // 200 more drop the line, while exactly 4096 pass.
            if (pending_.size() + part.size() > kLongestLine) {
                dropping_ = true;
                pending_.clear();
            } else {
                pending_.append(part);
            }
        }
        // An unfinished line, or the skipping of one, carries over to the next read.
        if (end == std::string_view::npos)
            return;
        if (!dropping_)
            line(pending_);
        pending_.clear();
        dropping_ = false;
        bytes.remove_prefix(end + 1);
    }
}

void StatusLineReader::finish(const Line& line)
{
    if (!dropping_ && !pending_.empty())
        line(pending_);
    pending_.clear();
    dropping_ = false;
}

} // namespace halvo
