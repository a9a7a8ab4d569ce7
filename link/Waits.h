#pragma once
// Straight-line exchanges wait here. A wait runs passes of the event loop, so
// pump ticks, the countdown, clicks and hot-plug all run inside it; the shared
// countdown WaitTicks, stepped once a second by tmrEndProg, bounds it.

#include "link/LinkState.h"

#include <cstdint>
#include <functional>
#include <stdexcept>

namespace halvo {

// One pass of the event loop: run what is pending; when nothing is, block until
// something arrives. Blocking keeps an idle wait off the processor, and a timer
// tick that arrives is still served in that same pass.
class EventPump {
public:
    virtual ~EventPump() = default;
    virtual void processPending() = 0;
};

// Switches a timer on and off.
class TimerSwitch {
public:
    virtual ~TimerSwitch() = default;
    virtual void setEnabled(bool on) = 0;
    virtual bool isEnabled() const = 0;
};

// The window closed while an operation waited: the operation ends quietly,
// without touching the device that the close handed back.
struct ERunCancelled : std::runtime_error {
    ERunCancelled() : std::runtime_error("the window was closed") {}
};

inline constexpr const char* kSendTimeoutText = "Time out in send USB Message";
inline constexpr const char* kReceiveTimeoutText = "Time out in receive USB Message";

class Waits {
public:
    static constexpr int32_t kTimeoutTicks = 4;

    Waits(LinkState& link, TimerSwitch& endProg, EventPump& events)
        : link_(link), endProg_(endProg), events_(events)
    {
    }

    int32_t WaitTicks = 0;

    // True once the window is closing; every wait then raises ERunCancelled.
    std::function<bool()> cancelled;

    // The handler of tmrEndProg.
    void tmrEndProgTimer()
    {
        if (WaitTicks > 0)
            --WaitTicks;
    }

    // Until SendPending clears; EUsbError after four countdown ticks.
    void AwaitSent();
    // Until ReplyReady is set, which it clears; EUsbError after four ticks.
    void AwaitReply();
    // Until n countdown ticks have passed, or `endEarly` (when given) holds.
    void Pause(int32_t n, const std::function<bool()>& endEarly = {});
    // Makes sure tmrEndProg ticks, for a time-out kept outside the waits.
    void StartCountdownTimer() { endProg_.setEnabled(true); }
    // Until `done` holds, without a limit (waits for the amplifier, not for an
    // exchange). Ends early only through cancellation.
    void SpinUntil(const std::function<bool()>& done);

private:
    // A wait started inside another keeps the outer countdown: the outer wait
    // resumes with the ticks it had left.
    class Nest {
    public:
        explicit Nest(Waits& w) : w_(w), saved_(w.WaitTicks), outer_(w.depth_ > 0) { ++w_.depth_; }
        ~Nest()
        {
            --w_.depth_;
            if (outer_)
                w_.WaitTicks = saved_;
        }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;

    private:
        Waits& w_;
        int32_t saved_;
        bool outer_;
    };

    void pass();
    template <typename Done> void countdown(const char* timeoutText, Done done);

    LinkState& link_;
    TimerSwitch& endProg_;
    EventPump& events_;
    int depth_ = 0;
};

} // namespace halvo
