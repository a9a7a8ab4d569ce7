#pragma once
// A worker whose status lines and end the test decides: the stand-in for a
// worker process when a supervisor (a station, a gang) is tested on virtual
// time.

#include "line/WorkerProcess.h"

#include <csignal>

namespace halvo::test {

class FakeWorker : public Worker {
public:
    void terminate() override { ++terminations; }
    void kill() override
    {
        ++kills;
        if (running_)
            endWith(SIGKILL);
    }
    bool running() const override { return running_; }

    void say(const char* lines) { status(lines); }
    void exitWith(int code) { endWith(code << 8); }

    int terminations = 0;
    int kills = 0;

private:
    void endWith(int waitStatus)
    {
        running_ = false;
        ended(waitStatus);
    }
    bool running_ = true;
};

} // namespace halvo::test
