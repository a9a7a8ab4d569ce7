#pragma once
// A worker whose status lines and end the test decides: the stand-in for a
// worker process when a supervisor (a station, a gang) is tested on virtual
// time. As a process is, it is ended by kill() only as far as the signal
// goes: the end is heard on a later pass of the event loop, never from inside
// the call that asked for it.

#include "line/WorkerProcess.h"

#include <QObject>
#include <QTimer>

#include <csignal>

namespace halvo::test {

class FakeWorker : public Worker {
public:
    void terminate() override { ++terminations; }
    void kill() override
    {
        ++kills;
        if (!running_ || killed_)
            return;
        killed_ = true;
        // Gone with the worker, so a worker destroyed first hears nothing.
        QTimer::singleShot(0, &context_, [this] { endWith(SIGKILL); });
    }
    bool running() const override { return running_; }

    void say(const char* lines) { status(lines); }
    void exitWith(int code) { endWith(code << 8); }

    int terminations = 0;
    int kills = 0;

private:
    void endWith(int waitStatus)
    {
        if (!running_)
            return;
        running_ = false;
        ended(waitStatus);
    }
    bool running_ = true;
    bool killed_ = false;
    QObject context_;
};

} // namespace halvo::test
