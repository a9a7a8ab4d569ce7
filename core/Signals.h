#pragma once
// Ctrl-C, SIGTERM and SIGHUP as events of the Qt event loop. They are held
// from the first instruction of main (HoldTerminationSignals), so that a
// signal that comes before the program can act on it waits instead of ending
// the process with a previous run's result files in place. A program that acts
// on them creates TerminationSignals, which takes over and lets what was held
// through; one that does not lets them through the default way
// (ReleaseTerminationSignals). The first signal is handed to `interrupted`
// from the loop (never from the handler); the handlers then step aside, so a
// second signal ends the process the default way when the first could not.

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace halvo {

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every thread it
// starts from now on. Call first thing in main.
void HoldTerminationSignals();
// Unblocks them with their default action: for a program that does not handle them.
void ReleaseTerminationSignals();

class TerminationSignals : public QObject {
public:
    // One per process, while it lives. `repeat`: every signal is handed on,
    // not only the first (the handlers stay).
    explicit TerminationSignals(std::function<void(int signal)> interrupted, bool repeat = false,
                                QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    void readable();

    std::function<void(int)> interrupted_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace halvo
