#include "link/TickTimer.h"

#include <QCoreApplication>
#include <QEvent>

namespace halvo {

namespace {
const QEvent::Type kTickEvent = QEvent::Type(QEvent::registerEventType());
}

TickTimer::TickTimer(std::chrono::milliseconds interval, QThread::Priority priority,
                     std::function<void()> handler, QObject* parent)
    : QObject(parent), interval_(interval), priority_(priority), handler_(std::move(handler))
{
    thread_ = QThread::create([this] { run(); });
    thread_->start(priority_);
}

TickTimer::~TickTimer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_->wait();
    delete thread_;
}

void TickTimer::setEnabled(bool on)
{
    {
        std::lock_guard lock(mutex_);
        enabled_ = on;
    }
    cv_.notify_all();
}

bool TickTimer::isEnabled() const
{
    std::lock_guard lock(mutex_);
    return enabled_;
}

void TickTimer::run()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        cv_.wait(lock, [this] { return enabled_ || stopping_; });
        auto next = Clock::now() + interval_;
        while (enabled_ && !stopping_) {
            if (cv_.wait_until(lock, next, [this] { return !enabled_ || stopping_; }))
                break;
            tickPending_ = true;
            QCoreApplication::postEvent(this, new QEvent(kTickEvent), Qt::HighEventPriority);
            // Wait for the main thread to run the tick; stopping also releases us, so
            // a main thread that waits for this thread to end never deadlocks.
            cv_.wait(lock, [this] { return !tickPending_ || stopping_; });
            // The next deadline counts from this tick's own, so the handler's run time
            // is taken off the next wait; a late tick is not made up twice.
            next += interval_;
            const auto now = Clock::now();
            if (next < now)
                next = now;
        }
    }
}

bool TickTimer::event(QEvent* e)
{
    if (e->type() != kTickEvent)
        return QObject::event(e);
    struct Release {
        TickTimer* t;
        ~Release()
        {
            {
                std::lock_guard lock(t->mutex_);
                t->tickPending_ = false;
            }
            t->cv_.notify_all();
        }
    } release{this};
    if (isEnabled()) {
        ++ticks_;
        handler_();
    }
    return true;
}

} // namespace halvo
