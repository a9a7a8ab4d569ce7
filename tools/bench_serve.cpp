// Benchmark of the line's web server (not a test): a central PostgreSQL
// history (a throwaway server of its own) with a million jobs of eight
// stations, the eight publishing their ports' live state as stations do
// (each port's progress once a second), and the real program serving it
// (--serve). Then:
//   - each /api/ answer for a day's range alone, 20 times (its median: what
//     it costs the server), then 20 clients at once round and round them
//     while a scraper reads /metrics every 5 s; the table gives each
//     answer's median and 95th percentile;
//   - a page's event stream is timed from a station's publication (its commit
//     in the central history) to the event that carries it;
//   - the server's own memory (VmRSS, and its peak VmHWM) at the end.
//
//   halvo-bench-serve [SECONDS] [ROWS]

#include "history/CentralHistory.h"
#include "tools/HistoryTestbed.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace halvo;
using Clock = std::chrono::steady_clock;

namespace {

struct BenchFailure {
    QString what;
};

[[noreturn]] void Fail(const QString& what)
{
    throw BenchFailure{what};
}

void Exec(const QString& connection, const QString& sql)
{
    QSqlQuery q(QSqlDatabase::database(connection, false));
    if (!q.exec(sql))
        Fail(sql + QStringLiteral(": ") + q.lastError().text());
}

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// One GET on a connection of its own; the status, or 0.
int Get(int port, const std::string& path)
{
    const int fd = Connect(port);
    if (fd < 0)
        return 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) {
        ::close(fd);
        return 0;
    }
    std::string answer;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        answer.append(buf, size_t(n));
    ::close(fd);
    return answer.size() > 12 && answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

QString Status(qint64 pid, const char* field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return QString::fromLatin1(line.mid(qstrlen(field))).simplified();
    return {};
}

int Bench(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int64_t rows = argc > 2 ? std::max<int64_t>(8, std::atoll(argv[2])) : 1000000;
    constexpr int kStations = 8;
    constexpr int kPorts = 4;
    constexpr int kClients = 20;

    PostgresServer server;
    QString error;
    if (!server.Start(&error) || !server.MakeDatabase(QStringLiteral("line"), QStringLiteral("line"),
                                                      QStringLiteral("line-pw"), &error))
        Fail(error);
    const QString url = server.Url(QStringLiteral("line"), QStringLiteral("line-pw"), QStringLiteral("line"));
    QString why;
    const std::optional<CentralHistoryUrl> parsed = CentralHistoryUrl::Parse(url, &why);
    {
        OpenedCentralHistory opened = CentralHistory::Open(*parsed);
        if (!opened.history)
            Fail(opened.error);
    }
    // The stations' jobs, interleaved: a job a minute on the line, each
    // amplifier tried about twice.
    std::fprintf(stderr, "Generating %lld jobs of %d stations...\n", static_cast<long long>(rows), kStations);
    QElapsedTimer filling;
    filling.start();
    const int64_t firstStart = 1704067200;
    {
        QSqlDatabase db = server.Superuser(QStringLiteral("line"), QStringLiteral("fill"));
        if (!db.open())
            Fail(db.lastError().text());
        for (int s = 0; s < kStations; ++s) {
            GeneratedJobs jobs;
            jobs.count = rows / kStations;
            jobs.station = QStringLiteral("line-%1").arg(s + 1);
            jobs.firstStart = firstStart + s * 60;
            jobs.spacingSeconds = 60 * kStations;
            jobs.sent = true;
            if (!WriteGeneratedJobs(QStringLiteral("fill"), true, jobs, &error))
                Fail(error);
        }
        Exec(QStringLiteral("fill"), QStringLiteral("UPDATE jobs SET amp_serial = upper(md5((id / 2)::text))"));
        Exec(QStringLiteral("fill"), QStringLiteral("VACUUM ANALYZE jobs"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    std::fprintf(stderr, "  written in %.1f s\n", double(filling.elapsed()) / 1000);
    // A day's range: the last whole day of the jobs.
    const int64_t lastStart = firstStart + (rows / kStations - 1) * 60 * kStations;
    const QDateTime dayStart = QDateTime::fromSecsSinceEpoch(lastStart, QTimeZone::utc()).addDays(-1);
    const QString since = QDate(dayStart.date()).toString(Qt::ISODate);
    const QString until = QDate(dayStart.date().addDays(1)).toString(Qt::ISODate);
    QString serial;
    {
        QSqlDatabase db = server.Superuser(QStringLiteral("line"), QStringLiteral("look"));
        db.open();
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT amp_serial FROM jobs WHERE started >= '%1' ORDER BY id LIMIT 1").arg(since));
        if (q.next())
            serial = q.value(0).toString();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("look"));

    // The eight stations, publishing as they would: a port's progress once a
    // second, its state at once; each publication's commit time kept.
    std::atomic<bool> stop = false;
    std::mutex publishedMutex;
    std::map<QString, Clock::time_point> published;   // "station port percent" -> its commit
    std::vector<std::thread> stations;
    for (int s = 0; s < kStations; ++s) {
        stations.emplace_back([&, s] {
            OpenedCentralHistory opened = CentralHistory::Open(*parsed);
            if (!opened.history)
                return;
            LineUpdate update;
            update.station.station = QStringLiteral("line-%1").arg(s + 1);
            update.station.shift = QStringLiteral("station");
            update.station.shiftStarted = QDateTime::currentDateTimeUtc();
            update.newShift = true;
            QString e;
            opened.history->PublishLine(update, &e);
            update.newShift = false;
            for (int tick = 0; !stop; ++tick) {
                update.ports.clear();
                for (int p = 0; p < kPorts; ++p) {
                    LivePort port;
                    port.port = QStringLiteral("sim-%1").arg(p + 1);
                    port.state = QStringLiteral("working");
                    port.phase = QStringLiteral("programming");
                    port.percent = (tick * 7 + p) % 101;
                    port.usbSerial = QStringLiteral("SIM%1").arg(p + 1);
                    port.jobStarted = update.station.shiftStarted;
                    update.ports.push_back(port);
                }
                if (!opened.history->PublishLine(update, &e))
                    std::fprintf(stderr, "  a publication failed: %s\n", qPrintable(e));
                {
                    std::lock_guard lock(publishedMutex);
                    published[update.station.station + QStringLiteral(" %1").arg(*update.ports[0].percent)] = Clock::now();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 + s * 7));
            }
        });
    }

    // The server.
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HALVO_HISTORY"), url);
    env.insert(QStringLiteral("HALVO_HISTORY_LOCAL"), dir.filePath(QStringLiteral("empty.sqlite")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir.filePath(QStringLiteral("config")));
    QProcess serve;
    serve.setProcessEnvironment(env);
    serve.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    serve.start(QStringLiteral(HALVO_LOADER_PATH), {QStringLiteral("--serve"), QStringLiteral("127.0.0.1:0")});
    if (!serve.waitForReadyRead(20000))
        Fail(QStringLiteral("the server did not start"));
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("on http://127\\.0\\.0\\.1:(\\d+)/")).match(QString::fromUtf8(serve.readAllStandardOutput()));
    if (!m.hasMatch())
        Fail(QStringLiteral("the server did not say its port"));
    const int port = m.captured(1).toInt();

    // A page's events: each publication's arrival, from its commit.
    std::vector<double> pushMs;
    std::thread page([&] {
        const int fd = Connect(port);
        const std::string request = "GET /api/events HTTP/1.1\r\nHost: bench\r\n\r\n";
        if (fd < 0 || ::write(fd, request.data(), request.size()) < 0)
            return;
        timeval timeout{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string buffer;
        std::map<QString, int> lastPercent;
        char buf[65536];
        while (!stop) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                continue;
            const Clock::time_point now = Clock::now();
            buffer.append(buf, size_t(n));
            size_t end;
            while ((end = buffer.find("\n\n")) != std::string::npos) {
                const QString event = QString::fromStdString(buffer.substr(0, end));
                buffer.erase(0, end + 2);
                // Each station's first port: a percent not seen before is news.
                static const QRegularExpression station(
                    QStringLiteral("\"ports\":\\[\\{[^}]*\"percent\":(\\d+)[^]]*\\][^}]*\"station\":\"([^\"]+)\""));
                auto it = station.globalMatch(event);
                while (it.hasNext()) {
                    const auto s = it.next();
                    const QString name = s.captured(2);
                    const int percent = s.captured(1).toInt();
                    if (lastPercent[name] == percent)
                        continue;
                    lastPercent[name] = percent;
                    std::lock_guard lock(publishedMutex);
                    const auto at = published.find(name + QStringLiteral(" %1").arg(percent));
                    if (at != published.end())
                        pushMs.push_back(std::chrono::duration<double, std::milli>(now - at->second).count());
                }
            }
        }
        ::close(fd);
    });

    // The answers for a day's range.
    const std::vector<std::pair<const char*, std::string>> answers = {
        {"/api/line", "/api/line"},
        {"/api/stats (all)", ("/api/stats?since=" + since + "&until=" + until).toStdString()},
        {"/api/stats?by=station", ("/api/stats?by=station&since=" + since + "&until=" + until).toStdString()},
        {"/api/stats?by=hour", ("/api/stats?by=hour&since=" + since + "&until=" + until).toStdString()},
        {"/api/jobs (a page of 50)", ("/api/jobs?limit=50&since=" + since + "&until=" + until).toStdString()},
        {"/api/amplifier/SERIAL", ("/api/amplifier/" + serial).toStdString()},
    };
    std::atomic<int> failed = 0;
    const auto timed = [&](const std::string& path) {
        const Clock::time_point t = Clock::now();
        const int status = Get(port, path);
        if (status != 200 && failed++ == 0)
            std::fprintf(stderr, "  %s answered %d\n", path.c_str(), status);
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    // Alone first: what each answer costs the server.
    std::map<std::string, std::vector<double>> alone;
    for (int round = 0; round < 20; ++round) {
        for (const auto& [name, path] : answers)
            alone[name].push_back(timed(path));
        alone["/metrics"].push_back(timed("/metrics"));
    }
    // Then 20 clients, round and round, while a scraper reads /metrics
    // every 5 s.
    std::mutex timesMutex;
    std::map<std::string, std::vector<double>> times;
    std::vector<std::thread> clients;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (size_t i = size_t(c); Clock::now() < end; ++i) {
                const auto& [name, path] = answers[i % answers.size()];
                const double ms = timed(path);
                std::lock_guard lock(timesMutex);
                times[name].push_back(ms);
            }
        });
    }
    clients.emplace_back([&] {
        while (Clock::now() < end) {
            const double ms = timed("/metrics");
            {
                std::lock_guard lock(timesMutex);
                times["/metrics"].push_back(ms);
            }
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
    });
    for (std::thread& t : clients)
        t.join();
    const QString rss = Status(serve.processId(), "VmRSS:");
    const QString hwm = Status(serve.processId(), "VmHWM:");
    stop = true;
    for (std::thread& t : stations)
        t.join();
    page.join();
    serve.terminate();
    serve.waitForFinished(10000);

    std::printf("%lld jobs of %d stations in the central history, %d stations publishing %d ports each,\n"
                "%d clients for %d s, a day's range (%s to %s)\n",
                static_cast<long long>(rows), kStations, kStations, kPorts, kClients, seconds, qPrintable(since),
                qPrintable(until));
    std::printf("%-28s %9s %8s %9s %9s\n", "answer", "alone", "requests", "median", "95th");
    std::vector<double> all;
    for (const auto& [name, path] : answers) {
        const std::vector<double>& t = times[name];
        all.insert(all.end(), t.begin(), t.end());
        std::printf("%-28s %7.1fms %8zu %7.1fms %7.1fms\n", name, Percentile(alone[name], 0.5), t.size(),
                    Percentile(t, 0.5), Percentile(t, 0.95));
    }
    std::printf("%-28s %9s %8zu %7.1fms %7.1fms\n", "all /api/ answers", "", all.size(), Percentile(all, 0.5),
                Percentile(all, 0.95));
    std::printf("%-28s %7.1fms %8zu %7.1fms %7.1fms\n", "/metrics (every 5 s)", Percentile(alone["/metrics"], 0.5),
                times["/metrics"].size(), Percentile(times["/metrics"], 0.5), Percentile(times["/metrics"], 0.95));
    std::printf("answers that were not 200: %d\n", failed.load());
    std::printf("publication to the page's event: %zu events, median %.1f ms, 95th %.1f ms, slowest %.1f ms\n",
                pushMs.size(), Percentile(pushMs, 0.5), Percentile(pushMs, 0.95), Percentile(pushMs, 1.0));
    std::printf("the server's memory: VmRSS %s, peak VmHWM %s\n", qPrintable(rss), qPrintable(hwm));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    try {
        return Bench(argc, argv);
    } catch (const BenchFailure& failure) {
        std::fprintf(stderr, "halvo-bench-serve: %s\n", qPrintable(failure.what));
        return 1;
    }
}
