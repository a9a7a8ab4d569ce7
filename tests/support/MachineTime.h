#pragma once
// The event loop on the machine's own time, for tests of parts that wait on it
// (real processes, a Qt timer).

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace halvo::test {

// Runs the event loop until `done` holds, at most `ms` of the machine's time.
inline bool RunUntilOnMachineTime(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

} // namespace halvo::test
