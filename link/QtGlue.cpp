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
