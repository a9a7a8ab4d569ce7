#pragma once
// Ctrl-C and SIGTERM as events of the Qt event loop. The first signal of either
// kind is handed to `interrupted` from the loop (never from the handler); the
// handlers then step aside, so a second signal ends the process the default
// way when the first could not.

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace halvo {

class TerminationSignals : public QObject {
public:
    // One per process, while it lives.
    explicit TerminationSignals(std::function<void(int signal)> interrupted, QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    void readable();

    std::function<void(int)> interrupted_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace halvo
