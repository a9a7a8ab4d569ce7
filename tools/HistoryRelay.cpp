/*
 * Passes bytes between the clients of a loopback port and a server on another, on one thread that
 * owns the links and polls them together. The test's thread steers it through the fields under
 * mutex_ and a byte in the wake pipe. Cut and the destructor then wait on done_ until the order is
 * carried out or the thread has ended. Start comes first, and Restore follows a Cut, since it
 * listens again on the number kept in port_.
 */
#include "tools/HistoryRelay.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

namespace halvo {

namespace {

// What one side has read and the other has yet to take; a side is not read
// while this much waits for the other, so a slow reader holds up its writer
// instead of filling memory.
constexpr qsizetype kMostPending = 1 << 20;

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}

void NonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A connection through the relay: the client's socket and the server's.
struct Link {
    int client = -1;
    int server = -1;
    QByteArray toServer;
    QByteArray toClient;
    // The server's bytes held back until their moment (ReplyAfter).
    std::deque<std::pair<std::chrono::steady_clock::time_point, QByteArray>> held;

    void Close()
    {
        for (int* fd : {&client, &server})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }
};

// Reads what `from` has and writes what it can of it to `to`; false once the
// connection has ended on either side, or is to end because what was read
// holds the text `trap` (which is then used up).
bool Pass(int from, QByteArray& pending, int to, QByteArray* trap = nullptr)
{
    // With `from` at -1 nothing is read, and only the pending bytes go out.
    if (from >= 0) {
        char buffer[65536];
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n > 0)
            pending.append(buffer, n);
        // Looked for before the send, so that the bytes holding the text never reach the server.
        // The emptied trap tells Run that it has cut; false alone could be any ended connection.
        if (trap && !trap->isEmpty() && pending.contains(*trap)) {
            trap->clear();
            return false;
        }
    }
    while (!pending.isEmpty()) {
        // MSG_NOSIGNAL: a side that has gone is an error to read here, not a
        // SIGPIPE that ends the test program.
        const ssize_t n = send(to, pending.constData(), size_t(pending.size()), MSG_NOSIGNAL);
        // A full socket is no end: the unsent rest stays at the front of `pending`, and Run asks
        // for POLLOUT until it is gone.
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        pending.remove(0, n);
    }
    return true;
}

} // namespace

TcpRelay::TcpRelay(int targetPort) : targetPort_(targetPort) {}

TcpRelay::~TcpRelay()
{
    // Without a started thread nobody would answer Give. The pipe is closed only after the join,
    // because Run polls it until it returns.
    if (thread_.joinable()) {
        Give(Order::Stop);
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

bool TcpRelay::Start(QString* error)
{
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = QStringLiteral("no pipe: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (!Listen(error))
        return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

int ListenOnLoopback(int port, int* boundPort, QString* error)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    sockaddr_in address = Loopback(port);
    socklen_t length = sizeof address;
    // For port 0 the system picks a port, and getsockname reads it back into `address`.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        *error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(QString::fromLocal8Bit(strerror(errno)));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *boundPort = ntohs(address.sin_port);
    return fd;
}

// port_ is 0 on the first call and then takes the port the system chose, so that a later call
// listens on the same one. A failed call leaves it unchanged.
bool TcpRelay::Listen(QString* error)
{
    QString why;
    // The port of connections just closed is taken again at once.
    const int fd = ListenOnLoopback(port_, &port_, &why);
    if (fd < 0) {
        *error = QStringLiteral("the relay ") + why;
        return false;
    }
    std::lock_guard lock(mutex_);
    listener_ = fd;
    return true;
}

// Needs a started thread: Run sets order_ back to None, or ended_ on its way out, and either ends
// the wait. The wait gives up mutex_ meanwhile, so that Run can take it to carry out the order.
void TcpRelay::Give(Order order)
{
    std::unique_lock lock(mutex_);
    order_ = order;
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    done_.wait(lock, [this] { return order_ == Order::None || ended_; });
}

void TcpRelay::Cut()
{
    Give(Order::Cut);
}

bool TcpRelay::Restore(QString* error)
{
    if (!Listen(error))
        return false;
    // order_ stays None, so the byte only sends Run round its loop to poll the new listener.
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    return true;
}

// No wake-up is needed, since Run reads trap_ after its poll. An empty text disarms the trap.
void TcpRelay::CutWhenClientSends(const QByteArray& text)
{
    std::lock_guard lock(mutex_);
    trap_ = text;
}

void TcpRelay::ReplyAfter(int ms)
{
    std::lock_guard lock(mutex_);
    replyDelayMs_ = ms;
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
}

void TcpRelay::Run()
{
    using Clock = std::chrono::steady_clock;
    std::vector<Link> links;
    // Its destructor runs on each return from Run, so that a Give that waits, or comes later, sees
    // ended_ and does not wait for a thread that is gone.
    struct Ended {
        TcpRelay* relay;
        std::vector<Link>& links;
        ~Ended()
        {
            for (Link& l : links)
                l.Close();
            std::lock_guard lock(relay->mutex_);
            relay->ended_ = true;
            relay->done_.notify_all();
        }
    } ended{this, links};
    for (;;) {
        int listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        // Slot 0 is the pipe and slot 1 the listener, which poll skips while it is -1; link i has
        // its client at 2 + 2i and its server at 3 + 2i.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Link& l : links) {
            fds.push_back({l.client, short((l.toServer.size() < kMostPending ? POLLIN : 0) |
                                           (l.toClient.isEmpty() ? 0 : POLLOUT)),
                           0});
            fds.push_back({l.server, short((l.toClient.size() < kMostPending ? POLLIN : 0) |
                                           (l.toServer.isEmpty() ? 0 : POLLOUT)),
                           0});
        }
        // Until the first held bytes are due.
        int timeoutMs = -1;
        for (const Link& l : links)
            if (!l.held.empty() && l.held.front().first != Clock::time_point::max()) {
                // Rounded up, so that poll does not wake just before the bytes are due and spin:
                // with 12.3 ms and 40 ms left on two links the timeout is 13. An overdue time
                // becomes 0, as poll takes a negative timeout for no limit.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(l.held.front().first - Clock::now());
                timeoutMs = std::max(0, timeoutMs < 0 ? int(left.count()) : std::min(timeoutMs, int(left.count())));
            }
        if (poll(fds.data(), nfds_t(fds.size()), timeoutMs) < 0 && errno != EINTR)
            return;

        if (fds[0].revents & POLLIN) {
            char drained[64];
            while (read(wake_[0], drained, sizeof drained) > 0) {
            }
            std::lock_guard lock(mutex_);
            if (order_ != Order::None) {
                // Done under mutex_ before order_ returns to None, so that the links and the
                // listener are closed when Cut returns.
                for (Link& l : links)
                    l.Close();
                links.clear();
                if (listener_ >= 0)
                    close(listener_);
                listener_ = -1;
                const bool stop = order_ == Order::Stop;
                order_ = Order::None;
                done_.notify_all();
                if (stop)
                    return;
            }
            // An order changes what is polled: look again.
            continue;
        }

        // Taken after the poll: a text set before the client sent its bytes
        // is there to meet them.
        QByteArray trap;
        int delayMs = 0;
        {
            std::lock_guard lock(mutex_);
            trap = trap_;
            delayMs = replyDelayMs_;
        }
        const bool trapped = !trap.isEmpty();
        for (size_t i = 0; i < links.size(); ++i) {
            Link& l = links[i];
            // The slots still match the links, which are removed and added only after this loop.
            const short client = fds[2 + 2 * i].revents;
            const short server = fds[3 + 2 * i].revents;
            bool heard = true;
            if (delayMs != 0 && (server & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[65536];
                const ssize_t n = read(l.server, buffer, sizeof buffer);
                heard = !(n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR));
                // A negative delay gives a moment that never comes, so the bytes stay here until
                // the link closes.
                if (n > 0)
                    l.held.emplace_back(delayMs < 0 ? Clock::time_point::max()
                                                    : Clock::now() + std::chrono::milliseconds(delayMs),
                                        QByteArray(buffer, n));
            }
            // In order of arrival: an entry that is due waits behind an earlier one that is not.
            while (!l.held.empty() && l.held.front().first <= Clock::now()) {
                l.toClient += l.held.front().second;
                l.held.pop_front();
            }
            // The first failure ends the link and skips the remaining calls. POLLHUP and POLLERR
            // lead to a read too, which finds the end. The third Pass sends bytes just released
            // from `held`, for which POLLOUT may not have been asked.
            const bool alive =
                heard && (!(client & (POLLIN | POLLHUP | POLLERR)) || Pass(l.client, l.toServer, l.server, &trap)) &&
                (delayMs != 0 || !(server & (POLLIN | POLLHUP | POLLERR)) || Pass(l.server, l.toClient, l.client)) &&
                (l.toClient.isEmpty() || Pass(-1, l.toClient, l.client)) &&
                (!(client & POLLOUT) || Pass(-1, l.toClient, l.client)) &&
                (!(server & POLLOUT) || Pass(-1, l.toServer, l.server));
            if (!alive)
                l.Close();
        }
        std::erase_if(links, [](const Link& l) { return l.client < 0; });
        if (trapped && trap.isEmpty()) {
            std::lock_guard lock(mutex_);
            trap_.clear();
        }

        if (listener >= 0 && (fds[1].revents & POLLIN)) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0)
                continue;
            // The server is on this machine: the connection is made at once.
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = Loopback(targetPort_);
            if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                close(client);
                if (server >= 0)
                    close(server);
                continue;
            }
            // Only after connect, which could otherwise return before the connection is made.
            NonBlocking(server);
            links.push_back({client, server, {}, {}});
        }
    }
}

} // namespace halvo
