/*
 * Decides what each port event means from the current state, and hands back an action only where
 * the caller must act. Every step first drops echoes whose time has run out. While a job runs,
 * seen_ records how much of the restart was heard, and the job's end turns the rest into owed
 * events, which later removals and arrivals then use up.
 */
#include "line/StationPort.h"

namespace halvo {

const char* PortStateName(PortState state)
{
    switch (state) {
    case PortState::Empty: return "empty";
    case PortState::Working: return "working";
    case PortState::Done: return "done";
    case PortState::Failed: return "failed";
    }
    return "empty";
}

std::optional<int64_t> PortMachine::nextTickMs() const
{
    if (owedRemoval_ || owedArrival_)
        return owedUntilMs_;
    return std::nullopt;
}

void PortMachine::expire(int64_t atMs)
{
    // The deadline itself is already too late: with owedUntilMs_ at 15000, an event at 15000 finds
    // nothing owed.
    if (!(owedRemoval_ || owedArrival_) || atMs < owedUntilMs_)
        return;
    owedRemoval_ = owedArrival_ = false;
    // The restart's return never came: the port holds no amplifier.
    if (!present_ && state_ != PortState::Working)
        state_ = PortState::Empty;
}

PortAction PortMachine::step(const PortEvent& e)
{
    // Must come before the switch, so that an arrival after the deadline meets an empty port and
    // starts a job instead of passing for the echo.
    expire(e.atMs);
    switch (e.kind) {
    case PortEvent::Kind::Arrival:
        switch (state_) {
        case PortState::Empty:
            present_ = true;
            if (e.endedBefore) {
                state_ = *e.endedBefore ? PortState::Done : PortState::Failed;
                return PortAction::None;
            }
            // The state stays Empty although present_ is now true.
            if (e.stopping)
                return PortAction::LeftAlone;
            state_ = PortState::Working;
            seen_ = Restart::None;
            return PortAction::StartJob;
        case PortState::Working:
            if (seen_ == Restart::Removed)
                seen_ = Restart::Back;
            present_ = true;
            return PortAction::None;
        case PortState::Done:
        case PortState::Failed:
            if (owedArrival_) {
                // The return from the restart the worker saw.
                owedArrival_ = owedRemoval_ = false;
                present_ = true;
                return PortAction::None;
            }
            if (present_)
                return PortAction::None;
            // Gone and not owed back: this is a new plug-in.
            state_ = PortState::Empty;
            return step(e);
        }
        return PortAction::None;
    case PortEvent::Kind::Removal:
        switch (state_) {
        case PortState::Empty:
            present_ = false;
            return PortAction::None;
        case PortState::Working:
            // Moves forward only: a removal after Back leaves seen_ alone but clears present_, so
            // the job's end empties the port.
            if (seen_ == Restart::None)
                seen_ = Restart::Removed;
            present_ = false;
            return PortAction::None;
        case PortState::Done:
        case PortState::Failed:
            present_ = false;
            if (owedRemoval_) {
                // The restart leaving: its return is still owed.
                owedRemoval_ = false;
                return PortAction::None;
            }
            owedArrival_ = false;
            state_ = PortState::Empty;
            return PortAction::None;
        }
        return PortAction::None;
    case PortEvent::Kind::JobEnded:
        if (state_ != PortState::Working)
            return PortAction::None;
        state_ = e.succeeded ? PortState::Done : PortState::Failed;
        // Heard nothing: both events are owed. Heard the removal: only the return. Heard both:
        // neither. A job ending at 10000 with both owed takes a removal at 10400 and an arrival at
        // 10900 as its own, and stays done or failed.
        owedRemoval_ = e.returned && seen_ == Restart::None;
        owedArrival_ = e.returned && seen_ != Restart::Back;
        owedUntilMs_ = e.atMs + kRestartEchoMs;
        seen_ = Restart::None;
        // Pulled out in the middle of its job, or never back from its restart:
        // the port is empty already.
        if (!present_ && !owedArrival_)
            state_ = PortState::Empty;
        return PortAction::None;
    // expire() above has already done the work.
    case PortEvent::Kind::Tick:
        return PortAction::None;
    }
    return PortAction::None;
}

} // namespace halvo
