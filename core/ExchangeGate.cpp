/*
 * Runs work at once when no exchange is open and nothing is queued, and otherwise queues it until
 * the last open exchange ends. Running a job does not mark the gate busy: that takes begin() and
 * end() around the exchange. Queued work leaves through runNext(), one entry per pass of the event
 * loop.
 */
#include "core/ExchangeGate.h"

#include <algorithm>

namespace halvo {

const char* ExchangeGate::NotStartedText(Kind kind)
{
    switch (kind) {
    case Kind::LoadClick:
        return "Not started: the Load File click";
    case Kind::LoadAndProgram:
        return "Not started: the load-and-program job";
    case Kind::SerialService:
        return "Not started: the serial-number service";
    case Kind::VersionQuery:
        return "Not started: the version query";
    }
    return "";
}

bool ExchangeGate::runOrHold(Kind kind, std::function<void()> job)
{
    if (kind != Kind::VersionQuery && jobsStopped && jobsStopped()) {
        refuse(kind);
        return false;
    }
    // An idle gate with entries still queued holds the newcomer too, or it would overtake them.
    if (!busy() && held_.empty()) {
        job();
        return true;
    }
    if (kind == Kind::LoadClick && holds(Kind::LoadClick))
        return false;
    held_.push_back({kind, std::move(job)});
    return false;
}

void ExchangeGate::end()
{
    // Exchanges nest: with depth_ at 2 the inner end() leaves 1, and only the outer one, reaching
    // 0, posts runNext().
    if (depth_ > 0 && --depth_ == 0 && !held_.empty())
        later_([this] { runNext(); });
}

void ExchangeGate::runNext()
{
    if (busy() || held_.empty())
        return;
    // An arrival's version query goes first: the jobs behind it decide by the
    // versions it reads (the boot-loader upgrade does).
    auto at = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return h.kind == Kind::VersionQuery; });
    if (at == held_.end())
        at = held_.begin();
    // Moved out and erased before it runs, since the job may call runOrHold() and change held_,
    // which would invalidate the iterator.
    Held next = std::move(*at);
    held_.erase(at);
    // Asked again here, because jobs may have been stopped while this one was waiting.
    if (next.kind != Kind::VersionQuery && jobsStopped && jobsStopped())
        refuse(next.kind);
    else
        next.job();
    // The job may have held nothing and started no exchange: go on with the rest.
    if (!busy() && !held_.empty())
        later_([this] { runNext(); });
}

void ExchangeGate::refuse(Kind kind)
{
    log_(NotStartedText(kind));
    if (kind == Kind::LoadClick && loadClickDropped)
        loadClickDropped();
}

void ExchangeGate::dropJobs()
{
    std::deque<Held> kept;
    for (Held& h : held_) {
        if (h.kind == Kind::VersionQuery)
            kept.push_back(std::move(h));
        else
            refuse(h.kind);
    }
    held_ = std::move(kept);
}

void ExchangeGate::forgetAll()
{
    held_.clear();
}

bool ExchangeGate::holds(Kind kind) const
{
    return std::any_of(held_.begin(), held_.end(), [kind](const Held& h) { return h.kind == kind; });
}

} // namespace halvo
