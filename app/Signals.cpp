/*
 * Carries signals into the event loop through a pipe: the handler writes the signal number as one
 * byte, the notifier wakes the loop, and readable() calls the callback. The pipe is global because
 * a plain handler function has no object to reach it through.
 */
#include "app/Signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace halvo {

namespace {

int g_pipe[2] = {-1, -1};

// Async-signal-safe: one byte into the pipe, then the default action for the
// next signal of either kind.
void OnSignal(int signal)
{
    // write() may change errno, which the interrupted code may be about to check.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> interrupted, QObject* parent)
    : QObject(parent), interrupted_(std::move(interrupted))
{
    if (g_pipe[0] >= 0)
        throw std::logic_error("TerminationSignals exists once per process");
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("no pipe for the termination signals");
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readable(); });
    // Installed only now, as the handler needs the open pipe.
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // Handlers go first: a later signal must not write to a closed descriptor.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void TerminationSignals::readable()
{
    unsigned char byte = 0;
    int signal = 0;
    // The non-blocking read ends the loop once the pipe is empty; of several bytes the last
    // counts.
    while (read(g_pipe[0], &byte, 1) == 1)
        signal = byte;
    if (signal && interrupted_)
        interrupted_(signal);
}

} // namespace halvo
