/*
 * Picks a timer kind by interval and leaves delayed one-shot work to Qt.
 */
#include "link/Clock.h"

#include "link/QtGlue.h"
#include "link/TickTimer.h"

#include <QTimer>

namespace halvo {

std::unique_ptr<Timer> RealClock::makeTimer(std::chrono::milliseconds interval, QThread::Priority priority,
                                            std::function<void()> handler)
{
    if (interval < kThreadedBelow)
        return std::make_unique<TickTimer>(interval, priority, std::move(handler));
    return std::make_unique<QtTimer>(interval, priority, std::move(handler));
}

void RealClock::post(int delayMs, std::function<void()> fn)
{
    // Qt runs fn in the thread of context_, and not at all if that object is destroyed first.
    QTimer::singleShot(delayMs, context_, std::move(fn));
}

} // namespace halvo
