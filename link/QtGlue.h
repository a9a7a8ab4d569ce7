#pragma once
// The link's few points of contact with Qt's event loop.

#include "link/Clock.h"
#include "link/Waits.h"

#include <QObject>
#include <QTimer>

#include <functional>

namespace halvo {

// A pass of the Qt event loop that blocks for the next event when none is pending.
class QtEventPump : public EventPump {
public:
    void processPending() override;
};

// A QTimer, for the slow timers (the one-second countdown, Timer1): precise,
// each at its own phase.
// The priority is kept for what it says of the timer; a QTimer runs on the main
// thread whatever it is.
class QtTimer : public QObject, public Timer {
public:
    QtTimer(std::chrono::milliseconds interval, QThread::Priority priority, std::function<void()> handler,
            QObject* parent = nullptr);
    void setEnabled(bool on) override;
    bool isEnabled() const override { return timer_.isActive(); }
    std::chrono::milliseconds interval() const override { return timer_.intervalAsDuration(); }
    QThread::Priority priority() const override { return priority_; }

private:
    QTimer timer_;
    QThread::Priority priority_;
    bool running_ = false;
};

} // namespace halvo
