#pragma once
// The start message WM_START_JOB (0x800A): lParam 0 runs the load-and-program
// driver, 1 starts the serial-number service, anything else does nothing. The
// window posts it to itself; other programs of the same user reach it through a
// local socket, one text line "WM_START_JOB <lParam>" per message.

#include "core/StartJob.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

class QLocalServer;

namespace halvo {

// Gives the process a private runtime folder when the session has none
// (XDG_RUNTIME_DIR unset, as under cron or a service). Call before Qt starts.
void EnsureRuntimeFolder();

// The socket's name: "halvo-loader.sock", or for the program that takes only
// the amplifier `amp` (--amp) "halvo-loader@AMP.sock", the selector with any
// character other than letters, digits and -.:_+@ percent-encoded.
QString StartMessageSocketName(const QString& amp = {});
// The socket's path: in the user's runtime folder, which only the user can enter.
QString StartMessageSocketPath(const QString& amp = {});

// Parses one line of the socket protocol; false for anything else.
bool ParseStartMessage(const QByteArray& line, intptr_t* lParam);

// Listens on the socket and posts each well-formed message to `window`. Lines
// that are not a start message are handed to `rejected` and never acted on.
class StartMessageServer : public QObject {
public:
    // `amp`: the selector of the one amplifier this program takes, if any.
    StartMessageServer(QObject* window, std::function<void(const QString&)> rejected, const QString& amp = {});
    ~StartMessageServer() override;
    bool listening() const;

private:
    void accept();
    QObject* window_;
    std::function<void(const QString&)> rejected_;
    QLocalServer* server_;
};

// Sends one start message to the running program (the one started with --amp
// `amp`, when given); returns a process exit code and prints why on failure.
int SendStartMessage(intptr_t lParam, const QString& amp = {});

} // namespace halvo
