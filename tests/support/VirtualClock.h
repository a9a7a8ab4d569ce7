#pragma once
// Virtual time for whole-program tests. Whenever the event loop has nothing
// left to do and would block, the clock jumps to the next deadline of an
// enabled timer or a posted piece of work and runs it. The program sees the same
// ticks in the same order as on the machine's time (a 1 ms timer ticks exactly
// 1000 times a virtual second), only as fast as the machine allows.
//
// Needs Qt's own event dispatcher (QT_NO_GLIB=1 before the application object
// exists): only that one tells "about to block" apart from "events pending".

#include "link/Clock.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <list>
#include <map>

namespace halvo::test {

class VirtualClock : public QObject, public Clock {
public:
    VirtualClock();
    ~VirtualClock() override;

    std::unique_ptr<Timer> makeTimer(std::chrono::milliseconds interval, QThread::Priority priority,
                                     std::function<void()> handler) override;
    void post(int delayMs, std::function<void()> fn) override;
    std::chrono::steady_clock::time_point now() const override;

    // Virtual milliseconds since the clock was made.
    int64_t elapsedMs() const { return nowMs_; }

protected:
    bool event(QEvent* e) override;

private:
    class VirtualTimer;
    struct Work {
        int64_t due;
        uint64_t order;
        std::function<void()> fn;
    };

    void aboutToBlock();
    // Runs everything due at nowMs_: timers in the order they were made, then work
    // in the order it was posted.
    void fireDue();

    int64_t nowMs_ = 0;
    uint64_t nextOrder_ = 0;
    bool firePosted_ = false;
    std::list<VirtualTimer*> timers_;
    std::multimap<std::pair<int64_t, uint64_t>, std::function<void()>> work_;
    QMetaObject::Connection blockHook_;
};

// QT_NO_GLIB=1, for a test program's main before its QApplication.
void UseVirtualTimeDispatcher();

// Runs the event loop until `done` holds, `ms` passed on the clock's virtual
// time or `realMs` on the machine's (virtual time stands still while nothing
// is scheduled). What is due is done before the clock moves on to its next
// deadline, so that `done` is seen at the virtual time it came true.
bool RunUntil(VirtualClock& clock, const std::function<bool()>& done, int ms = 30000, int realMs = 60000);

} // namespace halvo::test
