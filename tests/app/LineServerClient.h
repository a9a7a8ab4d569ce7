#pragma once
// The line's web server (--serve) as a browser or a scraper meets it: the
// real program listening on a free port of 127.0.0.1, asked over HTTP, and
// its stream of live updates.

#include "tests/app/ProgramRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace halvo::test {

struct WebAnswer {
    int status = 0;
    QByteArray type;
    QByteArray policy;   // Content-Security-Policy
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Runs the loop until `done` or `ms` have passed.
inline bool WaitFor(const std::function<bool()>& done, int ms = 10000)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

class LineServer {
public:
    // `program` set up by the test (its history's environment), then started
    // with the arguments before, then `serve` (--serve 127.0.0.1:0).
    explicit LineServer(Program& program, const QStringList& before = {},
                        const QStringList& serve = {QStringLiteral("--serve"), QStringLiteral("127.0.0.1:0")})
        : program_(program)
    {
        program_.process.setArguments(before + serve);
        program_.Start();
        const QRegularExpression serving(QStringLiteral("on http://127\\.0\\.0\\.1:(\\d+)/\\n"));
        WaitFor([&] {
            out_ += program_.process.readAllStandardOutput();
            return serving.match(QString::fromUtf8(out_)).hasMatch() ||
                   program_.process.state() == QProcess::NotRunning;
        });
        const QRegularExpressionMatch m = serving.match(QString::fromUtf8(out_));
        EXPECT_TRUE(m.hasMatch()) << out_.constData() << program_.process.readAllStandardError().constData();
        port_ = m.captured(1).toInt();
    }
    ~LineServer() { Stop(); }

    // SIGTERM: the server ends with 0.
    ProcessRun Stop()
    {
        if (program_.process.state() == QProcess::NotRunning)
            return {};
        program_.process.terminate();
        ProcessRun run = program_.Finish();
        run.out.prepend(out_);
        return run;
    }

    QString Url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
    WebAnswer Get(const QString& path)
    {
        QNetworkRequest request{QUrl(Url(path))};
        std::unique_ptr<QNetworkReply> reply(network_.get(request));
        EXPECT_TRUE(WaitFor([&] { return reply->isFinished(); })) << qPrintable(path);
        WebAnswer a;
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        a.type = reply->rawHeader("Content-Type");
        a.policy = reply->rawHeader("Content-Security-Policy");
        a.body = reply->readAll();
        return a;
    }
    int Port() const { return port_; }

private:
    Program& program_;
    QByteArray out_;
    int port_ = 0;
    QNetworkAccessManager network_;
};

// A page's stream of live updates (/api/events): the documents it was sent.
class LiveEvents {
public:
    explicit LiveEvents(const LineServer& server)
    {
        reply_.reset(network_.get(QNetworkRequest{QUrl(server.Url(QStringLiteral("/api/events")))}));
        QObject::connect(reply_.get(), &QIODevice::readyRead, [this] {
            buffer_ += reply_->readAll();
            qsizetype end;
            while ((end = buffer_.indexOf("\n\n")) >= 0) {
                const QByteArray event = buffer_.left(end);
                buffer_.remove(0, end + 2);
                if (event.startsWith("data: "))
                    documents.push_back(QJsonDocument::fromJson(event.mid(6)).object());
            }
        });
    }
    // Waits for a document for which `wanted` holds.
    bool WaitFor(const std::function<bool(const QJsonObject&)>& wanted, int ms = 10000)
    {
        return test::WaitFor(
            [&] {
                for (const QJsonObject& d : documents)
                    if (wanted(d))
                        return true;
                return false;
            },
            ms);
    }
    QByteArray Type() const { return reply_->rawHeader("Content-Type"); }
    std::vector<QJsonObject> documents;

private:
    QNetworkAccessManager network_;
    std::unique_ptr<QNetworkReply> reply_;
    QByteArray buffer_;
};

} // namespace halvo::test
