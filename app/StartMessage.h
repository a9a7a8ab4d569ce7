#pragma once
// The start message WM_START_JOB (0x800A): lParam 0 runs the load-and-program
// driver, 1 starts the serial-number service, anything else does nothing. The
// window posts it to itself; other programs of the same user reach it through a
// local socket, one text line "WM_START_JOB <lParam>" per message.
//
// The message stays between the programs of one user. The socket lies in the
// user's private runtime folder (link/RuntimeFolder.h), and without one there is
// no socket: the program does not listen, and --post-start-job does not send.
// Each end asks the kernel who the other is (SO_PEERCRED) and has nothing to do
// with a peer that runs as another user; root is another user to a user's
// program, and a user's program to root's.

#include "link/RuntimeFolder.h"

#include "core/StartJob.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class QLocalServer;

namespace halvo {


// The socket's name: "halvo-loader.sock", or for the program that takes only
// the amplifier `amp` (--amp) "halvo-loader@AMP.sock", the selector with any
// character other than letters, digits and -.:_+@ percent-encoded.
QString StartMessageSocketName(const QString& amp = {});
// The socket's path: in the user's private runtime folder; empty when there is
// none.
QString StartMessageSocketPath(const QString& amp = {});

// Parses one line of the socket protocol; false for anything else.
bool ParseStartMessage(const QByteArray& line, intptr_t* lParam);

// How much of what the socket refuses reaches the log. A peer may send anything
// as fast as it likes, and each log line costs a write that may wait for a slow
// reader of standard output: so a burst of kBurst lines, then one every kEvery;
// the rest are counted, and the next line logged says how many went unlogged.
class RefusalLogBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBurst = 5;
    static constexpr std::chrono::seconds kEvery{10};

    // True when one more line may be logged at `now`; false counts it dropped.
    bool take(Clock::time_point now);
    // Lines dropped since the last one logged; logging one sets it back to 0.
    int dropped() const { return dropped_; }
    void logged() { dropped_ = 0; }

private:
    double tokens_ = kBurst;
    std::optional<Clock::time_point> last_;
    int dropped_ = 0;
};

// Listens on the socket and posts each well-formed message to `window`. A peer
// of another user is dropped unheard. Lines that are not a start message are
// never acted on: the first of each connection is logged (within the budget),
// and a connection that sends kJunkLinesPerConnection of them is closed. Each
// connection is read kReadChunk bytes at a time, so that no peer holds the
// event loop. What the server has to say goes to `log`, one line at a time.
class StartMessageServer : public QObject {
public:
    static constexpr int kJunkLinesPerConnection = 16;
    static constexpr qint64 kReadChunk = 4096;

    // `amp`: the selector of the one amplifier this program takes, if any.
    StartMessageServer(QObject* window, std::function<void(const QString&)> log, const QString& amp = {});
    ~StartMessageServer() override;
    bool listening() const;

private:
    void accept();
    // A refusal for the log, within the budget.
    void refused(const QString& line);
    QObject* window_;
    std::function<void(const QString&)> log_;
    QLocalServer* server_;
    RefusalLogBudget budget_;
};

// Sends one start message to the running program (the one started with --amp
// `amp`, when given); returns a process exit code and prints why on failure.
int SendStartMessage(intptr_t lParam, const QString& amp = {});

} // namespace halvo
