#include "link/Waits.h"

#include "protocol/Errors.h"

namespace halvo {

void Waits::pass()
{
    events_.processPending();
    if (cancelled && cancelled())
        throw ERunCancelled();
}

// Each pass: events first, then the time-out, then the completion test. So the
// flag is looked at only after one pass, and a completion in the same pass as the
// last countdown tick still times out.
template <typename Done> void Waits::countdown(const char* timeoutText, Done done)
{
    Nest nest(*this);
    endProg_.setEnabled(true);
    WaitTicks = kTimeoutTicks;
    for (;;) {
        pass();
        if (WaitTicks == 0)
            throw EUsbError(timeoutText);
        if (done())
            break;
    }
    WaitTicks = 0;
}

void Waits::AwaitSent()
{
    countdown(kSendTimeoutText, [this] { return !link_.SendPending; });
}

void Waits::AwaitReply()
{
    countdown(kReceiveTimeoutText, [this] { return link_.ReplyReady; });
    link_.ReplyReady = false;
}

void Waits::Pause(int32_t n, const std::function<bool()>& endEarly)
{
    Nest nest(*this);
    WaitTicks = n;
    endProg_.setEnabled(true);
    do {
        pass();
    } while (WaitTicks != 0 && !(endEarly && endEarly()));
    WaitTicks = 0;
}

void Waits::SpinUntil(const std::function<bool()>& done)
{
    do {
        pass();
    } while (!done());
}

} // namespace halvo
