// The line's web server (--serve) over a station's own history, through the
// real program: its API answers what --history prints, bad queries get a 400
// of their own, the metrics pass promtool, the page's events tell each
// change, a history that goes away costs answers and not the server, and the
// history is never written.

#include "history/LocalHistory.h"
#include "tests/app/JsonAndCsv.h"
#include "tests/app/LineServerClient.h"
#include "tests/history/LineCases.h"
#include "tests/history/RawDatabase.h"
#include "tests/history/StatsCases.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTcpSocket>
#include <QThread>
#include <QTimeZone>
#include <QUrl>

#include <gtest/gtest.h>

namespace halvo::test {
namespace {

const char kTwiceTried[] = "A0000000000000000000000000000001";

class LineServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = server.work.filePath(QStringLiteral("history.sqlite"));
        LocalHistoryOptions options;
        options.station = QStringLiteral("line-1");
        OpenedLocalHistory opened = LocalHistory::Open(path, options);
        ASSERT_TRUE(opened.history) << qPrintable(opened.error);
        history = std::move(opened.history);
        const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-3600);
        std::vector<TestJob> jobs(4);
        jobs[0].start.ampSerial = QByteArray::fromHex(kTwiceTried);
        jobs[0].start.port = QStringLiteral("sim-1");
        jobs[0].result = -3;
        jobs[1].start.ampSerial = QByteArray::fromHex(kTwiceTried);
        jobs[1].start.port = QStringLiteral("sim-2");
        jobs[1].result = 0;
        jobs[2].start.usbSerial = kHostileSerial;
        jobs[2].start.port = QStringLiteral("sim-1");
        jobs[2].result = 0;
        jobs[3].start.port = QStringLiteral("sim-3");
        for (size_t i = 0; i < jobs.size(); ++i) {
            jobs[i].start.started = start.addSecs(qint64(i) * 60);
            jobs[i].start.filePath = QStringLiteral("/srv/fw/<b>amp</b>.s");
            jobs[i].seconds = 12 + int(i);
        }
        ASSERT_NO_FATAL_FAILURE(WriteJobs(*history, jobs));
        Publish(Update({Port(QStringLiteral("sim-1"), QStringLiteral("working"), 40)}, true));
    }
    void Publish(const LineUpdate& update)
    {
        QString error;
        ASSERT_TRUE(history->PublishLine(update, &error)) << qPrintable(error);
    }
    // What the program prints with these arguments from the same history.
    QByteArray Printed(const QStringList& args)
    {
        Program p(args, QString());
        p.SetEnv(QStringLiteral("HALVO_HISTORY"), path);
        p.Start();
        const ProcessRun run = p.Finish();
        EXPECT_EQ(run.exitCode, 0) << run.err.constData();
        return run.out;
    }

    Program server{{}, QString()};
    QString path;
    std::unique_ptr<LocalHistory> history;
};

TEST_F(LineServerProcessTest, TheApiAnswersWhatTheHistoryPrintsAndNothingIsWritten)
{
    history.reset();
    const QByteArray jobsJson = Printed({QStringLiteral("--history"), QStringLiteral("--json")});
    const QByteArray jobsCsv = Printed({QStringLiteral("--history"), QStringLiteral("--csv")});
    const QByteArray stationStats = Printed({QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--by"),
                                             QStringLiteral("station"), QStringLiteral("--json")});
    const QByteArray before = FileAt(path);
    ASSERT_EQ(FileAt(path + QStringLiteral("-wal")), "(missing)") << "the writers' log was checkpointed";
    LineServer web(server);

    WebAnswer jobs = web.Get(QStringLiteral("/api/jobs"));
    EXPECT_EQ(jobs.status, 200);
    EXPECT_EQ(jobs.type, "application/json; charset=utf-8");
    EXPECT_EQ(jobs.json(), QJsonDocument::fromJson(jobsJson).object()) << jobs.body.constData();
    EXPECT_EQ(web.Get(QStringLiteral("/api/jobs?format=csv")).body, jobsCsv);
    const QJsonObject stats = web.Get(QStringLiteral("/api/stats?by=station")).json();
    EXPECT_EQ(stats, QJsonDocument::fromJson(stationStats).object());
    EXPECT_EQ(stats.value(QStringLiteral("rows")).toArray().at(0).toObject().value(QStringLiteral("amplifiers")).toInt(), 2);

    // The filters, and the failures ranked beside the figures of all.
    EXPECT_EQ(web.Get(QStringLiteral("/api/jobs?port=sim-1&limit=1")).json().value(QStringLiteral("rows")).toArray().size(), 1);
    EXPECT_EQ(web.Get(QStringLiteral("/api/jobs?result=-3")).json().value(QStringLiteral("rows")).toArray().size(), 1);
    const QJsonArray failures = web.Get(QStringLiteral("/api/stats")).json().value(QStringLiteral("failures")).toArray();
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0].toObject().value(QStringLiteral("result")).toInt(), -3);
    EXPECT_EQ(failures[0].toObject().value(QStringLiteral("count")).toInt(), 1);
    EXPECT_FALSE(failures[0].toObject().value(QStringLiteral("meaning")).toString().isEmpty());

    // An amplifier by a prefix of its serial number, or by its USB serial
    // string: its jobs oldest first, numbered.
    const QJsonArray tries =
        web.Get(QStringLiteral("/api/amplifier/a0000000")).json().value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(tries.size(), 2);
    EXPECT_EQ(tries[0].toObject().value(QStringLiteral("attempt")).toInt(), 1);
    EXPECT_EQ(tries[0].toObject().value(QStringLiteral("result")).toInt(), -3);
    EXPECT_EQ(tries[0].toObject().value(QStringLiteral("port")).toString(), QStringLiteral("sim-1"));
    EXPECT_EQ(tries[1].toObject().value(QStringLiteral("attempt")).toInt(), 2);
    EXPECT_EQ(tries[1].toObject().value(QStringLiteral("result")).toInt(), 0);
    const QJsonArray hostile =
        web.Get(QStringLiteral("/api/amplifier/") + QString::fromLatin1(QUrl::toPercentEncoding(kHostileSerial)))
            .json().value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(hostile.size(), 1);
    EXPECT_EQ(hostile[0].toObject().value(QStringLiteral("usb_serial")).toString(), kHostileSerial);

    // The line: text as it came.
    const QJsonObject line = web.Get(QStringLiteral("/api/line")).json();
    EXPECT_EQ(line.value(QStringLiteral("format")).toString(), QStringLiteral("halvo-loader-line"));
    EXPECT_EQ(line.value(QStringLiteral("format_version")).toInt(), 1);
    const QJsonArray stations = line.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(stations.size(), 1);
    const QJsonObject station = stations[0].toObject();
    EXPECT_EQ(station.value(QStringLiteral("station")).toString(), QStringLiteral("line-'1\"; DROP TABLE jobs; --"));
    EXPECT_TRUE(station.value(QStringLiteral("heard")).toBool());
    const QJsonObject port = station.value(QStringLiteral("ports")).toArray().at(0).toObject();
    EXPECT_EQ(port.value(QStringLiteral("state")).toString(), QStringLiteral("working"));
    EXPECT_EQ(port.value(QStringLiteral("percent")).toInt(), 40);
    EXPECT_EQ(port.value(QStringLiteral("usb_serial")).toString(), kHostileSerial);

    // A query value that cannot be taken: a 400 that says why, never SQL.
    const char* bad[] = {
        "/api/stats?by=week",          "/api/jobs?limit=abc",    "/api/jobs?limit=0",
        "/api/jobs?since=yesterday",   "/api/jobs?serial=XYZ",   "/api/jobs?bogus=1",
        "/api/jobs?limit=5&limit=6",   "/api/jobs?format=xml",   "/api/jobs?since=x'%20OR%201=1",
        "/api/amplifier/",             "/api/line?x=1",
        "/api/jobs?result=1.5",
    };
    const QString tooLong = QStringLiteral("/api/amplifier/") + QString(300, u'x');
    for (const QString& query : [&] {
             QStringList all;
             for (const char* b : bad)
                 all << QString::fromLatin1(b);
             return all << tooLong;
         }()) {
        SCOPED_TRACE(qPrintable(query));
        const WebAnswer a = web.Get(query);
        EXPECT_EQ(a.status, 400) << a.body.constData();
        EXPECT_EQ(a.json().value(QStringLiteral("format")).toString(), QStringLiteral("halvo-loader-error"));
        EXPECT_FALSE(a.json().value(QStringLiteral("error")).toString().isEmpty());
        EXPECT_FALSE(a.body.contains("SQL") || a.body.contains("sqlite")) << a.body.constData();
    }
    EXPECT_EQ(web.Get(QStringLiteral("/nothing.html")).status, 404);
    EXPECT_EQ(web.Get(QStringLiteral("/%2e%2e%2fetc%2fpasswd")).status, 404);

    // A client that asks for it gets its answer and the connection's end.
    {
        QTcpSocket raw;
        raw.connectToHost(QStringLiteral("127.0.0.1"), quint16(web.Port()));
        ASSERT_TRUE(raw.waitForConnected(5000));
        raw.write("GET /api/line HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        EXPECT_TRUE(WaitFor([&] {
            answer += raw.readAll();
            return raw.state() == QAbstractSocket::UnconnectedState;
        }));
        answer += raw.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.constData();
        EXPECT_TRUE(answer.contains("halvo-loader-line")) << answer.constData();
    }

    // Every answer, the page's files too, forbids what is not the server's own.
    for (const char* p : {"/api/line", "/api/jobs?limit=0", "/metrics", "/nothing.html"})
        EXPECT_EQ(web.Get(QString::fromLatin1(p)).policy, "default-src 'self'") << p;

    const ProcessRun stopped = web.Stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.constData();
    // SQLite's reader may make the empty log beside a file in WAL mode, never
    // write into it.
    EXPECT_EQ(FileAt(path), before) << "the history was written";
    const QByteArray wal = FileAt(path + QStringLiteral("-wal"));
    EXPECT_TRUE(wal.isEmpty() || wal == "(missing)") << wal.size();
}

// /metrics in Prometheus' text format, as promtool checks it: jobs by station
// and result, their seconds as a histogram, the ports by state, the
// heartbeat's age and the build; no serial number or file name in a label.
TEST_F(LineServerProcessTest, TheMetricsPassPromtoolAndNameNoAmplifier)
{
    LineServer web(server);
    const WebAnswer metrics = web.Get(QStringLiteral("/metrics"));
    ASSERT_EQ(metrics.status, 200);
    EXPECT_TRUE(metrics.type.startsWith("text/plain; version=0.0.4")) << metrics.type.constData();
    const QByteArray station = "station=\"line-'1\\\"; DROP TABLE jobs; --\"";
    for (const QByteArray& line : {
             QByteArray("halvo_jobs_total{station=\"line-1\",result=\"0\"} 2\n"),
             QByteArray("halvo_jobs_total{station=\"line-1\",result=\"-3\"} 1\n"),
             QByteArray("halvo_jobs_total{station=\"line-1\",result=\"unfinished\"} 1\n"),
             QByteArray("halvo_job_seconds_bucket{station=\"line-1\",le=\"20\"} 3\n"),
             QByteArray("halvo_job_seconds_count{station=\"line-1\"} 3\n"),
             QByteArray("halvo_job_seconds_sum{station=\"line-1\"} 39\n"),
             "halvo_ports{" + station + ",state=\"working\"} 1\n",
             "halvo_ports{" + station + ",state=\"failed\"} 0\n",
             "halvo_station_heartbeat_age_seconds{" + station + "} ",
             QByteArray("halvo_build_info{version=\"" HALVO_TEST_VERSION "\"} 1\n"),
         })
        EXPECT_TRUE(metrics.body.contains(line)) << line.constData() << "\n" << metrics.body.constData();
    EXPECT_FALSE(metrics.body.contains("A000000")) << metrics.body.constData();
    EXPECT_FALSE(metrics.body.contains("amp</b>")) << metrics.body.constData();
    EXPECT_FALSE(metrics.body.contains("onerror")) << metrics.body.constData();

    QProcess promtool;
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(promtool.waitForStarted()) << "promtool (Debian package prometheus) is needed";
    promtool.write(metrics.body);
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished());
    EXPECT_EQ(promtool.exitCode(), 0) << promtool.readAllStandardOutput().constData()
                                      << promtool.readAllStandardError().constData();
}

// The page's events give the line at once and again with each change.
TEST_F(LineServerProcessTest, ThePagesEventsTellEachChange)
{
    LineServer web(server);
    LiveEvents live(web);
    const auto portState = [](const QJsonObject& d) {
        return d.value(QStringLiteral("rows")).toArray().at(0).toObject().value(QStringLiteral("ports")).toArray()
            .at(0).toObject().value(QStringLiteral("state")).toString();
    };
    ASSERT_TRUE(live.WaitFor([&](const QJsonObject& d) { return portState(d) == QStringLiteral("working"); }));
    EXPECT_EQ(live.Type(), "text/event-stream");
    LivePort done = Port(QStringLiteral("sim-1"), QStringLiteral("done"), 100);
    done.result = 0;
    Publish(Update({done}));
    ASSERT_TRUE(live.WaitFor([&](const QJsonObject& d) { return portState(d) == QStringLiteral("done"); }));

    const ProcessRun stopped = web.Stop();
    EXPECT_EQ(stopped.exitCode, 0);
}

// A server started before any station has written its history answers 503
// until the history is there, and then what it holds.
// A line PC keeps its station and its page in one file: with --config the
// history is the file's, and so is the address when --serve names none.
TEST_F(LineServerProcessTest, AStationsConfigurationNamesTheHistoryAndTheAddress)
{
    history.reset();
    const QString elsewhere = server.work.filePath(QStringLiteral("line-history.sqlite"));
    ASSERT_TRUE(QFile::rename(path, elsewhere));
    auto configured = [&](const QByteArray& text) {
        const QString conf = server.work.filePath(QStringLiteral("station.conf"));
        QFile file(conf);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return conf;
    };
    const QByteArray historyLine = "history = " + QFile::encodeName(elsewhere) + "\n";
    {
        const QString conf = configured(historyLine + "serve = 127.0.0.1:0\n");
        server.SetEnv(QStringLiteral("HALVO_HISTORY"), QString());
        LineServer web(server, {QStringLiteral("--config"), conf}, {QStringLiteral("--serve")});
        EXPECT_EQ(web.Get(QStringLiteral("/api/jobs")).json().value(QStringLiteral("rows")).toArray().size(), 4);
        EXPECT_EQ(web.Stop().exitCode, 0);
    }
    EXPECT_FALSE(QFile::exists(path)) << "the test's own history was never opened";

    struct Refused {
        QByteArray conf;        // empty: no --config
        QStringList serve;
        const char* said;
    };
    const Refused refused[] = {
        {{}, {QStringLiteral("--serve")}, "--serve needs the port to listen on"},
        {historyLine, {QStringLiteral("--serve")}, "serve: the file names no address for the line's page"},
        {historyLine + "serve = nowhere:80\n", {QStringLiteral("--serve")}, "serve: \"nowhere:80\" is no [ADDRESS:]PORT"},
        {"colour = red\n", {QStringLiteral("--serve"), QStringLiteral("127.0.0.1:0")}, "unknown key \"colour\""},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.said);
        QStringList args;
        if (!r.conf.isEmpty())
            args << QStringLiteral("--config") << configured(r.conf);
        Program p(args + r.serve, QString());
        p.Start();
        const ProcessRun run = p.Finish();
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.contains(r.said)) << run.err.constData();
        EXPECT_EQ(run.err.count('\n'), 1) << run.err.constData();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
    }
}

TEST_F(LineServerProcessTest, AHistoryThatIsNotThereYetIsWaitedFor)
{
    history.reset();
    const QString away = path + QStringLiteral(".away");
    ASSERT_TRUE(QFile::rename(path, away));
    LineServer web(server);
    const WebAnswer gone = web.Get(QStringLiteral("/api/line"));
    EXPECT_EQ(gone.status, 503);
    EXPECT_EQ(gone.json().value(QStringLiteral("error")).toString(), QStringLiteral("the history cannot be read now"));
    EXPECT_EQ(web.Get(QStringLiteral("/metrics")).status, 503);
    EXPECT_FALSE(QFile::exists(path)) << "a server that only reads makes no history";
    // Still not there a few tries later: said once all the same.
    QThread::msleep(2500);
    EXPECT_EQ(web.Get(QStringLiteral("/api/line")).status, 503);
    ASSERT_TRUE(QFile::rename(away, path));
    ASSERT_TRUE(WaitFor([&] { return web.Get(QStringLiteral("/api/line")).status == 200; }));
    const ProcessRun stopped = web.Stop();
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_EQ(stopped.err.count("The history cannot be read: "), 1) << stopped.err.constData();
    EXPECT_TRUE(stopped.err.contains("The history is read again")) << stopped.err.constData();
}

// A connection that sends more than a request, or a request that does not
// end, is cut off; 200 connections open at once hold up neither the other
// clients nor the page's events; each kind of refusal is one line a second
// at most, and the server stays small.
TEST_F(LineServerProcessTest, WhatAClientSendsCostsBoundedMemoryAndHoldsUpNoOne)
{
    LineServer web(server);
    const auto connect = [&] {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(web.Port()));
        EXPECT_TRUE(socket->waitForConnected(5000));
        return socket;
    };
    const auto cutOff = [](QTcpSocket& socket, int ms) {
        return WaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    };

    // A request of a megabyte: cut off unanswered, ten times over.
    for (int i = 0; i < 10; ++i) {
        std::unique_ptr<QTcpSocket> big = connect();
        big->write("GET /api/line HTTP/1.1\r\nHost: x\r\nX-Big: " + QByteArray(1 << 20, 'a') + "\r\n\r\n");
        EXPECT_TRUE(cutOff(*big, 10000));
        EXPECT_FALSE(big->readAll().startsWith("HTTP/1.1 200"));
    }
    // A header without an end: cut off after its time.
    std::unique_ptr<QTcpSocket> endless = connect();
    endless->write("GET /api/line HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(cutOff(*endless, 15000));

    // 200 connections at once, each half a request: the page's events and
    // the other clients go on.
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < 200; ++i) {
        crowd.push_back(connect());
        crowd.back()->write("GET /api/line HTTP/1.1\r\n");
    }
    LiveEvents live(web);
    ASSERT_TRUE(live.WaitFor([](const QJsonObject& d) { return !d.isEmpty(); }));
    Publish(Update({Port(QStringLiteral("sim-1"), QStringLiteral("done"), 100)}));
    EXPECT_TRUE(live.WaitFor([](const QJsonObject& d) {
        return d.value(QStringLiteral("rows")).toArray().at(0).toObject().value(QStringLiteral("ports")).toArray()
                   .at(0).toObject().value(QStringLiteral("state")).toString() == QStringLiteral("done");
    }));
    EXPECT_EQ(web.Get(QStringLiteral("/api/line")).status, 200);
    EXPECT_EQ(web.Get(QStringLiteral("/metrics")).status, 200);

    const QByteArray status = FileAt(QStringLiteral("/proc/%1/status").arg(server.process.processId()));
    const qsizetype at = status.indexOf("VmRSS:");
    ASSERT_GE(at, 0);
    const qint64 rssKiB = status.mid(at + 6, status.indexOf('\n', at) - at - 6).trimmed().split(' ').front().toLongLong();
    EXPECT_LT(rssKiB, 60 * 1024) << "the server's own memory";

    const ProcessRun stopped = web.Stop();
    EXPECT_EQ(stopped.exitCode, 0);
    const QList<QByteArray> lines = stopped.err.split('\n');
    const auto count = [&](const char* text) {
        return std::count_if(lines.begin(), lines.end(), [&](const QByteArray& l) { return l.contains(text); });
    };
    EXPECT_GE(count("A request of more than 16384 bytes was refused"), 1) << stopped.err.constData();
    EXPECT_LT(count("A request of more than 16384 bytes was refused"), 10) << "one line a second at most";
    EXPECT_GE(count("A request that did not end within 5 s was cut off"), 1) << stopped.err.constData();
    EXPECT_FALSE(stopped.err.contains("QIODevice")) << stopped.err.constData();
}

// A station whose heartbeat is more than 10 s old, and whose shift has not
// ended, is not heard from; one whose shift ended is heard from however long
// ago that was.
TEST_F(LineServerProcessTest, AStationSilentForMoreThanTenSecondsIsNotHeardFrom)
{
    const auto heard = [&](LineServer& web) {
        const QJsonObject s = web.Get(QStringLiteral("/api/line")).json().value(QStringLiteral("rows")).toArray().at(0).toObject();
        EXPECT_FALSE(s.isEmpty());
        return s.value(QStringLiteral("heard")).toBool();
    };
    LineServer web(server);
    EXPECT_TRUE(heard(web));
    RawDatabase raw(path);
    raw.Exec(QStringLiteral("UPDATE line_stations SET heartbeat = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-9 seconds')"));
    EXPECT_TRUE(heard(web));
    raw.Exec(QStringLiteral("UPDATE line_stations SET heartbeat = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-12 seconds')"));
    EXPECT_FALSE(heard(web));
    EXPECT_GE(web.Get(QStringLiteral("/api/line")).json().value(QStringLiteral("rows")).toArray().at(0).toObject()
                  .value(QStringLiteral("seconds_since_heartbeat")).toInt(), 12);
    Publish(Update({}, false, true));
    raw.Exec(QStringLiteral("UPDATE line_stations SET heartbeat = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-3600 seconds')"));
    EXPECT_TRUE(heard(web)) << "a shift that ended is not a station gone silent";
}

} // namespace
} // namespace halvo::test
