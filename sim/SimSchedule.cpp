/*
 * Works out what the bus shows by replaying each amplifier's life from time zero, keeping nothing
 * between calls. ViewBus builds one Life per amplifier and walks the journal: knob changes due by
 * an event's time are carried out before the event is applied, and after the last event the replay
 * runs on to the time asked. The journal's lines are also written and read back here, through one
 * shared table of words.
 */
#include "sim/SimSchedule.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

namespace halvo::sim {

namespace {

// text() searches this by kind and Parse() by word. A kind left out would be written without its
// word, and the line refused when read back.
constexpr std::pair<BusEvent::Kind, std::string_view> kKindWords[] = {
    {BusEvent::Kind::Restart, "restart"}, {BusEvent::Kind::Left, "left"},   {BusEvent::Kind::Plugged, "plugged"},
    {BusEvent::Kind::Taken, "taken"},     {BusEvent::Kind::Ended, "ended"},
};

// Runs of spaces give no empty words. The words point into `line`, so its text must outlive them.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos)
            end = line.size();
        if (end > at)
            words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The whole text must be the number: "12x" stops early and is refused, as is a value too large for
// T.
template <typename T>
std::optional<T> Number(std::string_view s)
{
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// One amplifier's life, replayed from the bus's start.
class Life {
public:
    explicit Life(const SimOptions& options) : o_(options), replugsLeft_(options.replugs) {}

    // What the knobs change by themselves up to and including `t`.
    void runUntil(int64_t t)
    {
        // A change is stamped with its due time, not with `t`: after a restart at 1500 with a
        // delay of 1000, runUntil(9000) brings the amplifier back at 2500. The due time is asked
        // anew each round, so one call can catch up on several changes.
        for (auto due = nextChange(); due && *due <= t; due = nextChange())
            change(*due);
    }

    void apply(const BusEvent& e)
    {
        // An event that does not fit the phase is ignored. A second Restart, for one, leaves
        // sinceMs_ alone and so does not put off the return.
        switch (e.kind) {
        case BusEvent::Kind::Restart:
            if (phase_ == Phase::Present)
                leave(Phase::Restarting, e.atMs);
            break;
        case BusEvent::Kind::Left:
            if (phase_ == Phase::Present)
                leave(Phase::Pulled, e.atMs);
            break;
        case BusEvent::Kind::Plugged:
            // Plugged in by hand while it restarts, it is simply back.
            if (phase_ != Phase::Present)
                arrive(e.atMs, phase_ != Phase::Restarting);
            break;
        case BusEvent::Kind::Taken:
            // A program that has already ended is not let in: with its end behind it, it would
            // stay a holder and keep the operator waiting.
            if (phase_ == Phase::Present && !ended_.count(e.holder) &&
                std::find(takers_.begin(), takers_.end(), e.holder) == takers_.end()) {
                takers_.push_back(e.holder);
                holders_.push_back(e.holder);
            }
            break;
        case BusEvent::Kind::Ended:
            ended_.insert(e.holder);
            if (std::erase(holders_, e.holder) > 0)
                lastEndMs_ = std::max(lastEndMs_, e.atMs);
            break;
        }
    }

    std::optional<int64_t> nextChange() const
    {
        switch (phase_) {
        case Phase::Waiting:
            if (o_.absent)
                return std::nullopt;
            return o_.arriveMs;
        case Phase::Restarting:
            return sinceMs_ + o_.restartDelayMs;
        case Phase::Present:
            // The operator waits for the job: it was taken, and whoever took it
            // is done with it. Away restarting, it was not there to be pulled.
            if (o_.unplugAfterMs == SimOptions::kNever || takers_.empty() || !holders_.empty())
                return std::nullopt;
            // A job that ends during a restart counts from the return: ended at 5200, back at
            // 6000, unplugAfterMs 300 gives 6300, not 5500. A holder has ended by now, so
            // lastEndMs_ is a real time and not its starting minimum.
            return std::max(lastEndMs_, sinceMs_) + o_.unplugAfterMs;
        case Phase::Pulled:
            if (o_.replugAfterMs == SimOptions::kNever || replugsLeft_ <= 0)
                return std::nullopt;
            return sinceMs_ + o_.replugAfterMs;
        }
        return std::nullopt;
    }

    Presence presence() const { return {phase_ == Phase::Present, attachment_, plugIn_, holders_}; }

private:
    enum class Phase { Waiting, Present, Restarting, Pulled };

    void change(int64_t at)
    {
        switch (phase_) {
        case Phase::Waiting:
            arrive(at, true);
            break;
        case Phase::Restarting:
            arrive(at, false);
            break;
        case Phase::Present:
            leave(Phase::Pulled, at);
            break;
        case Phase::Pulled:
            // Only a replug by the knobs uses up one of `replugs`; plugging in by hand goes
            // straight to arrive().
            --replugsLeft_;
            arrive(at, true);
            break;
        }
    }

    void arrive(int64_t at, bool newPlugIn)
    {
        phase_ = Phase::Present;
        sinceMs_ = at;
        ++attachment_;
        // A return from a restart is a new attachment within the same plug-in, so takers and
        // holders stay.
        if (!newPlugIn)
            return;
        // A new plug-in waits for a job of its own; a program still running from
        // the last one does not hold this one.
        ++plugIn_;
        takers_.clear();
        holders_.clear();
        lastEndMs_ = std::numeric_limits<int64_t>::min();
    }

    void leave(Phase phase, int64_t at)
    {
        phase_ = phase;
        sinceMs_ = at;
    }

    const SimOptions& o_;
    Phase phase_ = Phase::Waiting;
    int64_t sinceMs_ = 0;
    int attachment_ = 0;
    int plugIn_ = 0;
    int replugsLeft_;
    std::vector<std::string> takers_;    // took it during this plug-in
    std::vector<std::string> holders_;   // of those, the ones still running
    int64_t lastEndMs_ = std::numeric_limits<int64_t>::min();
    std::set<std::string> ended_;
};

} // namespace

// The holder must contain no space, or Parse() would look for the kind in the wrong word.
std::string BusEvent::text() const
{
    std::string line = std::to_string(atMs) + " " + holder + " ";
    for (const auto& [k, word] : kKindWords)
        if (k == kind)
            line += word;
    if (kind != Kind::Ended)
        line += " " + std::to_string(amp);
    return line;
}

std::optional<BusEvent> BusEvent::Parse(std::string_view line)
{
    const std::vector<std::string_view> words = Words(line);
    if (words.size() < 3)
        return std::nullopt;
    BusEvent e;
    const auto at = Number<int64_t>(words[0]);
    const auto* kind = std::find_if(std::begin(kKindWords), std::end(kKindWords),
                                    [&](const auto& kw) { return kw.second == words[2]; });
    if (!at || kind == std::end(kKindWords))
        return std::nullopt;
    e.atMs = *at;
    e.holder = std::string(words[1]);
    e.kind = kind->first;
    if (e.kind == Kind::Ended)
        return words.size() == 3 ? std::optional(e) : std::nullopt;
    const auto amp = words.size() == 4 ? Number<int>(words[3]) : std::nullopt;
    if (!amp || *amp < 1)
        return std::nullopt;
    e.amp = *amp;
    return e;
}

BusView ViewBus(const std::vector<SimOptions>& set, const std::vector<BusEvent>& journal, int64_t nowMs)
{
    BusView view;
    for (size_t i = 0; i < set.size(); ++i) {
        const int k = int(i) + 1;
        Life life(set[i]);
        for (const BusEvent& e : journal) {
            // An end carries no amplifier number and goes to every Life, which works out for
            // itself whether it was held.
            if (e.kind != BusEvent::Kind::Ended && e.amp != k)
                continue;
            // What the knobs brought about before it happened (at the same
            // millisecond too) comes first.
            life.runUntil(e.atMs);
            life.apply(e);
        }
        life.runUntil(nowMs);
        view.amps.push_back(life.presence());
        // The earliest change of the whole set wins: 4000 and 2500 give 2500. It stays empty when
        // no amplifier has one due.
        if (const auto next = life.nextChange(); next && (!view.nextChangeMs || *next < *view.nextChangeMs))
            view.nextChangeMs = next;
    }
    return view;
}

} // namespace halvo::sim
