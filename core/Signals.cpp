/*
 * Turns termination signals into callbacks on the Qt event loop by way of a pipe: OnSignal writes
 * the signal number as one byte, and the notifier wakes readable, which passes it to interrupted_.
 * The pipe and the repeat flag are shared between handler and object, so the constructor sets both
 * before it installs the handlers, and unblocks the signals last.
 */
#include "core/Signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>

namespace halvo {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// At file scope because a signal handler is given nothing but the signal number; -1 means that no
// TerminationSignals is alive.
int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_repeat = 0;

sigset_t TerminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals)
        sigaddset(&set, s);
    return set;
}

void Default()
{
    for (int s : kSignals)
        std::signal(s, SIG_DFL);
}

// Async-signal-safe: one byte into the pipe, then, unless every signal is
// wanted, the default action for the next one.
void OnSignal(int signal)
{
    // The handler may run between a failed call and the interrupted code's look at errno, so the
    // value is put back at the end.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
    if (!g_repeat)
        Default();
    errno = saved;
}

} // namespace

void HoldTerminationSignals()
{
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseTerminationSignals()
{
    // The default action must be in place first, since a signal already pending is delivered as
    // soon as it is unblocked.
    Default();
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(std::function<void(int)> interrupted, bool repeat, QObject* parent)
    : QObject(parent), interrupted_(std::move(interrupted))
{
    if (g_pipe[0] >= 0)
        throw std::logic_error("TerminationSignals exists once per process");
    // Non-blocking at both ends: a full pipe cannot hang the handler, and readable's loops stop
    // once the pipe is empty.
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("no pipe for the termination signals");
    g_repeat = repeat ? 1 : 0;
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readable(); });
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        sigaction(s, &action, nullptr);
    // What came while the signals were held is handed on now, through the pipe.
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // The handlers go before the pipe is closed; otherwise a late signal would write to a closed
    // or reused descriptor.
    Default();
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void TerminationSignals::readable()
{
    unsigned char byte = 0;
    while (read(g_pipe[0], &byte, 1) == 1) {
        if (byte && interrupted_)
            interrupted_(byte);
        if (!g_repeat)
            break;
    }
    // Without repeat only the first signal counts: drain the rest.
    while (!g_repeat && read(g_pipe[0], &byte, 1) == 1) {
    }
}

} // namespace halvo
