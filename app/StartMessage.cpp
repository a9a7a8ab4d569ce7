#include "app/StartMessage.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace halvo {

namespace {
constexpr int kMaxLine = 64;
constexpr int kSendTimeoutMs = 3000;
constexpr qsizetype kMaxSelectorInName = 48;
} // namespace

void EnsureRuntimeFolder()
{
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        return;
    // Without a session's runtime folder, one of the user's own in the temporary
    // folder, made private before use. A folder someone else made there, or a
    // link, is not ours: then there is none, and Qt falls back as it does.
    const QString folder = QDir::temp().filePath(QStringLiteral("halvo-loader-%1").arg(getuid()));
    QDir().mkpath(folder);
    const QFileInfo info(folder);
    if (info.isSymLink() || !info.isDir() || info.ownerId() != getuid())
        return;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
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
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(StartMessageSocketName(amp));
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

StartMessageServer::StartMessageServer(QObject* window, std::function<void(const QString&)> rejected,
                                       const QString& amp)
    : window_(window), rejected_(std::move(rejected)), server_(new QLocalServer(this))
{
    // Only this user may connect: the socket file gets the user's access only,
    // inside a runtime folder that is the user's alone.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = StartMessageSocketPath(amp);
    // With access options Qt binds elsewhere and renames the socket into place,
    // which would silently take the name from a program still running: ask
    // first. A socket that nobody answers was left by a program that crashed.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(200)) {
        probe.abort();
        std::fprintf(stderr, "halvo-loader: another running halvo-loader receives the start messages\n");
    } else {
        QLocalServer::removeServer(path);
        if (!server_->listen(path))
            std::fprintf(stderr, "halvo-loader: start messages from other programs are not received (%s)\n",
                         qPrintable(server_->errorString()));
    }
    QObject::connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
}

StartMessageServer::~StartMessageServer()
{
    server_->close();
}

bool StartMessageServer::listening() const
{
    return server_->isListening();
}

void StartMessageServer::accept()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            while (socket->canReadLine() || socket->bytesAvailable() > kMaxLine) {
                const QByteArray line = socket->readLine(kMaxLine + 1);
                intptr_t lParam = 0;
                if (ParseStartMessage(line, &lParam))
                    QCoreApplication::postEvent(window_, new StartJobEvent(0, lParam));
                else if (rejected_)
                    rejected_(QString::fromLatin1(line.left(kMaxLine).toPercentEncoding(" ")));
                if (!line.endsWith('\n')) {
                    // An endless line: drop the peer rather than buffer it.
                    socket->abort();
                    return;
                }
            }
        });
    }
}

int SendStartMessage(intptr_t lParam, const QString& amp)
{
    QLocalSocket socket;
    socket.connectToServer(StartMessageSocketPath(amp));
    if (!socket.waitForConnected(kSendTimeoutMs)) {
        std::fprintf(stderr, "halvo-loader: no running program to send the start message to (%s)\n",
                     qPrintable(socket.errorString()));
        return 1;
    }
    socket.write("WM_START_JOB " + QByteArray::number(qlonglong(lParam)) + "\n");
    if (!socket.waitForBytesWritten(kSendTimeoutMs)) {
        std::fprintf(stderr, "halvo-loader: the start message was not sent (%s)\n",
                     qPrintable(socket.errorString()));
        return 1;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(kSendTimeoutMs);
    return 0;
}

} // namespace halvo
