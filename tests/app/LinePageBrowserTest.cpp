// The line's page in a real browser (Debian's Chromium driven by
// playwright-core: tests/browser/line-page.mjs): a station on simulated
// amplifiers arriving over time, with a central PostgreSQL history, and the
// line's server over that history. The Line view's tiles go through the
// states the station's own status lines say, the Yield view's figures are
// those of --history --stats --json for its range, a failure leads to its
// jobs, the Amplifier view shows both attempts of a twice-tried amplifier,
// a hostile USB serial string is shown as text and runs nothing, and the page
// logs no console error and asks nothing of another server. Never skipped:
// a machine without Chromium or playwright-core fails it (tools/install-deps
// installs both).

#include "core/StatusLine.h"
#include "history/HistoryRows.h"
#include "tests/app/JsonAndCsv.h"
#include "tests/app/LineServerClient.h"
#include "tests/app/StatusLines.h"
#include "tests/history/CentralServer.h"
#include "tests/history/LineCases.h"
#include "tools/SampleFirmware.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace halvo::test {
namespace {

// The program with its jobs in the central history, as a station of the line.
void OfTheLine(Program& p, const CentralDatabase& central, const QString& station)
{
    p.SetEnv(QStringLiteral("HALVO_HISTORY"), central.url);
    p.SetEnv(QStringLiteral("HALVO_HISTORY_LOCAL"), p.work.filePath(QStringLiteral("history.sqlite")));
    p.SetEnv(QStringLiteral("HALVO_STATION"), station);
}

int ResultLines(const QByteArray& status)
{
    int n = 0;
    for (const QByteArray& line : StatusLinesOf(status))
        n += line.contains(" result ") ? 1 : 0;
    return n;
}

// The states a port's tile should go through, from the station's result
// lines: working, then done or failed, for each job.
std::map<QString, QStringList> StatesFromResults(const QByteArray& status)
{
    std::map<QString, QStringList> states;
    for (const QByteArray& line : StatusLinesOf(status)) {
        const std::optional<PortStatusLine> read = ParsePortStatusLine(line.toStdString());
        if (read && read->line.kind == StatusLine::Kind::Result)
            states[QString::fromStdString(read->port)]
                << QStringLiteral("working") << (read->line.code == 0 ? QStringLiteral("done") : QStringLiteral("failed"));
    }
    return states;
}

TEST(LinePageBrowserTest, ThePageShowsTheLineAsTheStationSaysAndRunsNothingItShows)
{
    PostgresServer* server = nullptr;
    const CentralDatabase central = MakeCentralDatabase(&server);
    ASSERT_TRUE(server);

    // The server first: it waits for the history the station makes.
    Program viewer({}, QString());
    OfTheLine(viewer, central, QStringLiteral("viewer"));
    LineServer web(viewer);

    QProcess browser;
    browser.setWorkingDirectory(QStringLiteral(HALVO_BROWSER_TESTS_DIR));
    browser.start(QStringLiteral("node"), {QStringLiteral("line-page.mjs"), web.Url(QStringLiteral("/")),
                                           viewer.work.path()});
    ASSERT_TRUE(browser.waitForStarted()) << "node (Debian package nodejs) is needed";

    // sim-1 and sim-3 are programmed; sim-2's image is rejected, it is taken
    // off and plugged in again, and rejected again; sim-3's USB serial string
    // is markup.
    Program station({QStringLiteral("--status-fd"), QStringLiteral("3"), QStringLiteral("--station"),
                     QStringLiteral("fw.s")},
                    QString(), true);
    OfTheLine(station, central, QStringLiteral("line-1"));
    station.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    station.SetEnv(QStringLiteral("HALVO_SIM"),
                   QStringLiteral("amps=3,2:arrive=1500,3:arrive=3000,2:reject,2:replug-after=800,"
                                  "1:unplug-after=300,2:unplug-after=300,3:unplug-after=300,3:serial=") +
                       kHostileSerial);
    station.Start();
    // When each result line was there to read, on the machine's clock.
    std::map<QString, std::vector<qint64>> resultAt;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::map<QString, size_t> results;
            for (const QByteArray& line : StatusLinesOf(station.File("status.txt"))) {
                const std::optional<PortStatusLine> read = ParsePortStatusLine(line.toStdString());
                if (!read || read->line.kind != StatusLine::Kind::Result)
                    continue;
                std::vector<qint64>& at = resultAt[QString::fromStdString(read->port)];
                if (++results[QString::fromStdString(read->port)] > at.size())
                    at.push_back(QDateTime::currentMSecsSinceEpoch());
            }
            return ResultLines(station.File("status.txt")) >= 4;
        },
        120000))
        << station.File("status.txt").constData() << browser.readAllStandardError().constData();
    const QByteArray status = station.File("status.txt");

    // The amplifier tried twice, by its serial number, once the station has
    // forwarded its last row.
    QJsonArray triedRows;
    ASSERT_TRUE(WaitFor(
        [&] {
            Program reader({QStringLiteral("--history"), QStringLiteral("--json"), QStringLiteral("--amp"),
                            QStringLiteral("sim-2")},
                           QString());
            OfTheLine(reader, central, QStringLiteral("line-1"));
            reader.Start();
            triedRows = JsonRows(reader.Finish());
            return triedRows.size() == 2 && triedRows[0].toObject().value(QStringLiteral("result")).isDouble();
        },
        30000));
    const QString serial = triedRows[0].toObject().value(QStringLiteral("amp_serial")).toString();
    ASSERT_EQ(serial.size(), 32);

    browser.write(QByteArrayLiteral("go ") + serial.toLatin1() + '\n');
    ASSERT_TRUE(browser.waitForFinished(120000)) << browser.readAllStandardError().constData();
    const QByteArray said = browser.readAllStandardOutput();
    ASSERT_EQ(browser.exitCode(), 0) << said.constData() << browser.readAllStandardError().constData();
    const QJsonObject seen = QJsonDocument::fromJson(said).object();
    ASSERT_FALSE(seen.isEmpty()) << said.constData();
    station.process.terminate();
    station.Finish();

    // Nothing went wrong in the page, nothing left the server, nothing ran.
    EXPECT_EQ(seen.value(QStringLiteral("consoleErrors")).toArray(), QJsonArray()) << said.constData();
    EXPECT_EQ(seen.value(QStringLiteral("outside")).toArray(), QJsonArray()) << said.constData();
    EXPECT_EQ(seen.value(QStringLiteral("dialogs")).toArray(), QJsonArray()) << said.constData();
    EXPECT_EQ(seen.value(QStringLiteral("images")).toInt(-1), 0) << "markup from an amplifier became an element";

    // The tiles went through what the station's own lines say.
    const std::map<QString, QStringList> expected = StatesFromResults(status);
    ASSERT_EQ(expected.size(), 3u) << status.constData();
    const QJsonObject tiles = seen.value(QStringLiteral("tiles")).toObject();
    for (const auto& [port, states] : expected) {
        SCOPED_TRACE(qPrintable(port));
        QStringList shown;
        for (const QJsonValue& s : tiles.value(port).toArray())
            if (s.toString() != QLatin1String("empty") && (shown.isEmpty() || shown.back() != s.toString()))
                shown << s.toString();
        EXPECT_EQ(shown, states) << said.constData();
    }
    // The figure, not a bound: from each result line of the station to its
    // tile's done or failed in the page.
    std::vector<qint64> delays;
    const QJsonObject tileTimes = seen.value(QStringLiteral("tileTimes")).toObject();
    for (const auto& [port, at] : resultAt) {
        size_t k = 0;
        for (const QJsonValue& change : tileTimes.value(port).toArray()) {
            const QString state = change.toObject().value(QStringLiteral("state")).toString();
            if ((state == QLatin1String("done") || state == QLatin1String("failed")) && k < at.size())
                delays.push_back(qint64(change.toObject().value(QStringLiteral("at")).toDouble()) - at[k++]);
        }
    }
    std::sort(delays.begin(), delays.end());
    if (!delays.empty())
        std::printf("A station's result line to its tile in the page: %zu changes, median %lld ms, slowest %lld ms "
                    "(the status file looked at every 20 ms)\n",
                    delays.size(), static_cast<long long>(delays[delays.size() / 2]),
                    static_cast<long long>(delays.back()));
    EXPECT_EQ(seen.value(QStringLiteral("stations")).toArray(), QJsonArray({QStringLiteral("line-1")}));
    bool hostileShown = false;
    for (const QJsonValue& t : seen.value(QStringLiteral("tileText")).toArray())
        hostileShown = hostileShown || (t.toObject().value(QStringLiteral("port")).toString() == QLatin1String("sim-3") &&
                                        t.toObject().value(QStringLiteral("serial")).toString() == kHostileSerial);
    EXPECT_TRUE(hostileShown) << said.constData();

    // The Yield view's figures are --history --stats --json's for its range.
    const QString since = seen.value(QStringLiteral("yieldSince")).toString();
    ASSERT_TRUE(ParseHistoryTime(since).isValid()) << qPrintable(since);
    Program stats({QStringLiteral("--history"), QStringLiteral("--stats"), QStringLiteral("--since"), since,
                   QStringLiteral("--json")},
                  QString());
    OfTheLine(stats, central, QStringLiteral("line-1"));
    stats.Start();
    const ProcessRun counted = stats.Finish();
    ASSERT_EQ(counted.exitCode, 0) << counted.err.constData();
    const QJsonObject totals = JsonRows(counted).at(0).toObject();
    const QJsonObject figures = seen.value(QStringLiteral("figures")).toObject();
    const auto number = [&](const char* name) {
        return figures.value(QString::fromLatin1(name)).toString().section(u' ', 0, 0);
    };
    const auto decimal = [&](const char* field) {
        return QString::number(totals.value(QString::fromLatin1(field)).toDouble(), 'f', 1);
    };
    EXPECT_EQ(number("first-pass-yield"), decimal("first_pass_yield_percent")) << said.constData();
    EXPECT_EQ(number("last-pass-yield"), decimal("last_pass_yield_percent")) << said.constData();
    EXPECT_EQ(number("units-per-hour"), decimal("units_per_hour")) << said.constData();
    EXPECT_EQ(number("jobs"), QString::number(totals.value(QStringLiteral("jobs")).toInt())) << said.constData();
    EXPECT_EQ(totals.value(QStringLiteral("jobs")).toInt(), 4);

    // Its failure leads to its jobs.
    EXPECT_EQ(seen.value(QStringLiteral("failures")).toArray(), QJsonArray({QStringLiteral("-7")}));
    EXPECT_EQ(seen.value(QStringLiteral("failedJobs")).toArray(), QJsonArray({QStringLiteral("-7"), QStringLiteral("-7")}));

    // The amplifier tried twice: both attempts, oldest first.
    const QJsonArray attempts = seen.value(QStringLiteral("amplifierJobs")).toArray();
    ASSERT_EQ(attempts.size(), 2) << said.constData();
    for (int i = 0; i < 2; ++i) {
        const QJsonObject a = attempts[i].toObject();
        EXPECT_EQ(a.value(QStringLiteral("attempt")).toString(), QString::number(i + 1));
        EXPECT_EQ(a.value(QStringLiteral("port")).toString(), QStringLiteral("sim-2"));
        EXPECT_EQ(a.value(QStringLiteral("result")).toString(), QStringLiteral("-7"));
        EXPECT_EQ(a.value(QStringLiteral("job")).toString(), triedRows[1 - i].toObject().value(QStringLiteral("uuid")).toString());
    }
    for (const char* shot : {"line.png", "yield.png", "jobs.png", "amplifier.png"})
        EXPECT_TRUE(QFileInfo(viewer.work.filePath(QString::fromLatin1(shot))).size() > 0) << shot;
    if (const QByteArray keep = qgetenv("HALVO_KEEP_SCREENSHOTS"); !keep.isEmpty())
        for (const char* shot : {"line.png", "yield.png", "jobs.png", "amplifier.png"})
            QFile::copy(viewer.work.filePath(QString::fromLatin1(shot)), QString::fromUtf8(keep) + u'/' + QLatin1String(shot));
    EXPECT_EQ(web.Stop().exitCode, 0);
}

} // namespace
} // namespace halvo::test
