#pragma once
// A central history that goes away and comes back, for one test while the
// server goes on serving every other: a loopback TCP port that passes each
// connection on to the server's port, and that the test cuts (the port refuses
// connections and every connection through it ends, as when the server or the
// network goes) and restores (the same port takes connections again). For the
// tests, never for the program.

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace halvo {

// A TCP socket listening on 127.0.0.1:`port` (0: a free port), close-on-exec
// and non-blocking, which takes a port just closed at once (SO_REUSEADDR);
// *boundPort names its port. -1, with the reason in *error, when it cannot.
int ListenOnLoopback(int port, int* boundPort, QString* error);

class TcpRelay {
public:
    // Passes connections on to 127.0.0.1:`targetPort`.
    explicit TcpRelay(int targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // Listens on a free loopback port. False, with the reason, when it cannot.
    bool Start(QString* error);
    int Port() const { return port_; }

    // Returns once the port refuses and every connection through it is closed.
    void Cut();
    // Listens on the same port again. False, with the reason, when another
    // program took it meanwhile.
    bool Restore(QString* error);
    // The next connection whose client sends bytes holding `text` ends before
    // they reach the server, as when the network goes in the middle of a
    // conversation: the client's statement is never answered.
    void CutWhenClientSends(const QByteArray& text);
    // From now on, every connection's bytes from the server reach the client
    // `ms` after they came (-1: never; 0: at once again, for what comes
    // after: bytes held for good stay held until Cut), the connections
    // staying open: a server, or a network, that answers each statement late
    // or has stopped answering without closing anything.
    void ReplyAfter(int ms);

private:
    enum class Order { None, Cut, Stop };

    bool Listen(QString* error);
    void Run();
    void Give(Order order);

    const int targetPort_;
    int port_ = 0;
    int wake_[2] = {-1, -1};   // a pipe: the relay's thread wakes up for an order

    std::mutex mutex_;
    std::condition_variable done_;
    int listener_ = -1;        // under mutex_ while the thread runs
    Order order_ = Order::None;
    QByteArray trap_;          // CutWhenClientSends's text, until it has cut
    int replyDelayMs_ = 0;     // ReplyAfter's
    bool ended_ = false;       // the thread has returned, and takes no more orders
    std::thread thread_;
};

} // namespace halvo
