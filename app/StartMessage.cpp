#include "app/StartMessage.h"

#include "core/Output.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace halvo {

namespace {
constexpr int kMaxLine = 64;
constexpr int kSendTimeoutMs = 3000;
constexpr qsizetype kMaxSelectorInName = 48;

// The user the process at the other end of a local socket runs as, as the
// kernel saw it when the socket was connected (or, for a listener, set up).
std::optional<uid_t> PeerUser(qintptr descriptor)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (descriptor < 0 || ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        size != sizeof peer)
        return std::nullopt;
    return peer.uid;
}

QString UserText(std::optional<uid_t> uid)
{
    return uid ? QStringLiteral("uid %1").arg(*uid) : QStringLiteral("not known");
}

// One connection's reading: what it has sent that was not a start message.
struct Peer {
    int junkLines = 0;
};
} // namespace

bool RefusalLogBudget::take(Clock::time_point now)
{
    if (last_)
        tokens_ = std::min<double>(kBurst, tokens_ + std::chrono::duration<double>(now - *last_) / kEvery);
    last_ = now;
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return true;
    }
    ++dropped_;
    return false;
}

QString StartMessageSocketName(const QString& amp)
{
    if (amp.isEmpty())
        return QStringLiteral("halvo-loader.sock");
    // The selector becomes part of a file name: only characters that cannot
    // leave the folder or hide the name stay as they are; a long one is cut
    // and told apart by a digest, as a socket's path is short.
    QByteArray name = amp.toUtf8().toPercentEncoding("-.:_+@", QByteArray(), '%');
    if (name.size() > kMaxSelectorInName)
        name = name.left(kMaxSelectorInName - 9) + '~' +
               QCryptographicHash::hash(amp.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
    return QStringLiteral("halvo-loader@%1.sock").arg(QString::fromLatin1(name));
}

QString StartMessageSocketPath(const QString& amp)
{
    const RuntimeFolder folder = PrivateRuntimeFolder();
    if (!folder.ok())
        return {};
    return QDir(QFile::decodeName(folder.path.c_str())).filePath(StartMessageSocketName(amp));
}

bool ParseStartMessage(const QByteArray& line, intptr_t* lParam)
{
    const QList<QByteArray> words = line.trimmed().split(' ');
    if (words.size() != 2 || words[0] != "WM_START_JOB")
        return false;
    bool ok = false;
    const qlonglong value = words[1].toLongLong(&ok, 10);
    if (!ok)
        return false;
    *lParam = intptr_t(value);
    return true;
}

StartMessageServer::StartMessageServer(QObject* window, std::function<void(const QString&)> log,
                                       const QString& amp)
    : window_(window), log_(std::move(log)), server_(new QLocalServer(this))
{
    QObject::connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
    const RuntimeFolder folder = PrivateRuntimeFolder();
    if (!folder.ok()) {
        Say(QStringLiteral("start messages from other programs are not received, as there is no private "
                           "runtime folder: ") +
            QString::fromStdString(folder.why));
        return;
    }
    // The socket file gets the user's access only, inside a folder that is the
    // user's alone.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = StartMessageSocketPath(amp);
    // With access options Qt binds elsewhere and renames the socket into place,
    // which would silently take the name from a program still running: ask
    // first. A socket that nobody answers was left by a program that crashed.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(200)) {
        probe.abort();
        Say(QStringLiteral("another running halvo-loader receives the start messages"));
        return;
    }
    QLocalServer::removeServer(path);
    if (!server_->listen(path))
        Say(QStringLiteral("start messages from other programs are not received (%1)").arg(server_->errorString()));
}

StartMessageServer::~StartMessageServer()
{
    server_->close();
}

bool StartMessageServer::listening() const
{
    return server_->isListening();
}

void StartMessageServer::refused(const QString& line)
{
    if (!budget_.take(RefusalLogBudget::Clock::now()) || !log_)
        return;
    const int dropped = budget_.dropped();
    budget_.logged();
    log_(dropped == 0 ? line : line + QStringLiteral(" (and %1 before it, not logged)").arg(dropped));
}

void StartMessageServer::accept()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const std::optional<uid_t> user = PeerUser(socket->socketDescriptor());
        if (user != geteuid()) {
            refused(QStringLiteral("Ignored a connection to the start-message socket from another user (%1)")
                        .arg(UserText(user)));
            socket->abort();
            continue;
        }
        // Qt reads no more than this ahead: a peer that floods the socket waits
        // for room, and each pass of the event loop reads one chunk at most.
        socket->setReadBufferSize(kReadChunk);
        auto peer = std::make_shared<Peer>();
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, peer] {
            while (socket->canReadLine() || socket->bytesAvailable() > kMaxLine) {
                const QByteArray line = socket->readLine(kMaxLine + 1);
                intptr_t lParam = 0;
                const bool whole = line.endsWith('\n');
                if (whole && ParseStartMessage(line, &lParam)) {
                    QCoreApplication::postEvent(window_, new StartJobEvent(0, lParam));
                    continue;
                }
                if (++peer->junkLines == 1)
                    refused(QStringLiteral("Ignored a start message that is not one: ") +
                            QString::fromLatin1(line.left(kMaxLine).toPercentEncoding(" ")));
                // An endless line, or a peer that sends little else: dropped
                // rather than read on.
                if (!whole || peer->junkLines >= kJunkLinesPerConnection) {
                    socket->abort();
                    return;
                }
            }
        });
    }
}

int SendStartMessage(intptr_t lParam, const QString& amp)
{
    const RuntimeFolder folder = PrivateRuntimeFolder();
    if (!folder.ok()) {
        Say(QStringLiteral("the start message is not sent, as there is no private runtime folder: ") +
            QString::fromStdString(folder.why));
        return 1;
    }
    const QString path = StartMessageSocketPath(amp);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kSendTimeoutMs)) {
        Say(QStringLiteral("no running program to send the start message to (%1)").arg(socket.errorString()));
        return 1;
    }
    const std::optional<uid_t> user = PeerUser(socket.socketDescriptor());
    if (user != geteuid()) {
        socket.abort();
        Say(QStringLiteral("the start message is not sent: the program listening on %1 runs as another user (%2)")
                .arg(path, UserText(user)));
        return 1;
    }
    socket.write("WM_START_JOB " + QByteArray::number(qlonglong(lParam)) + "\n");
    if (!socket.waitForBytesWritten(kSendTimeoutMs)) {
        Say(QStringLiteral("the start message was not sent (%1)").arg(socket.errorString()));
        return 1;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(kSendTimeoutMs);
    return 0;
}

} // namespace halvo
