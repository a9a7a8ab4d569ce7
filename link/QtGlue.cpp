#include "link/QtGlue.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace halvo {

void QtEventPump::processPending()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void QtScheduler::post(int delayMs, std::function<void()> fn)
{
    QTimer::singleShot(delayMs, context_, std::move(fn));
}

QtTimer::QtTimer(int intervalMs, std::function<void()> handler, QObject* parent) : QObject(parent)
{
    timer_.setInterval(intervalMs);
    QObject::connect(&timer_, &QTimer::timeout, this, std::move(handler));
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
