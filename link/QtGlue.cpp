#include "link/QtGlue.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QScopeGuard>

namespace halvo {

void QtEventPump::processPending()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

QtTimer::QtTimer(std::chrono::milliseconds interval, QThread::Priority priority, std::function<void()> handler,
                 QObject* parent)
    : QObject(parent), priority_(priority)
{
    timer_.setInterval(interval);
    // Precise, not Qt's default coarse timer: coarse timers are moved onto
    // boundaries of the machine's clock that every program shares, so the
    // workers of a gang would tick and end their pauses in step, all at once,
    // instead of each at its own time (a gang of 32 took about half a second
    // longer). A precise one ticks at its interval from its own start.
    timer_.setTimerType(Qt::PreciseTimer);
    // A handler that spins the event loop must not be entered again by its own
    // next tick, as a thread timer's tick is never.
    QObject::connect(&timer_, &QTimer::timeout, this, [this, handler = std::move(handler)] {
        if (running_)
            return;
        running_ = true;
        const auto done = qScopeGuard([this] { running_ = false; });
        handler();
    });
}

void QtTimer::setEnabled(bool on)
{
    if (on == timer_.isActive())
        return;
    if (on)
        timer_.start();
    else
        timer_.stop();
}

} // namespace halvo
