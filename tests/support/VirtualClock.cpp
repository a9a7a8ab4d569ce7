#include "tests/support/VirtualClock.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QEvent>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <limits>

namespace halvo::test {

namespace {
const QEvent::Type kFireEvent = QEvent::Type(QEvent::registerEventType());
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
} // namespace

class VirtualClock::VirtualTimer : public Timer {
public:
    VirtualTimer(VirtualClock& clock, std::chrono::milliseconds interval, QThread::Priority priority,
                 std::function<void()> handler)
        : clock_(clock), interval_(interval), priority_(priority), handler_(std::move(handler))
    {
        clock_.timers_.push_back(this);
    }
    ~VirtualTimer() override { clock_.timers_.remove(this); }

    void setEnabled(bool on) override
    {
        if (on == enabled_)
            return;
        enabled_ = on;
        if (on)
            due_ = clock_.nowMs_ + interval_.count();
    }
    bool isEnabled() const override { return enabled_; }
    std::chrono::milliseconds interval() const override { return interval_; }
    QThread::Priority priority() const override { return priority_; }

    // The next deadline, or never while off or while its own tick still runs.
    int64_t due() const { return enabled_ && !running_ ? due_ : kNever; }

    // As a thread timer does: the next deadline counts from this one, and a tick
    // made late by a handler that spun the event loop is not made up twice.
    void fire()
    {
        const int64_t was = due_;
        running_ = true;
        struct Done {
            VirtualTimer& t;
            int64_t was;
            ~Done()
            {
                t.running_ = false;
                if (t.due_ == was)   // not switched off and on again meanwhile
                    t.due_ = std::max(was + t.interval_.count(), t.clock_.nowMs_);
            }
        } done{*this, was};
        handler_();
    }

private:
    VirtualClock& clock_;
    std::chrono::milliseconds interval_;
    QThread::Priority priority_;
    std::function<void()> handler_;
    bool enabled_ = false;
    bool running_ = false;
    int64_t due_ = 0;
};

VirtualClock::VirtualClock()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    blockHook_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                                  [this] { aboutToBlock(); }, Qt::DirectConnection);
}

VirtualClock::~VirtualClock()
{
    QObject::disconnect(blockHook_);
}

std::unique_ptr<Timer> VirtualClock::makeTimer(std::chrono::milliseconds interval, QThread::Priority priority,
                                               std::function<void()> handler)
{
    return std::make_unique<VirtualTimer>(*this, interval, priority, std::move(handler));
}

void VirtualClock::post(int delayMs, std::function<void()> fn)
{
    work_.emplace(std::make_pair(nowMs_ + std::max(delayMs, 0), nextOrder_++), std::move(fn));
}

std::chrono::steady_clock::time_point VirtualClock::now() const
{
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(nowMs_);
}

void VirtualClock::aboutToBlock()
{
    if (firePosted_)
        return;
    int64_t next = work_.empty() ? kNever : work_.begin()->first.first;
    for (const VirtualTimer* t : timers_)
        next = std::min(next, t->due());
    if (next == kNever)
        return;   // nothing will ever happen on this clock: let the loop wait for real events
    nowMs_ = std::max(nowMs_, next);
    firePosted_ = true;
    QCoreApplication::postEvent(this, new QEvent(kFireEvent));
}

bool VirtualClock::event(QEvent* e)
{
    if (e->type() != kFireEvent)
        return QObject::event(e);
    firePosted_ = false;
    fireDue();
    return true;
}

void VirtualClock::fireDue()
{
    const int64_t now = nowMs_;
    // A handler may switch timers, make or delete them, or post work: look the
    // list up afresh for each one.
    std::vector<VirtualTimer*> due;
    for (VirtualTimer* t : timers_)
        if (t->due() <= now)
            due.push_back(t);
    for (VirtualTimer* t : due) {
        const bool stillThere = std::find(timers_.begin(), timers_.end(), t) != timers_.end();
        if (stillThere && t->due() <= now)
            t->fire();
    }
    while (!work_.empty() && work_.begin()->first.first <= now) {
        auto fn = std::move(work_.begin()->second);
        work_.erase(work_.begin());
        fn();
    }
}

void UseVirtualTimeDispatcher()
{
    setenv("QT_NO_GLIB", "1", 1);
}

bool RunUntil(VirtualClock& clock, const std::function<bool()>& done, int ms, int realMs)
{
    // Wakes the loop now and then when nothing is scheduled on either time.
    QTimer wake;
    wake.start(50);
    QElapsedTimer real;
    real.start();
    const int64_t end = clock.elapsedMs() + ms;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done())
            return true;
        if (clock.elapsedMs() > end || real.elapsed() > realMs)
            return false;
        // Waiting is when the clock jumps to its next deadline. The wait first
        // delivers what was posted meanwhile: that is looked at before the
        // work of the next deadline runs.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (done())
            return true;
    }
}

} // namespace halvo::test
