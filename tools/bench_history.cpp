// Benchmark of the job history at a line's scale (not a test): a million
// generated jobs in a station's SQLite history and in a central PostgreSQL
// history (a throwaway server of its own), and the real program run against
// each: `--history --limit 50` and `--history --stats --by day`; then
// `--history --sync` of 10,000 rows kept on a station. Each command runs RUNS
// times (default 5); the table gives the median and the slowest, wall time of
// the whole process.
//
//   halvo-bench-history [RUNS] [ROWS]

#include "history/CentralHistory.h"
#include "history/LocalHistory.h"
#include "tools/HistoryTestbed.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace halvo;

namespace {

// A failure that ends the benchmark: thrown, so that the server and the
// folders are removed on the way out (std::exit would leave the server
// running).
struct BenchFailure {
    QString what;
};

[[noreturn]] void Fail(const QString& what)
{
    throw BenchFailure{what};
}

struct Timing {
    double median = 0;
    double slowest = 0;
};

Timing Measure(int runs, const std::function<void()>& before, const std::function<bool()>& run)
{
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        if (before)
            before();
        QElapsedTimer timer;
        timer.start();
        if (!run())
            Fail(QStringLiteral("a run failed"));
        seconds.push_back(double(timer.nsecsElapsed()) / 1e9);
    }
    std::sort(seconds.begin(), seconds.end());
    return {seconds[seconds.size() / 2], seconds.back()};
}

// The program, its output thrown away; whether it exited with 0.
bool RunProgram(const QStringList& args, const QProcessEnvironment& env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(HALVO_LOADER_PATH), args);
    // waitForFinished gives false when the program did not start or ran past ten minutes. The exit
    // code has a meaning only after a normal exit, so a crash is ruled out first.
    return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs statements on a connection of the benchmark's own.
void Exec(const QString& connection, const QString& sql)
{
    // false looks the connection up without opening it, so main must have opened it under this
    // name before.
    QSqlQuery q(QSqlDatabase::database(connection, false));
    if (!q.exec(sql))
        Fail(sql + QStringLiteral(": ") + q.lastError().text());
}

// Rows are generated as already sent; for the spool history, unsend in main takes that back before
// each sync run. The time printed here is progress information and not part of the table.
void Fill(const QString& connection, bool central, int64_t count, const QString& station)
{
    GeneratedJobs jobs;
    jobs.count = count;
    jobs.station = station;
    jobs.sent = true;
    QString error;
    QElapsedTimer timer;
    timer.start();
    if (!WriteGeneratedJobs(connection, central, jobs, &error))
        Fail(error);
    std::fprintf(stderr, "  %lld rows written into the %s history in %.1f s\n", static_cast<long long>(count),
                 central ? "central" : "local", double(timer.elapsed()) / 1000);
}

int Bench(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int64_t rows = argc > 2 ? std::max<int64_t>(1, std::atoll(argv[2])) : 1000000;
    constexpr int64_t kSpooled = 10000;

    PostgresServer server;
    QString error;
    if (!server.Start(&error) || !server.MakeDatabase(QStringLiteral("bench"), QStringLiteral("bench"),
                                                      QStringLiteral("bench-pw"), &error) ||
        !server.MakeDatabase(QStringLiteral("spool"), QStringLiteral("spool"), QStringLiteral("spool-pw"), &error))
        Fail(error);
    const QString benchUrl = server.Url(QStringLiteral("bench"), QStringLiteral("bench-pw"), QStringLiteral("bench"));
    const QString spoolUrl = server.Url(QStringLiteral("spool"), QStringLiteral("spool-pw"), QStringLiteral("spool"));
    QTemporaryDir dir;
    const QString localPath = dir.filePath(QStringLiteral("history.sqlite"));
    const QString spoolPath = dir.filePath(QStringLiteral("spool.sqlite"));

    std::fprintf(stderr, "Generating %lld jobs on each engine...\n", static_cast<long long>(rows));
    for (const QString& path : {localPath, spoolPath}) {
        OpenedLocalHistory opened = LocalHistory::Open(path);
        if (!opened.history)
            Fail(opened.error);
    }
    for (const QString& url : {benchUrl, spoolUrl}) {
        QString why;
        const auto parsed = CentralHistoryUrl::Parse(url, &why);
        OpenedCentralHistory opened = CentralHistory::Open(*parsed);
        if (!opened.history)
            Fail(opened.error);
    }
    {
        QSqlDatabase local = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("local"));
        local.setDatabaseName(localPath);
        QSqlDatabase spool = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("spool"));
        spool.setDatabaseName(spoolPath);
        QSqlDatabase central = server.Superuser(QStringLiteral("bench"), QStringLiteral("central"));
        QSqlDatabase centralSpool = server.Superuser(QStringLiteral("spool"), QStringLiteral("central-spool"));
        if (!local.open() || !spool.open() || !central.open() || !centralSpool.open())
            Fail(QStringLiteral("cannot open the benchmark's own connections"));
        Fill(QStringLiteral("local"), false, rows, QStringLiteral("bench"));
        Fill(QStringLiteral("central"), true, rows, QStringLiteral("bench"));
        Fill(QStringLiteral("spool"), false, kSpooled, QStringLiteral("spool"));
        // As a server's autovacuum would have left a table that has grown.
        Exec(QStringLiteral("central"), QStringLiteral("VACUUM ANALYZE jobs"));
        Exec(QStringLiteral("local"), QStringLiteral("ANALYZE"));
    }

    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    base.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    base.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir.filePath(QStringLiteral("config")));
    QProcessEnvironment localEnv = base;
    localEnv.insert(QStringLiteral("HALVO_HISTORY"), localPath);
    QProcessEnvironment centralEnv = base;
    centralEnv.insert(QStringLiteral("HALVO_HISTORY"), benchUrl);
    centralEnv.insert(QStringLiteral("HALVO_HISTORY_LOCAL"), dir.filePath(QStringLiteral("empty.sqlite")));
    QProcessEnvironment spoolEnv = base;
    spoolEnv.insert(QStringLiteral("HALVO_HISTORY"), spoolUrl);
    spoolEnv.insert(QStringLiteral("HALVO_HISTORY_LOCAL"), spoolPath);

    struct Line {
        const char* what;
        Timing timing;
    };
    std::vector<Line> lines;
    const QStringList limit = {QStringLiteral("--history"), QStringLiteral("--limit"), QStringLiteral("50")};
    const QStringList stats = {QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--by"),
                               QStringLiteral("day")};
    // Once each first: the page cache holds the files, as it would on a
    // station that reads its history now and then.
    RunProgram(limit, localEnv);
    RunProgram(stats, localEnv);
    RunProgram(limit, centralEnv);
    RunProgram(stats, centralEnv);
    lines.push_back({"SQLite: --history --limit 50", Measure(runs, {}, [&] { return RunProgram(limit, localEnv); })});
    lines.push_back({"SQLite: --history --stats --by day", Measure(runs, {}, [&] { return RunProgram(stats, localEnv); })});
    lines.push_back({"PostgreSQL: --history --limit 50", Measure(runs, {}, [&] { return RunProgram(limit, centralEnv); })});
    lines.push_back(
        {"PostgreSQL: --history --stats --by day", Measure(runs, {}, [&] { return RunProgram(stats, centralEnv); })});
    // Every run sends the same 10,000 rows to an empty central history.
    const auto unsend = [] {
        Exec(QStringLiteral("spool"), QStringLiteral("UPDATE jobs SET sent_revision = 0"));
        Exec(QStringLiteral("central-spool"), QStringLiteral("TRUNCATE jobs"));
    };
    lines.push_back({"--history --sync of 10,000 rows", Measure(runs, unsend, [&] {
                         return RunProgram({QStringLiteral("--history"), QStringLiteral("--sync")}, spoolEnv);
                     })});
    lines.push_back({"--version (the process alone)", Measure(runs, {}, [&] {
                         return RunProgram({QStringLiteral("--version")}, base);
                     })});

    std::printf("%lld jobs on each engine, %d runs each, wall time of the process\n", static_cast<long long>(rows), runs);
    std::printf("%-42s %9s %9s\n", "command", "median", "slowest");
    for (const Line& l : lines)
        std::printf("%-42s %8.3fs %8.3fs\n", l.what, l.timing.median, l.timing.slowest);
    for (const char* name : {"local", "spool", "central", "central-spool"}) {
        QSqlDatabase::database(QString::fromLatin1(name), false).close();
        QSqlDatabase::removeDatabase(QString::fromLatin1(name));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    try {
        return Bench(argc, argv);
    } catch (const BenchFailure& failure) {
        std::fprintf(stderr, "halvo-bench-history: %s\n", qPrintable(failure.what));
        return 1;
    }
}
