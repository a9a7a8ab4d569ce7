#include "app/LineServer.h"

#include "app/LineApi.h"
#include "core/Signals.h"
#include "history/CentralHistory.h"
#include "history/HistorySetup.h"
#include "history/LocalHistory.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QJsonDocument>
#include <QPointer>

#include <cstdio>
#include <list>
#include <memory>

namespace halvo {

namespace {

// How often the server looks at the line without being told: SQLite tells
// no one, PostgreSQL's notifications are the news and this the ageing of the
// heartbeats.
constexpr int kLookSqliteMs = 250;
constexpr int kLookPostgresMs = 1000;
// A history that could not be opened is tried again after this long.
constexpr qint64 kReopenMs = 1000;
// The longest a statement on the central history may take.
constexpr int kStatementMs = 2000;

const QByteArray kPolicy = "default-src 'self'";
// A page that does not read its events is let go once this much waits for
// it: a stalled browser costs bounded memory.
constexpr qint64 kEventBacklogBytes = 1 << 20;
// The bounds of one connection: what a client may send before its answer
// (the server answers GET alone, which has no body), how long it may take
// to send its request, how long an answered connection may stay idle; and
// how many connections there may be at once.
constexpr qint64 kRequestBytes = 16 * 1024;
constexpr int kRequestMs = 5000;
constexpr int kIdleMs = 30000;
constexpr int kConnections = 512;

void Say(const QString& line)
{
    std::fprintf(stderr, "halvo-loader: %s\n", qPrintable(line));
}

// Lines that a client can cause, at most one a second; the next one says
// how many were not said.
class Sparing {
public:
    void say(const QString& line)
    {
        if (last_.isValid() && last_.elapsed() < 1000) {
            ++unsaid_;
            return;
        }
        last_.start();
        Say(unsaid_ ? QStringLiteral("%1 (and %2 more like it not said)").arg(line).arg(unsaid_) : line);
        unsaid_ = 0;
    }

private:
    QElapsedTimer last_;
    int unsaid_ = 0;
};

// The listening socket, which bounds every connection before the HTTP server
// reads from it: a client that sends more than a request, takes too long to
// send it, or idles after its answer is cut off, and beyond kConnections a
// new connection is closed at once. The event streams are the server's own
// to bound (kEventBacklogBytes).
class GuardedListener : public QTcpServer {
public:
    explicit GuardedListener(Sparing& refusals) : refusals_(refusals) {}
    // A connection that now carries an event stream: no longer a request.
    static void Streaming(QTcpSocket* socket)
    {
        if (auto* guard = socket->findChild<QTimer*>(QStringLiteral("guard")))
            guard->stop();
        socket->setProperty("streaming", true);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (open_ >= kConnections) {
            refusals_.say(QStringLiteral("A connection was refused: %1 are open").arg(open_));
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++open_;
        connect(socket, &QObject::destroyed, this, [this] { --open_; });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        auto* timer = new QTimer(socket);
        timer->setObjectName(QStringLiteral("guard"));
        timer->setSingleShot(true);
        timer->start(kRequestMs);
        auto received = std::make_shared<qint64>(0);
        // Before the HTTP server's own: what is counted here has not been
        // read yet.
        connect(socket, &QIODevice::readyRead, socket, [this, socket, timer, received] {
            if (socket->property("streaming").toBool())
                return;
            *received += socket->bytesAvailable();
            if (*received > kRequestBytes) {
                // Dropped unread, so the HTTP server keeps none of it; the
                // connection goes once the server is done with this signal.
                if (!socket->property("refused").toBool()) {
                    socket->setProperty("refused", true);
                    refusals_.say(QStringLiteral("A request of more than %1 bytes was refused").arg(kRequestBytes));
                    QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
                }
                socket->skip(socket->bytesAvailable());
                return;
            }
            if (!timer->isActive())
                timer->start(kRequestMs);
        });
        // An answer ends the request: the next one starts from nothing.
        connect(socket, &QIODevice::bytesWritten, socket, [socket, timer, received] {
            if (socket->property("streaming").toBool() || socket->bytesToWrite() > 0)
                return;
            *received = 0;
            timer->start(kIdleMs);
        });
        connect(timer, &QTimer::timeout, socket, [this, socket, received] {
            if (*received > 0)
                refusals_.say(QStringLiteral("A request that did not end within %1 s was cut off").arg(kRequestMs / 1000));
            socket->abort();
        });
        addPendingConnection(socket);
    }

private:
    Sparing& refusals_;
    int open_ = 0;
};

// The history, opened again after it went away.
class ServedHistory {
public:
    explicit ServedHistory(const ServeSetup& setup) : setup_(HistorySetup::FromEnvironment()), local_(setup.local) {}

    bool central() const { return setup_.central && !local_; }
    QString source() const { return central() ? setup_.central->Display() : setup_.localPath; }

    // The history, or null while it cannot be opened.
    HistoryReader* get()
    {
        if (reader_)
            return reader_.get();
        if (tried_.isValid() && tried_.elapsed() < kReopenMs)
            return nullptr;
        tried_.start();
        QString error;
        if (central()) {
            // A statement the database holds up is given up: the server
            // answers on one thread, and every other answer waits for it.
            CentralHistoryOptions options;
            options.statementTimeoutMs = kStatementMs;
            OpenedCentralHistory opened = CentralHistory::OpenReadOnly(*setup_.central, options);
            error = opened.error;
            if (opened.history && heard_)
                opened.history->ListenToLine(heard_);
            reader_ = std::move(opened.history);
        } else {
            OpenedLocalHistory opened = LocalHistory::OpenReadOnly(setup_.localPath);
            error = opened.error;
            reader_ = std::move(opened.history);
        }
        if (reader_ && failed_) {
            failed_ = false;
            Say(QStringLiteral("The history is read again: %1").arg(source()));
        } else if (!reader_ && !failed_) {
            failed_ = true;
            Say(QStringLiteral("The history cannot be read: %1; the server goes on and tries again").arg(error));
        }
        return reader_.get();
    }
    // After a failed read: the connection may be gone, and is made again at
    // the next answer. Said once, until the history is read again.
    void lost(const QString& why)
    {
        reader_.reset();
        if (!failed_)
            Say(QStringLiteral("%1; the server goes on and tries again").arg(why));
        failed_ = true;
    }
    void onNews(std::function<void()> heard) { heard_ = std::move(heard); }
    const HistorySetup& setup() const { return setup_; }

private:
    HistorySetup setup_;
    bool local_;
    std::unique_ptr<HistoryReader> reader_;
    QElapsedTimer tried_;
    bool failed_ = false;
    std::function<void()> heard_;
};

class LineHttpServer : public QAbstractHttpServer {
public:
    using Subscribe = std::function<void(QTcpSocket* socket)>;
    LineHttpServer(const ServeSetup& setup, LineApi& api, Subscribe subscribe)
        : setup_(setup), api_(api), subscribe_(std::move(subscribe))
    {
    }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        QHttpServerResponder responder = makeResponder(request, socket);
        if (request.method() != QHttpServerRequest::Method::Get) {
            send(responder, ErrorReply(405, QStringLiteral("only GET")));
            return true;
        }
        const QString path = request.url().path();
        if (path == QLatin1String("/api/events")) {
            // Server-sent events: the answer stays open, and each event is
            // written into it as it comes.
            GuardedListener::Streaming(socket);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                          "Content-Security-Policy: " + kPolicy + "\r\nX-Content-Type-Options: nosniff\r\n\r\n");
            subscribe_(socket);
            return true;
        }
        if (path.startsWith(QLatin1String("/api/")) || path == QLatin1String("/metrics"))
            send(responder, api_.answer(path, request.query()));
        else
            send(responder, file(path));
        // A client that asked for it: the connection ends with the answer.
        if (request.value("connection").compare("close", Qt::CaseInsensitive) == 0)
            socket->disconnectFromHost();
        return true;
    }
    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

private:
    // The page's own files, and Chart.js from Debian's folder; nothing else.
    WebReply file(const QString& path) const
    {
        static const std::pair<const char*, const char*> kTypes[] = {
            {".html", "text/html; charset=utf-8"},
            {".js", "text/javascript; charset=utf-8"},
            {".css", "text/css; charset=utf-8"},
            {".svg", "image/svg+xml"},
        };
        QString folder = setup_.pageFolder;
        QString name = path == QLatin1String("/") ? QStringLiteral("index.html") : path.mid(1);
        if (name.startsWith(QLatin1String("javascript/chart.js/"))) {
            folder = setup_.chartFolder;
            name = name.mid(20);
        }
        // One name in the folder, no way out of it.
        if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.'))
            return ErrorReply(404, QStringLiteral("no such page"));
        for (const auto& [suffix, type] : kTypes) {
            if (!name.endsWith(QLatin1String(suffix)))
                continue;
            QFile f(QDir(folder).filePath(name));
            if (!f.open(QIODevice::ReadOnly))
                break;
            return {200, type, f.readAll()};
        }
        return ErrorReply(404, QStringLiteral("no such page"));
    }
    static void send(QHttpServerResponder& responder, const WebReply& reply)
    {
        responder.write(reply.body,
                        {{"Content-Type", reply.type},
                         {"Content-Security-Policy", kPolicy},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"},
                         {"Cache-Control", "no-store"}},
                        QHttpServerResponder::StatusCode(reply.status));
    }

    const ServeSetup& setup_;
    LineApi& api_;
    Subscribe subscribe_;
};

// /api/line's document as one event.
QByteArray Event(const QByteArray& document)
{
    return "data: " + QJsonDocument::fromJson(document).toJson(QJsonDocument::Compact) + "\n\n";
}

} // namespace

bool ParseServeAddress(const QString& text, ServeSetup* setup)
{
    QString host;
    QString port = text;
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon >= 0) {
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        QHostAddress address;
        if (host.isEmpty() || !address.setAddress(host))
            return false;
        setup->address = address;
    }
    bool ok = false;
    const uint n = port.toUInt(&ok);
    if (!ok || n > 65535 || port.startsWith(u'+'))
        return false;
    setup->port = quint16(n);
    return true;
}

int RunLineServer(const ServeSetup& setup)
{
    ServedHistory history(setup);
    if (!history.setup().error.isEmpty()) {
        Say(history.setup().error);
        return 2;
    }
    // What clients cause is said at most once a second.
    Sparing refusals;
    LineApi api([&history] { return history.get(); }, history.source(),
                [&history](const QString& why) { history.lost(why); });

    // The live updates: each page's event stream gets /api/line's document
    // at once and again whenever it changes.
    std::vector<QPointer<QTcpSocket>> streams;
    LineApi* apiOf = &api;
    LineHttpServer server(setup, api, [&streams, apiOf](QTcpSocket* socket) {
        socket->write(Event(apiOf->line().body));
        streams.emplace_back(socket);
    });
    auto* listener = new GuardedListener(refusals);
    const quint16 port = listener->listen(setup.address, setup.port) ? listener->serverPort() : 0;
    if (port == 0) {
        delete listener;
        Say(QStringLiteral("--serve: cannot listen on %1 port %2").arg(setup.address.toString()).arg(setup.port));
        return 1;
    }
    server.bind(listener);
    QByteArray last;
    const auto push = [&] {
        std::erase_if(streams, [](const QPointer<QTcpSocket>& s) {
            if (s && s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() <= kEventBacklogBytes)
                return false;
            if (s)
                s->abort();
            return true;
        });
        // While the history cannot be read the pages are told so once, with
        // the error document the API answers; the line follows once it can.
        const WebReply line = api.line();
        if (line.body == last)
            return;
        last = line.body;
        const QByteArray event = Event(line.body);
        for (const QPointer<QTcpSocket>& s : streams)
            s->write(event);
    };
    history.onNews(push);
    history.get();
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &server, push);
    look.start(history.central() ? kLookPostgresMs : kLookSqliteMs);

    std::fprintf(stdout, "Serving the line of %s on http://%s:%u/\n", qPrintable(history.source()),
                 qPrintable(setup.address.protocol() == QAbstractSocket::IPv6Protocol
                                ? QStringLiteral("[%1]").arg(setup.address.toString())
                                : setup.address.toString()),
                 unsigned(port));
    std::fflush(stdout);
    TerminationSignals termination([](int) { QCoreApplication::quit(); });
    QCoreApplication::exec();
    return 0;
}

} // namespace halvo
