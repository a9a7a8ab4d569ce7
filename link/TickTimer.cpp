#include "link/TickTimer.h"

#include <QScopeGuard>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/timerfd.h>
#include <unistd.h>

namespace halvo {

namespace {

timespec ToTimespec(std::chrono::nanoseconds d)
{
    timespec t{};
    t.tv_sec = time_t(d.count() / 1000000000);
    t.tv_nsec = long(d.count() % 1000000000);
    return t;
}

} // namespace

TickTimer::TickTimer(std::chrono::milliseconds interval, QThread::Priority priority, std::function<void()> handler,
                     QObject* parent)
    : QObject(parent), interval_(interval), priority_(priority), handler_(std::move(handler))
{
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error(std::string("no timerfd: ") + std::strerror(errno));
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { expired(); });
}

TickTimer::~TickTimer()
{
    delete notifier_;
    ::close(fd_);
}

void TickTimer::setEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    itimerspec setting{};
    if (on) {
        // The first deadline one interval from now, then every interval on the
        // same grid: a handler's run time never stretches the period.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const auto first = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + interval_;
        setting.it_value = ToTimespec(first);
        setting.it_interval = ToTimespec(interval_);
    }
    ::timerfd_settime(fd_, on ? TFD_TIMER_ABSTIME : 0, &setting, nullptr);
    if (!on) {
        // An expiry already counted must not tick after the switch-off.
        uint64_t expiries = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_, &expiries, sizeof expiries);
    }
}

void TickTimer::expired()
{
    // However many deadlines passed since the last look, this is one tick.
    uint64_t expiries = 0;
    if (::read(fd_, &expiries, sizeof expiries) != ssize_t(sizeof expiries) || !enabled_ || running_)
        return;
    running_ = true;
    const auto done = qScopeGuard([this] { running_ = false; });
    ++ticks_;
    handler_();
}

} // namespace halvo
