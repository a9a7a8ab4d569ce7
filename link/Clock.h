#pragma once
// Where the program's time comes from. The four timers of the window and the
// work the simulated amplifier schedules (its restart, its slow answers) all ask
// one Clock, so that the same program runs on the machine's time or, in tests,
// on virtual time that jumps from one deadline to the next while counting
// exactly the same ticks.

#include "link/HidDevice.h"
#include "link/Waits.h"

#include <QThread>

#include <chrono>
#include <functional>
#include <memory>

namespace halvo {

// A repeating timer whose handler runs on the main thread.
class Timer : public TimerSwitch {
public:
    virtual std::chrono::milliseconds interval() const = 0;
    virtual QThread::Priority priority() const = 0;
};

class Clock : public Scheduler {
public:
    // Disabled until switched on; each tick runs `handler` on the main thread,
    // and a tick still running is never started again.
    virtual std::unique_ptr<Timer> makeTimer(std::chrono::milliseconds interval, QThread::Priority priority,
                                             std::function<void()> handler) = 0;
    virtual std::chrono::steady_clock::time_point now() const = 0;
};

// The machine's own time: a thread to absolute deadlines for the 1 ms pump
// timers (TickTimer), a QTimer for the slow ones.
class RealClock : public Clock {
public:
    explicit RealClock(QObject* context) : context_(context) {}
    std::unique_ptr<Timer> makeTimer(std::chrono::milliseconds interval, QThread::Priority priority,
                                     std::function<void()> handler) override;
    void post(int delayMs, std::function<void()> fn) override;
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

    // Below this interval a timer gets a thread of its own.
    static constexpr std::chrono::milliseconds kThreadedBelow{50};

private:
    QObject* context_;
};

} // namespace halvo
