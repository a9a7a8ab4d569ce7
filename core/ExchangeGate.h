#pragma once
// One exchange with the amplifier at a time: both link pumps work on one set of
// buffers and machines, so two exchanges must never interleave. What comes while
// one runs (a start message, a Load click, an arrival's version query) waits at
// the gate and runs once the exchange has ended: version queries first, since the
// jobs decide by the versions, then the jobs in the order they came. Waiting
// for the amplifier, the file dialog and message boxes are no exchange.

#include <deque>
#include <functional>
#include <string>

namespace halvo {

class ExchangeGate {
public:
    enum class Kind {
        LoadClick,        // the operator's "Load File"
        LoadAndProgram,   // the start message with parameter 0
        SerialService,    // the start message with parameter 1, its wait for the amplifier included
        VersionQuery,     // the query an amplifier's arrival starts; no job, only bookkeeping
    };

    // `log` writes one log line; `later` runs a function on a later pass of the
    // event loop, outside every handler running now.
    ExchangeGate(std::function<void(const std::string&)> log, std::function<void(std::function<void()>)> later)
        : log_(std::move(log)), later_(std::move(later))
    {
    }

    // True from the moment no job may start any more (a close request, the
    // window closing): a job that comes or waits then is not started, and says so.
    std::function<bool()> jobsStopped;
    // A held Load click was dropped: its button may be used again.
    std::function<void()> loadClickDropped;

    bool busy() const { return depth_ > 0; }
    // Runs `job` now, or holds it until the running exchange ends. A Load click
    // while one is held already is not held twice. Returns true when it ran now.
    // A version query is no job: it runs, or waits its turn, whatever else holds.
    bool runOrHold(Kind kind, std::function<void()> job);

    // An exchange runs from begin() to end(); the last end() lets held work run.
    void begin() { ++depth_; }
    void end();
    class Scope {
    public:
        explicit Scope(ExchangeGate& gate) : gate_(gate) { gate_.begin(); }
        ~Scope() { gate_.end(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ExchangeGate& gate_;
    };

    // Abort, or a close request: every held job goes, each named in the log. A
    // held version query is no job and stays.
    void dropJobs();
    // The window closes: whatever is held goes, without a word.
    void forgetAll();

    bool holds(Kind kind) const;
    size_t held() const { return held_.size(); }

    static const char* NotStartedText(Kind kind);

private:
    struct Held {
        Kind kind;
        std::function<void()> job;
    };
    void runNext();
    // A job that may not start any more: named in the log, its button given back.
    void refuse(Kind kind);

    std::function<void(const std::string&)> log_;
    std::function<void(std::function<void()>)> later_;
    std::deque<Held> held_;
    int depth_ = 0;
};

} // namespace halvo
