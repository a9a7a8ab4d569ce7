#pragma once
// The link's few points of contact with Qt's event loop.

#include "link/HidDevice.h"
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

// Runs posted functions on the main thread's event loop.
class QtScheduler : public Scheduler {
public:
    explicit QtScheduler(QObject* context) : context_(context) {}
    void post(int delayMs, std::function<void()> fn) override;

private:
    QObject* context_;
};

// A QTimer as a TimerSwitch, for the slow timers where a tick's exact moment
// does not matter.
class QtTimer : public QObject, public TimerSwitch {
public:
    QtTimer(int intervalMs, std::function<void()> handler, QObject* parent = nullptr);
    void setEnabled(bool on) override;
    bool isEnabled() const override { return timer_.isActive(); }
    int interval() const { return timer_.interval(); }

private:
    QTimer timer_;
};

} // namespace halvo
