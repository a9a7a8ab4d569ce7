#pragma once
// A timer whose thread sleeps to absolute deadlines on the monotonic clock and
// hands each tick to the main thread, waiting until the handler has run. Ticks
// never pile up, and a 1 ms interval really gives close to 1000 ticks a second
// (a Qt::PreciseTimer gives noticeably fewer). Disabled, the thread sleeps.

#include "link/Clock.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace halvo {

class TickTimer : public QObject, public Timer {
public:
    TickTimer(std::chrono::milliseconds interval, QThread::Priority priority, std::function<void()> handler,
              QObject* parent = nullptr);
    ~TickTimer() override;

    void setEnabled(bool on) override;
    bool isEnabled() const override;

    std::chrono::milliseconds interval() const override { return interval_; }
    QThread::Priority priority() const override { return priority_; }
    // Ticks handed to the handler so far.
    uint64_t ticks() const { return ticks_.load(); }

protected:
    bool event(QEvent* e) override;

private:
    void run();

    const std::chrono::milliseconds interval_;
    const QThread::Priority priority_;
    std::function<void()> handler_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool enabled_ = false;
    bool stopping_ = false;
    bool tickPending_ = false;
    std::atomic<uint64_t> ticks_{0};
    QThread* thread_ = nullptr;
};

} // namespace halvo
