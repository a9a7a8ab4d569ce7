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
};

namespace {

// SQLite keeps the times as those very texts, whose first ten characters are
// the UTC day.
const HistoryDialect kSqlite = {
    [](const QString& column) { return column; },
    QStringLiteral("substr(started, 1, 10)"),
    QStringLiteral("substr(started, 1, 10)"),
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
};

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

// The WHERE part of a query and the values it binds, in order.
QString Conditions(const HistoryQuery& query, QVariantList* binds)
{
    QStringList conditions;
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
    }
    return SelectRows(rest, binds, QStringLiteral("cannot read"), error);
}

std::optional<std::vector<HistoryStats>> HistoryReader::Stats(const HistoryQuery& query, StatsGrouping by,
                                                              QString* error)
{
    // Grouped by result and length as well, the database hands over a few
    // rows per group however many jobs there are; the counts and the exact
    // median (lengths are whole seconds) follow from those. By day the index
    // jobs_days holds every column asked for, in the order of the grouping.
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
    const auto keys = [](const QString& first) {
        return (first.isEmpty() ? QString() : first + QStringLiteral(", ")) + QStringLiteral("result, seconds");
    };
    QVariantList binds;
    const QString sql = QStringLiteral("SELECT %1, count(*) FROM jobs").arg(keys(groupText)) +
                        Conditions(query, &binds) + QStringLiteral(" GROUP BY ") + keys(group);

    QSqlQuery q(Database());
    q.setForwardOnly(true);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        *error = Failure(QStringLiteral("cannot read"), ErrorText(q.lastError()));
        return std::nullopt;
    }
    struct Group {
        HistoryStats stats;
        std::map<int64_t, int64_t> doneSeconds;
    };
    std::map<QString, Group> groups;
    const int first = group.isEmpty() ? 0 : 1;
    while (q.next()) {
        const QString name = group.isEmpty() ? StatsGroupingText(by) : q.value(0).toString();
        Group& g = groups[name];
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

} // namespace halvo
