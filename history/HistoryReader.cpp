#include "history/HistoryReader.h"

#include "HistorySql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <map>

namespace halvo {

// What a reader says differently to each engine; every other statement it
// makes is the same on both.
struct HistoryDialect {
    // A time column as an item of a select list that reads it back as the
    // text a row shows (HistoryTimeText). Under no name of its own: ORDER BY
    // started must mean the column, which the index jobs_newest serves.
    QString (*timeText)(const QString& column);
    // The UTC day a job started on, as the index jobs_days holds it, and that
    // day as its text (2024-05-01), to select while grouping by the day.
    QString day;
    QString dayText;
    // The UTC hour a job started in, as its text (2024-05-01T13:00:00Z).
    QString hourText;
    // A time column as seconds since 1970.
    QString (*epoch)(const QString& column);
    // The seconds from a time column to now, on the database's clock.
    QString (*secondsSince)(const QString& column);
};

namespace {

// SQLite keeps the times as those very texts, whose first ten characters are
// the UTC day.
const HistoryDialect kSqlite = {
    [](const QString& column) { return column; },
    QStringLiteral("substr(started, 1, 10)"),
    QStringLiteral("substr(started, 1, 10)"),
    QStringLiteral("substr(started, 1, 13) || ':00:00Z'"),
    [](const QString& column) { return QStringLiteral("CAST(strftime('%s', %1) AS INTEGER)").arg(column); },
    [](const QString& column) {
        return QStringLiteral("(CAST(strftime('%s', 'now') AS INTEGER) - CAST(strftime('%s', %1) AS INTEGER))")
            .arg(column);
    },
};

// PostgreSQL keeps them as timestamptz: the texts are made in UTC whatever the
// session's time zone, and by to_char, whatever its DateStyle. The day is an
// immutable expression, so that jobs_days can hold it.
const HistoryDialect kPostgres = {
    [](const QString& column) {
        return QStringLiteral("to_char(%1 AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')").arg(column);
    },
    QStringLiteral("((started AT TIME ZONE 'UTC')::date)"),
    QStringLiteral("to_char(((started AT TIME ZONE 'UTC')::date)::timestamp, 'YYYY-MM-DD')"),
    QStringLiteral("to_char(date_trunc('hour', started AT TIME ZONE 'UTC'), 'YYYY-MM-DD\"T\"HH24\":00:00Z\"')"),
    [](const QString& column) { return QStringLiteral("CAST(EXTRACT(EPOCH FROM %1) AS BIGINT)").arg(column); },
    [](const QString& column) { return QStringLiteral("CAST(EXTRACT(EPOCH FROM now() - %1) AS BIGINT)").arg(column); },
};

// An amplifier, as the statistics by amplifier tell them apart: its serial
// number, else its USB serial string, else the job alone.
const QString kAmplifier = QStringLiteral(
    "CASE WHEN amp_serial <> '' THEN amp_serial WHEN usb_serial <> '' THEN 'usb:' || usb_serial ELSE uuid END");

// Every column a row is read with: the printed ones, then those kept for the
// statistics and the forwarding.
QString RowColumns(const HistoryDialect& dialect)
{
    QStringList columns;
    for (const char* c : kHistoryColumns) {
        const QString name = QString::fromLatin1(c);
        columns << (name == QLatin1String("started") || name == QLatin1String("ended") ? dialect.timeText(name) : name);
    }
    columns << QStringLiteral("seconds") << QStringLiteral("revision");
    return columns.join(QLatin1String(", "));
}

HistoryRow RowOf(const QSqlQuery& q)
{
    HistoryRow r;
    r.id = q.value(0).toLongLong();
    r.started = q.value(1).toString();
    r.ended = q.value(2).toString();
    r.mode = q.value(3).toString();
    r.job = q.value(4).toString();
    r.port = q.value(5).toString();
    r.usbSerial = q.value(6).toString();
    r.ampSerial = q.value(7).toString();
    r.versionBefore = q.value(8).toString();
    r.versionAfter = q.value(9).toString();
    r.filePath = q.value(10).toString();
    if (!q.value(11).isNull())
        r.fileSize = q.value(11).toLongLong();
    r.fileCrc = q.value(12).toString();
    if (!q.value(13).isNull())
        r.result = q.value(13).toInt();
    r.programVersion = q.value(14).toString();
    r.station = q.value(15).toString();
    r.uuid = q.value(16).toString();
    r.imageSha256 = q.value(17).toString();
    r.signingKey = q.value(18).toString();
    r.signedVersion = q.value(19).toString();
    if (!q.value(20).isNull())
        r.seconds = q.value(20).toLongLong();
    r.revision = q.value(21).toLongLong();
    return r;
}

// The WHERE part of a query and the values it binds, in order; `more` are
// conditions of the caller's own, which bind nothing.
QString Conditions(const HistoryQuery& query, QVariantList* binds, const QStringList& more = {})
{
    QStringList conditions = more;
    if (!query.port.isEmpty()) {
        conditions << QStringLiteral("port = ?");
        *binds << query.port;
    }
    if (!query.usbSerial.isEmpty()) {
        conditions << QStringLiteral("usb_serial = ?");
        *binds << query.usbSerial;
    }
    if (!query.station.isEmpty()) {
        conditions << QStringLiteral("station = ?");
        *binds << query.station;
    }
    if (query.since.isValid()) {
        // Bound as the row's text: SQLite compares it with texts that sort as
        // the times they name, PostgreSQL reads it as the time it names.
        conditions << QStringLiteral("started >= ?");
        *binds << HistoryTimeText(query.since);
    }
    if (query.until.isValid()) {
        conditions << QStringLiteral("started < ?");
        *binds << HistoryTimeText(query.until);
    }
    if (query.result) {
        conditions << QStringLiteral("result = ?");
        *binds << *query.result;
    }
    if (!query.filePath.isEmpty()) {
        conditions << QStringLiteral("file_path = ?");
        *binds << query.filePath;
    }
    if (!query.ampSerial.isEmpty()) {
        conditions << QStringLiteral("amp_serial = ?");
        *binds << query.ampSerial;
    }
    return conditions.isEmpty() ? QString() : QStringLiteral(" WHERE ") + conditions.join(QLatin1String(" AND "));
}

// The median of the values a histogram (value -> count) holds: the middle
// one, or the mean of the two middle ones.
std::optional<double> Median(const std::map<int64_t, int64_t>& histogram)
{
    int64_t n = 0;
    for (const auto& [value, count] : histogram)
        n += count;
    if (n == 0)
        return std::nullopt;
    const int64_t low = (n - 1) / 2;
    const int64_t high = n / 2;
    std::optional<int64_t> lowValue;
    int64_t seen = 0;
    for (const auto& [value, count] : histogram) {
        if (!lowValue && low < seen + count)
            lowValue = value;
        if (high < seen + count)
            return (double(*lowValue) + double(value)) / 2.0;
        seen += count;
    }
    return std::nullopt;
}

} // namespace

// One group of the statistics while they are counted.
struct StatsGroup {
    HistoryStats stats;
    std::map<int64_t, int64_t> doneSeconds;
};

HistoryReader::HistoryReader(Engine engine, QString path)
    : dialect_(engine == Engine::Sqlite ? kSqlite : kPostgres),
      path_(std::move(path)),
      connection_(std::make_unique<SqlConnection>())
{
}

HistoryReader::~HistoryReader() = default;

QSqlDatabase HistoryReader::Database() const
{
    return connection_->Database();
}

QString HistoryReader::Failure(const QString& what, const QString& why) const
{
    return HistoryFailure(path_, what, why);
}

std::optional<QSqlQuery> HistoryReader::Query(const QString& sql, const QVariantList& binds, QString* error) const
{
    QSqlQuery q(Database());
    q.setForwardOnly(true);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        *error = Failure(QStringLiteral("cannot read"), ErrorText(q.lastError()));
        return std::nullopt;
    }
    return q;
}

std::optional<std::vector<HistoryRow>> HistoryReader::SelectRows(const QString& rest, const QVariantList& binds,
                                                                 const QString& what, QString* error,
                                                                 QSqlError* failed)
{
    QSqlQuery q(Database());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1 FROM jobs").arg(RowColumns(dialect_)) + rest);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    const auto fail = [&]() -> std::optional<std::vector<HistoryRow>> {
        *error = Failure(what, ErrorText(q.lastError()));
        if (failed)
            *failed = q.lastError();
        return std::nullopt;
    };
    if (!q.exec())
        return fail();
    std::vector<HistoryRow> rows;
    while (q.next())
        rows.push_back(RowOf(q));
    if (q.lastError().isValid())
        return fail();
    return rows;
}

std::optional<std::vector<HistoryRow>> HistoryReader::Read(const HistoryQuery& query, QString* error)
{
    QVariantList binds;
    QString rest = Conditions(query, &binds) + QStringLiteral(" ORDER BY started DESC, id DESC");
    if (query.limit) {
        rest += QStringLiteral(" LIMIT ?");
        binds << qlonglong(std::max<int64_t>(0, *query.limit));
        if (query.offset) {
            rest += QStringLiteral(" OFFSET ?");
            binds << qlonglong(std::max<int64_t>(0, *query.offset));
        }
    }
    return SelectRows(rest, binds, QStringLiteral("cannot read"), error);
}

std::optional<std::vector<HistoryStats>> HistoryReader::Stats(const HistoryQuery& query, StatsGrouping by,
                                                              QString* error)
{
    QString group;
    QString groupText;
    switch (by) {
    case StatsGrouping::All: break;
    case StatsGrouping::Day:
        group = dialect_.day;
        groupText = dialect_.dayText;
        break;
    case StatsGrouping::File: group = groupText = QStringLiteral("file_path"); break;
    case StatsGrouping::Station: group = groupText = QStringLiteral("station"); break;
    case StatsGrouping::Port: group = groupText = QStringLiteral("port"); break;
    }
    return GroupStats(query, group, groupText, StatsGroupingText(by), error);
}

std::optional<std::vector<HistoryStats>> HistoryReader::StatsByHour(const HistoryQuery& query, QString* error)
{
    return GroupStats(query, dialect_.hourText, dialect_.hourText, QString(), error);
}

std::optional<std::vector<HistoryStats>> HistoryReader::GroupStats(const HistoryQuery& query, const QString& group,
                                                                   const QString& groupText, const QString& allName,
                                                                   QString* error)
{
    // Grouped by result and length as well, the database hands over a few
    // rows per group however many jobs there are; the counts and the exact
    // median (lengths are whole seconds) follow from those. By day the index
    // jobs_days holds every column asked for, in the order of the grouping.
    const auto keys = [](const QString& first) {
        return (first.isEmpty() ? QString() : first + QStringLiteral(", ")) + QStringLiteral("result, seconds");
    };
    QVariantList binds;
    const QString sql = QStringLiteral("SELECT %1, count(*) FROM jobs").arg(keys(groupText)) +
                        Conditions(query, &binds) + QStringLiteral(" GROUP BY ") + keys(group);

    std::optional<QSqlQuery> read = Query(sql, binds, error);
    if (!read)
        return std::nullopt;
    QSqlQuery& q = *read;
    std::map<QString, StatsGroup> groups;
    const int first = group.isEmpty() ? 0 : 1;
    while (q.next()) {
        const QString name = group.isEmpty() ? allName : q.value(0).toString();
        StatsGroup& g = groups[name];
        const QVariant result = q.value(first);
        const QVariant seconds = q.value(first + 1);
        const int64_t count = q.value(first + 2).toLongLong();
        g.stats.jobs += count;
        if (result.isNull()) {
            g.stats.unfinished += count;
        } else if (result.toInt() == 0) {
            g.stats.done += count;
            if (!seconds.isNull())
                g.doneSeconds[seconds.toLongLong()] += count;
        } else {
            g.stats.failed += count;
        }
    }
    if (q.lastError().isValid()) {
        *error = Failure(QStringLiteral("cannot read"), ErrorText(q.lastError()));
        return std::nullopt;
    }
    if (!PassStats(query, groupText, allName, &groups, error))
        return std::nullopt;
    std::vector<HistoryStats> stats;
    for (auto& [name, g] : groups) {
        g.stats.group = name;
        const int64_t ended = g.stats.done + g.stats.failed;
        if (ended > 0)
            g.stats.yieldPercent = 100.0 * double(g.stats.done) / double(ended);
        g.stats.medianSeconds = Median(g.doneSeconds);
        stats.push_back(g.stats);
    }
    return stats;
}

bool HistoryReader::PassStats(const HistoryQuery& query, const QString& groupText, const QString& allName,
                              std::map<QString, StatsGroup>* groups, QString* error)
{
    // Each amplifier's attempts within the group, numbered from its first
    // and from its last ended job; one row per group comes back.
    const QString g = groupText.isEmpty() ? QStringLiteral("''") : groupText;
    QVariantList binds;
    const QString where = Conditions(query, &binds, {QStringLiteral("result IS NOT NULL")});
    const QString sql =
        QStringLiteral("SELECT g, count(DISTINCT amp), sum(CASE WHEN first_try = 1 AND result = 0 THEN 1 ELSE 0 END),"
                       " sum(CASE WHEN last_try = 1 AND result = 0 THEN 1 ELSE 0 END),"
                       " count(DISTINCT CASE WHEN result = 0 THEN amp END), min(began), max(finished)"
                       " FROM (SELECT %1 AS g, %2 AS amp, result, %3 AS began, %4 AS finished,"
                       " ROW_NUMBER() OVER (PARTITION BY %1, %2 ORDER BY started, id) AS first_try,"
                       " ROW_NUMBER() OVER (PARTITION BY %1, %2 ORDER BY started DESC, id DESC) AS last_try"
                       " FROM jobs%5) AS tries GROUP BY g")
            .arg(g, kAmplifier, dialect_.epoch(QStringLiteral("started")), dialect_.epoch(QStringLiteral("ended")),
                 where);
    std::optional<QSqlQuery> read = Query(sql, binds, error);
    if (!read)
        return false;
    QSqlQuery& q = *read;
    while (q.next()) {
        const QString name = groupText.isEmpty() ? allName : q.value(0).toString();
        const auto found = groups->find(name);
        if (found == groups->end())
            continue;
        HistoryStats& stats = found->second.stats;
        stats.amplifiers = q.value(1).toLongLong();
        if (stats.amplifiers > 0) {
            stats.firstPassYieldPercent = 100.0 * q.value(2).toDouble() / double(stats.amplifiers);
            stats.lastPassYieldPercent = 100.0 * q.value(3).toDouble() / double(stats.amplifiers);
        }
        const int64_t units = q.value(4).toLongLong();
        const int64_t span = q.value(6).toLongLong() - q.value(5).toLongLong();
        if (units > 0 && span > 0)
            stats.unitsPerHour = double(units) * 3600.0 / double(span);
    }
    if (q.lastError().isValid()) {
        *error = Failure(QStringLiteral("cannot read"), ErrorText(q.lastError()));
        return false;
    }
    return true;
}

std::optional<std::vector<FailureCount>> HistoryReader::Failures(const HistoryQuery& query, QString* error)
{
    QVariantList binds;
    const QString sql = QStringLiteral("SELECT result, count(*) FROM jobs") +
                        Conditions(query, &binds, {QStringLiteral("result IS NOT NULL"), QStringLiteral("result <> 0")}) +
                        QStringLiteral(" GROUP BY result ORDER BY count(*) DESC, result");
    std::optional<QSqlQuery> read = Query(sql, binds, error);
    if (!read)
        return std::nullopt;
    QSqlQuery& q = *read;
    std::vector<FailureCount> counts;
    while (q.next())
        counts.push_back({q.value(0).toInt(), q.value(1).toLongLong()});
    if (q.lastError().isValid()) {
        *error = Failure(QStringLiteral("cannot read"), ErrorText(q.lastError()));
        return std::nullopt;
    }
    return counts;
}

std::optional<QStringList> HistoryReader::AmpSerialsStartingWith(const QString& prefix, int limit, QString* error)
{
    // A range rather than LIKE: the index jobs_amp serves it on both engines
    // whatever the collation, since every hexadecimal digit sorts before G.
    std::optional<QSqlQuery> q =
        Query(QStringLiteral("SELECT DISTINCT amp_serial FROM jobs WHERE amp_serial >= ? AND amp_serial < ?"
                            " ORDER BY amp_serial LIMIT ?"),
             {prefix, prefix + u'G', limit}, error);
    if (!q)
        return std::nullopt;
    QStringList serials;
    while (q->next())
        serials << q->value(0).toString();
    return serials;
}

std::optional<LineState> HistoryReader::ReadLine(int withinHours, QString* error)
{
    LineState line;
    if (!lineTables_) {
        line.published = false;
        return line;
    }
    const auto fail = [&](const QSqlQuery& q) -> std::optional<LineState> {
        *error = Failure(QStringLiteral("cannot read the line"), ErrorText(q.lastError()));
        return std::nullopt;
    };
    QSqlQuery q(Database());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT station, shift, file_path, file_crc, %1, done, failed, per_hour, %2, %3, %4"
                             " FROM line_stations WHERE heartbeat >= ? ORDER BY station")
                  .arg(dialect_.timeText(QStringLiteral("shift_started")), dialect_.timeText(QStringLiteral("heartbeat")),
                       dialect_.timeText(QStringLiteral("ended")), dialect_.secondsSince(QStringLiteral("heartbeat"))));
    q.addBindValue(HistoryTimeText(QDateTime::currentDateTimeUtc().addSecs(-3600LL * withinHours)));
    if (!q.exec())
        return fail(q);
    std::map<QString, size_t> index;
    while (q.next()) {
        LineStationState s;
        s.station.station = q.value(0).toString();
        s.station.shift = q.value(1).toString();
        s.station.filePath = q.value(2).toString();
        s.station.fileCrc = q.value(3).toString();
        s.shiftStarted = q.value(4).toString();
        s.station.done = q.value(5).toLongLong();
        s.station.failed = q.value(6).toLongLong();
        if (!q.value(7).isNull())
            s.station.perHour = q.value(7).toDouble();
        s.heartbeat = q.value(8).toString();
        s.ended = q.value(9).toString();
        s.station.ended = !s.ended.isEmpty();
        s.secondsSinceHeartbeat = q.value(10).toLongLong();
        index[s.station.station] = line.stations.size();
        line.stations.push_back(std::move(s));
    }
    if (q.lastError().isValid())
        return fail(q);
    QSqlQuery p(Database());
    p.setForwardOnly(true);
    if (!p.exec(QStringLiteral("SELECT station, port, state, phase, percent, usb_serial, result, %1, job_seconds, %2"
                               " FROM line_ports ORDER BY station, port")
                    .arg(dialect_.timeText(QStringLiteral("job_started")), dialect_.timeText(QStringLiteral("changed")))))
        return fail(p);
    while (p.next()) {
        const auto station = index.find(p.value(0).toString());
        if (station == index.end())
            continue;
        LinePortState port;
        port.port.port = p.value(1).toString();
        port.port.state = p.value(2).toString();
        port.port.phase = p.value(3).toString();
        if (!p.value(4).isNull())
            port.port.percent = p.value(4).toInt();
        port.port.usbSerial = p.value(5).toString();
        if (!p.value(6).isNull())
            port.port.result = p.value(6).toInt();
        port.jobStarted = p.value(7).toString();
        if (!port.jobStarted.isEmpty())
            port.port.jobStarted = QDateTime::fromString(port.jobStarted, Qt::ISODate);
        if (!p.value(8).isNull())
            port.port.jobSeconds = p.value(8).toDouble();
        port.changed = p.value(9).toString();
        line.stations[station->second].ports.push_back(std::move(port));
    }
    if (p.lastError().isValid())
        return fail(p);
    return line;
}

std::optional<std::vector<JobTally>> HistoryReader::Tally(QString* error)
{
    QSqlQuery q(Database());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT station, result, seconds, count(*) FROM jobs GROUP BY station, result, seconds"))) {
        *error = Failure(QStringLiteral("cannot read"), ErrorText(q.lastError()));
        return std::nullopt;
    }
    std::vector<JobTally> tally;
    while (q.next()) {
        JobTally t;
        t.station = q.value(0).toString();
        if (!q.value(1).isNull())
            t.result = q.value(1).toInt();
        if (!q.value(2).isNull())
            t.seconds = q.value(2).toLongLong();
        t.count = q.value(3).toLongLong();
        tally.push_back(std::move(t));
    }
    if (q.lastError().isValid()) {
        *error = Failure(QStringLiteral("cannot read"), ErrorText(q.lastError()));
        return std::nullopt;
    }
    return tally;
}

} // namespace halvo
