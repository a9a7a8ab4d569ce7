#pragma once
// A fast timer that ticks on the main thread to absolute deadlines on the
// monotonic clock: a timerfd that the main thread's event loop watches. Each
// expiry wakes the loop once and runs the handler once, so ticks never pile
// up (a tick the loop was too busy to take is not made up later), a handler
// still running is never entered again, and a 1 ms interval really gives close
// to 1000 ticks a second (a Qt::PreciseTimer counts from each tick's end and
// gives noticeably fewer). No thread of its own: a tick costs one wake-up of
// the main thread and nothing else. Disabled, the timerfd is disarmed.

#include "link/Clock.h"

#include <QObject>
#include <QThread>

#include <chrono>
#include <cstdint>
#include <functional>

class QSocketNotifier;

namespace halvo {

class TickTimer : public QObject, public Timer {
public:
    TickTimer(std::chrono::milliseconds interval, QThread::Priority priority, std::function<void()> handler,
              QObject* parent = nullptr);
    ~TickTimer() override;

    void setEnabled(bool on) override;
    bool isEnabled() const override { return enabled_; }

    std::chrono::milliseconds interval() const override { return interval_; }
    // What the timer's ticks are to the program; they all run on the main thread.
    QThread::Priority priority() const override { return priority_; }
    // Ticks handed to the handler so far.
    uint64_t ticks() const { return ticks_; }

private:
    void expired();

    const std::chrono::milliseconds interval_;
    const QThread::Priority priority_;
    std::function<void()> handler_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    bool enabled_ = false;
    bool running_ = false;
    uint64_t ticks_ = 0;
};

} // namespace halvo
