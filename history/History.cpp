#include "history/History.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QStringList>
#include <QTimeZone>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <map>
#include <string_view>
#include <utility>

namespace halvo {

namespace {

const QString kDriver = QStringLiteral("QSQLITE");
const QString kCentralDriver = QStringLiteral("QPSQL");

// Step i takes the schema from version i to i + 1, on each engine. A later
// version appends a step and never edits one that has shipped: databases in
// the field went through it as it was. ":station" is this station's name.
struct MigrationStep {
    std::vector<const char*> local;     // SQLite
    std::vector<const char*> central;   // PostgreSQL
};

const std::vector<MigrationStep>& Migrations()
{
    static const std::vector<MigrationStep> steps = {
        // 0 -> 1: the job table. AUTOINCREMENT keeps ids from ever being reused,
        // so an id written down on the line names one job for good.
        {
            {
                "CREATE TABLE jobs ("
                " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " started TEXT NOT NULL,"
                " ended TEXT,"
                " mode TEXT NOT NULL,"
                " job TEXT NOT NULL,"
                " port TEXT NOT NULL DEFAULT '',"
                " usb_serial TEXT NOT NULL DEFAULT '',"
                " amp_serial TEXT NOT NULL DEFAULT '',"
                " version_before TEXT NOT NULL DEFAULT '',"
                " version_after TEXT NOT NULL DEFAULT '',"
                " file_path TEXT NOT NULL DEFAULT '',"
                " file_size INTEGER,"
                " file_crc TEXT NOT NULL DEFAULT '',"
                " result INTEGER,"
                " program_version TEXT NOT NULL DEFAULT '')",
                "CREATE INDEX jobs_newest ON jobs (started, id)",
            },
            {
                "CREATE TABLE jobs ("
                " id BIGSERIAL PRIMARY KEY,"
                " started TEXT NOT NULL,"
                " ended TEXT,"
                " mode TEXT NOT NULL,"
                " job TEXT NOT NULL,"
                " port TEXT NOT NULL DEFAULT '',"
                " usb_serial TEXT NOT NULL DEFAULT '',"
                " amp_serial TEXT NOT NULL DEFAULT '',"
                " version_before TEXT NOT NULL DEFAULT '',"
                " version_after TEXT NOT NULL DEFAULT '',"
                " file_path TEXT NOT NULL DEFAULT '',"
                " file_size BIGINT,"
                " file_crc TEXT NOT NULL DEFAULT '',"
                " result INTEGER,"
                " program_version TEXT NOT NULL DEFAULT '')",
                "CREATE INDEX jobs_newest ON jobs (started, id)",
            },
        },
        // 1 -> 2: many stations. Each row names its station and carries a UUID,
        // its identity across stations. revision counts the row's writes and
        // sent_revision is the revision the central history holds: a row with
        // revision > sent_revision is still to be forwarded (on the central
        // history the two are equal). seconds is the job's length once it has
        // ended, kept so that statistics over many rows need not parse times;
        // jobs_days serves them by day without touching the table.
        {
            {
                "ALTER TABLE jobs ADD COLUMN station TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE jobs ADD COLUMN uuid TEXT",
                "ALTER TABLE jobs ADD COLUMN seconds INTEGER",
                "ALTER TABLE jobs ADD COLUMN revision INTEGER NOT NULL DEFAULT 1",
                "ALTER TABLE jobs ADD COLUMN sent_revision INTEGER NOT NULL DEFAULT 0",
                // The rows from before were this station's; each gets a random
                // (version 4) UUID.
                "UPDATE jobs SET station = :station,"
                " uuid = lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' ||"
                " substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + (abs(random()) % 4), 1) ||"
                " substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),"
                " seconds = CASE WHEN ended IS NULL THEN NULL"
                " ELSE CAST(strftime('%s', ended) AS INTEGER) - CAST(strftime('%s', started) AS INTEGER) END",
                "CREATE UNIQUE INDEX jobs_uuid ON jobs (uuid)",
                "CREATE INDEX jobs_unsent ON jobs (id) WHERE revision > sent_revision",
                "CREATE INDEX jobs_days ON jobs (substr(started, 1, 10), result, seconds, started)",
            },
            {
                "ALTER TABLE jobs ADD COLUMN station TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE jobs ADD COLUMN uuid TEXT",
                "ALTER TABLE jobs ADD COLUMN seconds BIGINT",
                "ALTER TABLE jobs ADD COLUMN revision BIGINT NOT NULL DEFAULT 1",
                "ALTER TABLE jobs ADD COLUMN sent_revision BIGINT NOT NULL DEFAULT 0",
                "UPDATE jobs SET uuid = gen_random_uuid()::text,"
                " seconds = CASE WHEN ended IS NULL THEN NULL"
                " ELSE CAST(EXTRACT(EPOCH FROM ended::timestamptz - started::timestamptz) AS BIGINT) END",
                "CREATE UNIQUE INDEX jobs_uuid ON jobs (uuid)",
                "CREATE INDEX jobs_unsent ON jobs (id) WHERE revision > sent_revision",
                "CREATE INDEX jobs_days ON jobs (substr(started, 1, 10), result, seconds, started)",
            },
        },
    };
    return steps;
}

// Every column a row is read with: the printed ones, then those kept for the
// statistics and the forwarding.
QString ReadColumns()
{
    QStringList columns;
    for (const char* c : kHistoryColumns)
        columns << QString::fromLatin1(c);
    columns << QStringLiteral("seconds") << QStringLiteral("revision");
    return columns.join(QLatin1String(", "));
}

// The key of the lock central histories take while they read or change their
// schema, so that stations opening a new database one after the other find it
// made ("HALVO" in ASCII).
constexpr qlonglong kSchemaLockKey = 0x48414C564F;

std::atomic<uint64_t> g_connectionCount{0};

// Qt binds a null QString as SQL NULL, which the text columns refuse.
QString Text(const QString& s)
{
    return s.isNull() ? QString(QLatin1String("")) : s;
}

// PostgreSQL's text holds no NUL character; a row that held one could never
// be forwarded and would hold up every row after it.
QString CentralText(const QString& s)
{
    QString text = Text(s);
    text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    return text;
}

QString TimeText(const QDateTime& at)
{
    const QDateTime t = at.isValid() ? at : QDateTime::currentDateTimeUtc();
    return t.toUTC().toString(Qt::ISODate);
}

QVariant OptionalNumber(const std::optional<int64_t>& n)
{
    return n ? QVariant(qlonglong(*n)) : QVariant(QMetaType::fromType<qlonglong>());
}

QString CrcText(const std::optional<uint16_t>& crc)
{
    return crc ? QStringLiteral("%1").arg(*crc, 4, 16, QLatin1Char('0')).toUpper() : QString(QLatin1String(""));
}

// The amplifier's serial number as 32 hexadecimal digits; false for a length
// that is no serial number, so a wrong value never reaches the record.
bool AmpSerialText(const QByteArray& bytes, QString* text, QString* why)
{
    if (!bytes.isEmpty() && bytes.size() != 16) {
        *why = QStringLiteral("amp_serial must be 16 bytes, not %1").arg(bytes.size());
        return false;
    }
    *text = Text(QString::fromLatin1(bytes.toHex().toUpper()));
    return true;
}

// What the drivers say, on one line: libpq's messages end with line breaks.
QString ErrorText(const QSqlError& error)
{
    QString text = error.text().simplified();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

// SQLite's "busy" and "locked": another connection holds the lock.
bool IsBusy(const QSqlError& error)
{
    bool number = false;
    const int code = error.nativeErrorCode().toInt(&number);
    return number && ((code & 0xff) == 5 || (code & 0xff) == 6);
}

bool Exec(const QSqlDatabase& db, const QString& sql, QString* why, const QString& station = {}, bool* busy = nullptr)
{
    QSqlQuery q(db);
    bool ok;
    if (sql.contains(QLatin1String(":station"))) {
        ok = q.prepare(sql);
        q.bindValue(QStringLiteral(":station"), Text(station));
        ok = ok && q.exec();
    } else {
        ok = q.exec(sql);
    }
    if (!ok) {
        *why = ErrorText(q.lastError());
        if (busy)
            *busy = *busy || IsBusy(q.lastError());
    }
    return ok;
}

// The schema version and whether the file holds anything, read together in one
// statement: two reads could fall on either side of another worker's schema
// creation and see its tables without its version.
struct SchemaState {
    int64_t version = 0;
    int64_t objects = 0;
};

std::optional<SchemaState> ReadSchemaState(const QSqlDatabase& db, QString* why, bool* busy)
{
    QSqlQuery q(db);
    const QString sql =
        QStringLiteral("SELECT user_version, (SELECT count(*) FROM sqlite_master) FROM pragma_user_version");
    if (!q.exec(sql) || !q.next()) {
        *busy = *busy || IsBusy(q.lastError());
        *why = q.lastError().isValid() ? ErrorText(q.lastError()) : QStringLiteral("no answer to %1").arg(sql);
        return std::nullopt;
    }
    return SchemaState{q.value(0).toLongLong(), q.value(1).toLongLong()};
}

// On a central history, under the schema lock: the version table's value, and
// whether a table "jobs" is there (objects 1) without it.
std::optional<SchemaState> ReadCentralSchemaState(const QSqlDatabase& db, QString* why)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT to_regclass('history_schema') IS NOT NULL, to_regclass('jobs') IS NOT NULL")) ||
        !q.next()) {
        *why = ErrorText(q.lastError());
        return std::nullopt;
    }
    const bool versioned = q.value(0).toBool();
    SchemaState state;
    state.objects = q.value(1).toBool() ? 1 : 0;
    if (!versioned)
        return state;
    QSqlQuery v(db);
    if (!v.exec(QStringLiteral("SELECT max(version) FROM history_schema")) || !v.next()) {
        *why = ErrorText(v.lastError());
        return std::nullopt;
    }
    state.version = v.value(0).toLongLong();
    // A versioned database counts as made, whatever it holds.
    state.objects = 0;
    return state;
}

// Whether a database in this state may be opened. A newer schema belongs to a
// newer program, and version 0 with tables in it is somebody else's database:
// both are left exactly as they are.
bool SchemaAcceptable(const SchemaState& state, QString* why)
{
    if (state.version > HistorySchemaVersion()) {
        *why = QStringLiteral("schema version %1 is newer than this program's %2; "
                              "the database is left unchanged, use a newer program")
                   .arg(state.version)
                   .arg(HistorySchemaVersion());
        return false;
    }
    if (state.version == 0 && state.objects > 0) {
        *why = QStringLiteral("not a job history (it holds tables but no schema version); left unchanged");
        return false;
    }
    return true;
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
        // ISO 8601 texts in UTC sort as the times they name.
        conditions << QStringLiteral("started >= ?");
        *binds << TimeText(query.since);
    }
    return conditions.isEmpty() ? QString() : QStringLiteral(" WHERE ") + conditions.join(QLatin1String(" AND "));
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
    if (!q.value(17).isNull())
        r.seconds = q.value(17).toLongLong();
    r.revision = q.value(18).toLongLong();
    return r;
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

int HistorySchemaVersion()
{
    return int(Migrations().size());
}

QString HistoryPath()
{
    return HistorySetup::FromEnvironment().localPath;
}

QString HistoryProgramVersion()
{
    return QStringLiteral(HALVO_PROGRAM_VERSION);
}

QString JobModeText(JobMode mode)
{
    switch (mode) {
    case JobMode::Window: return QStringLiteral("window");
    case JobMode::Batch: return QStringLiteral("batch");
    case JobMode::Gang: return QStringLiteral("gang");
    case JobMode::Station: return QStringLiteral("station");
    }
    return {};
}

QString JobKindText(JobKind job)
{
    switch (job) {
    case JobKind::Program: return QStringLiteral("program");
    case JobKind::Upgrade: return QStringLiteral("upgrade");
    case JobKind::GetVersion: return QStringLiteral("getversion");
    case JobKind::Serial: return QStringLiteral("serial");
    }
    return {};
}

QString StatsGroupingText(StatsGrouping by)
{
    switch (by) {
    case StatsGrouping::All: return QStringLiteral("all");
    case StatsGrouping::Day: return QStringLiteral("day");
    case StatsGrouping::File: return QStringLiteral("file");
    case StatsGrouping::Station: return QStringLiteral("station");
    case StatsGrouping::Port: return QStringLiteral("port");
    }
    return {};
}

std::optional<StatsGrouping> ParseStatsGrouping(const QString& text)
{
    for (StatsGrouping by : {StatsGrouping::All, StatsGrouping::Day, StatsGrouping::File, StatsGrouping::Station,
                             StatsGrouping::Port})
        if (text == StatsGroupingText(by))
            return by;
    return std::nullopt;
}

QDateTime ParseHistoryTime(const QString& text)
{
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (day.isValid() && text.size() == 10)
        return QDateTime(day, QTime(0, 0), QTimeZone::utc());
    QDateTime at = QDateTime::fromString(text, Qt::ISODate);
    if (!at.isValid() || !text.contains(u'T'))
        return {};
    // Without an offset of its own the time is UTC, as the history keeps it.
    if (at.timeSpec() == Qt::LocalTime)
        at = QDateTime(at.date(), at.time(), QTimeZone::utc());
    return at.toUTC();
}

History::History(QString path, bool central)
    : path_(std::move(path)),
      central_(central),
      connectionName_(QStringLiteral("halvo-history-%1").arg(++g_connectionCount))
{
}

History::~History()
{
    // Every handle on the connection must be gone before it is removed.
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        if (db.isValid())
            db.close();
    }
    if (QSqlDatabase::contains(connectionName_))
        QSqlDatabase::removeDatabase(connectionName_);
}

QString History::Noted(const QSqlError& error)
{
    busy_ = busy_ || IsBusy(error);
    return ErrorText(error);
}

QString History::Failure(const QString& what, const QString& why) const
{
    return QStringLiteral("history %1: %2: %3").arg(path_, what, why);
}

OpenedHistory History::Open(const QString& path, const HistoryOptions& options)
{
    if (path.isEmpty())
        return {nullptr, QStringLiteral("history: no place for the history file (no data folder, HALVO_HISTORY not set)")};
    std::unique_ptr<History> history(new History(path, false));
    QString error;
    if (!history->Prepare(options, &error))
        return {nullptr, error, history->busy_};
    return {std::move(history), QString()};
}

OpenedHistory History::OpenCentral(const CentralHistoryUrl& url, const HistoryOptions& options)
{
    std::unique_ptr<History> history(new History(url.Display(), true));
    QString error;
    if (!history->PrepareCentral(url, options, &error))
        return {nullptr, error};
    return {std::move(history), QString()};
}

bool History::Prepare(const HistoryOptions& options, QString* error)
{
    station_ = options.station.isEmpty() ? StationName() : options.station;
    // The SQLite driver is a plugin in a package of its own, easily missed on
    // an installed machine.
    if (!QSqlDatabase::isDriverAvailable(kDriver)) {
        *error = Failure(QStringLiteral("cannot open"),
                         QStringLiteral("Qt's SQLite driver is missing (package libqt6sql6-sqlite)"));
        return false;
    }
    const QFileInfo file(path_);
    if (!QDir().mkpath(file.absolutePath())) {
        *error = Failure(QStringLiteral("cannot open"), QStringLiteral("cannot make the folder %1").arg(file.absolutePath()));
        return false;
    }

    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, connectionName_);
    db.setDatabaseName(path_);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(options.busyTimeoutMs));
    if (!db.open()) {
        *error = Failure(QStringLiteral("cannot open"), Noted(db.lastError()));
        return false;
    }

    // Everything that could change the file waits until the schema is known to
    // be ours.
    QString why;
    const std::optional<SchemaState> state = ReadSchemaState(db, &why, &busy_);
    if (!state) {
        *error = Failure(QStringLiteral("cannot read the schema version"), why);
        return false;
    }
    if (!SchemaAcceptable(*state, &why)) {
        *error = Failure(QStringLiteral("refused"), why);
        return false;
    }
    // WAL lets the workers of a gang run write while others read; FULL
    // synchronisation keeps a row that was started through a power loss.
    if (!Exec(db, QStringLiteral("PRAGMA journal_mode=WAL"), &why, {}, &busy_) ||
        !Exec(db, QStringLiteral("PRAGMA synchronous=FULL"), &why, {}, &busy_)) {
        *error = Failure(QStringLiteral("cannot set up"), why);
        return false;
    }
    if (state->version < HistorySchemaVersion())
        return Migrate(error);
    return true;
}

bool History::Migrate(QString* error)
{
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QString why;
    // IMMEDIATE takes the write lock at once: two workers that open a new file
    // together queue here, and the second finds the schema already made.
    if (!Exec(db, QStringLiteral("BEGIN IMMEDIATE"), &why, {}, &busy_)) {
        *error = Failure(QStringLiteral("cannot update the schema"), why);
        return false;
    }
    const auto fail = [&](const QString& what) {
        QString ignored;
        Exec(db, QStringLiteral("ROLLBACK"), &ignored);
        *error = Failure(what, why);
        return false;
    };
    const std::optional<SchemaState> state = ReadSchemaState(db, &why, &busy_);
    if (!state)
        return fail(QStringLiteral("cannot read the schema version"));
    if (!SchemaAcceptable(*state, &why))
        return fail(QStringLiteral("refused"));
    const auto& steps = Migrations();
    for (size_t step = size_t(state->version); step < steps.size(); ++step)
        for (const char* sql : steps[step].local)
            if (!Exec(db, QString::fromLatin1(sql), &why, station_, &busy_))
                return fail(QStringLiteral("cannot update the schema to version %1").arg(step + 1));
    if (!Exec(db, QStringLiteral("PRAGMA user_version = %1").arg(HistorySchemaVersion()), &why) ||
        !Exec(db, QStringLiteral("COMMIT"), &why, {}, &busy_))
        return fail(QStringLiteral("cannot update the schema"));
    return true;
}

bool History::PrepareCentral(const CentralHistoryUrl& url, const HistoryOptions& options, QString* error)
{
    station_ = options.station.isEmpty() ? StationName() : options.station;
    if (!QSqlDatabase::isDriverAvailable(kCentralDriver)) {
        *error = Failure(QStringLiteral("cannot be reached"),
                         QStringLiteral("Qt's PostgreSQL driver is missing (package libqt6sql6-psql)"));
        return false;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(kCentralDriver, connectionName_);
    db.setHostName(url.host);
    db.setPort(url.port);
    db.setDatabaseName(url.database);
    db.setUserName(url.user);
    db.setPassword(url.password);
    db.setConnectOptions(url.ConnectOptions());
    if (!db.open()) {
        *error = Failure(QStringLiteral("cannot be reached"), Noted(db.lastError()));
        return false;
    }
    QString why;
    // Notices (a table that is there already) are nobody's business on
    // standard error.
    if (!Exec(db, QStringLiteral("SET client_min_messages TO warning"), &why) ||
        (options.statementTimeoutMs > 0 &&
         !Exec(db, QStringLiteral("SET statement_timeout = %1").arg(options.statementTimeoutMs), &why))) {
        *error = Failure(QStringLiteral("cannot set up"), why);
        return false;
    }
    return MigrateCentral(error);
}

bool History::MigrateCentral(QString* error)
{
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QString why;
    // The lock makes stations that open the database at once take turns: the
    // second finds the schema the first made, and nobody reads a version
    // half-way through a change.
    if (!Exec(db, QStringLiteral("BEGIN"), &why) ||
        !Exec(db, QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kSchemaLockKey), &why)) {
        *error = Failure(QStringLiteral("cannot read the schema version"), why);
        return false;
    }
    const auto fail = [&](const QString& what) {
        QString ignored;
        Exec(db, QStringLiteral("ROLLBACK"), &ignored);
        *error = Failure(what, why);
        return false;
    };
    const std::optional<SchemaState> state = ReadCentralSchemaState(db, &why);
    if (!state)
        return fail(QStringLiteral("cannot read the schema version"));
    if (!SchemaAcceptable(*state, &why))
        return fail(QStringLiteral("refused"));
    if (state->version == HistorySchemaVersion()) {
        Exec(db, QStringLiteral("COMMIT"), &why, {}, &busy_);
        return true;
    }
    if (state->version == 0 &&
        (!Exec(db, QStringLiteral("CREATE TABLE history_schema (version INTEGER NOT NULL)"), &why) ||
         !Exec(db, QStringLiteral("INSERT INTO history_schema (version) VALUES (0)"), &why)))
        return fail(QStringLiteral("cannot make the schema"));
    const auto& steps = Migrations();
    for (size_t step = size_t(state->version); step < steps.size(); ++step)
        for (const char* sql : steps[step].central)
            if (!Exec(db, QString::fromLatin1(sql), &why, station_))
                return fail(QStringLiteral("cannot update the schema to version %1").arg(step + 1));
    if (!Exec(db, QStringLiteral("UPDATE history_schema SET version = %1").arg(HistorySchemaVersion()), &why) ||
        !Exec(db, QStringLiteral("COMMIT"), &why, {}, &busy_))
        return fail(QStringLiteral("cannot update the schema"));
    return true;
}

std::optional<int64_t> History::RecordStart(const JobStart& start, QString* error)
{
    busy_ = false;
    QString ampSerial;
    QString why;
    if (!AmpSerialText(start.ampSerial, &ampSerial, &why)) {
        *error = Failure(QStringLiteral("cannot record the job's start"), why);
        return std::nullopt;
    }
    const QUuid uuid = start.uuid.isNull() ? QUuid::createUuid() : start.uuid;
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    // One statement is its own short transaction: the write lock is held only
    // for this row.
    q.prepare(QStringLiteral("INSERT INTO jobs (started, mode, job, port, usb_serial, amp_serial, version_before,"
                             " file_path, file_size, file_crc, program_version, station, uuid)"
                             " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(TimeText(start.started));
    q.addBindValue(JobModeText(start.mode));
    q.addBindValue(JobKindText(start.job));
    q.addBindValue(Text(start.port));
    q.addBindValue(Text(start.usbSerial));
    q.addBindValue(ampSerial);
    q.addBindValue(Text(start.versionBefore));
    q.addBindValue(Text(start.filePath));
    q.addBindValue(OptionalNumber(start.fileSize));
    q.addBindValue(CrcText(start.fileCrc));
    q.addBindValue(HistoryProgramVersion());
    q.addBindValue(Text(station_));
    q.addBindValue(uuid.toString(QUuid::WithoutBraces));
    if (!q.exec()) {
        *error = Failure(QStringLiteral("cannot record the job's start"), Noted(q.lastError()));
        return std::nullopt;
    }
    return q.lastInsertId().toLongLong();
}

bool History::Complete(int64_t id, const JobEnd& end, QString* error)
{
    busy_ = false;
    const QString what = QStringLiteral("cannot complete job %1").arg(id);
    QString ampSerial;
    QString why;
    if (!AmpSerialText(end.ampSerial, &ampSerial, &why)) {
        *error = Failure(what, why);
        return false;
    }
    const QString ended = TimeText(end.ended);
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    q.prepare(QStringLiteral("UPDATE jobs SET ended = ?, result = ?,"
                             " seconds = CAST(strftime('%s', ?) AS INTEGER) - CAST(strftime('%s', started) AS INTEGER),"
                             " port = COALESCE(NULLIF(?, ''), port),"
                             " usb_serial = COALESCE(NULLIF(?, ''), usb_serial),"
                             " amp_serial = COALESCE(NULLIF(?, ''), amp_serial),"
                             " version_before = COALESCE(NULLIF(?, ''), version_before),"
                             " version_after = COALESCE(NULLIF(?, ''), version_after),"
                             " file_size = COALESCE(?, file_size),"
                             " file_crc = COALESCE(NULLIF(?, ''), file_crc),"
                             " revision = revision + 1"
                             " WHERE id = ?"));
    q.addBindValue(ended);
    q.addBindValue(end.result);
    q.addBindValue(ended);
    q.addBindValue(Text(end.port));
    q.addBindValue(Text(end.usbSerial));
    q.addBindValue(ampSerial);
    q.addBindValue(Text(end.versionBefore));
    q.addBindValue(Text(end.versionAfter));
    q.addBindValue(OptionalNumber(end.fileSize));
    q.addBindValue(CrcText(end.fileCrc));
    q.addBindValue(qlonglong(id));
    if (!q.exec()) {
        *error = Failure(what, Noted(q.lastError()));
        return false;
    }
    if (q.numRowsAffected() != 1) {
        *error = Failure(what, QStringLiteral("no such row"));
        return false;
    }
    return true;
}

bool History::SetVersionAfter(int64_t id, const QString& version, QString* error)
{
    busy_ = false;
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    q.prepare(QStringLiteral("UPDATE jobs SET version_after = ?, revision = revision + 1 WHERE id = ?"));
    q.addBindValue(Text(version));
    q.addBindValue(qlonglong(id));
    const QString what = QStringLiteral("cannot set the version after of job %1").arg(id);
    if (!q.exec()) {
        *error = Failure(what, Noted(q.lastError()));
        return false;
    }
    if (q.numRowsAffected() != 1) {
        *error = Failure(what, QStringLiteral("no such row"));
        return false;
    }
    return true;
}

std::optional<std::vector<HistoryRow>> History::Read(const HistoryQuery& query, QString* error)
{
    QVariantList binds;
    QString sql = QStringLiteral("SELECT %1 FROM jobs").arg(ReadColumns()) + Conditions(query, &binds);
    sql += QStringLiteral(" ORDER BY started DESC, id DESC");
    if (query.limit) {
        sql += QStringLiteral(" LIMIT ?");
        binds << qlonglong(std::max<int64_t>(0, *query.limit));
    }
    return ReadRows(sql, binds, QStringLiteral("cannot read"), error);
}

std::optional<std::vector<HistoryRow>> History::ReadRows(const QString& sql, const QVariantList& binds,
                                                         const QString& what, QString* error)
{
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    q.setForwardOnly(true);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        *error = Failure(what, Noted(q.lastError()));
        return std::nullopt;
    }
    std::vector<HistoryRow> rows;
    while (q.next())
        rows.push_back(RowOf(q));
    if (q.lastError().isValid()) {
        *error = Failure(what, Noted(q.lastError()));
        return std::nullopt;
    }
    return rows;
}

std::optional<std::vector<HistoryStats>> History::Stats(const HistoryQuery& query, StatsGrouping by, QString* error)
{
    // Grouped by result and length as well, the database hands over a few
    // rows per group however many jobs there are; the counts and the exact
    // median (lengths are whole seconds) follow from those. By day the index
    // jobs_days holds every column asked for, in the order of the grouping.
    QString group;
    switch (by) {
    case StatsGrouping::All: break;
    case StatsGrouping::Day: group = QStringLiteral("substr(started, 1, 10)"); break;
    case StatsGrouping::File: group = QStringLiteral("file_path"); break;
    case StatsGrouping::Station: group = QStringLiteral("station"); break;
    case StatsGrouping::Port: group = QStringLiteral("port"); break;
    }
    const QString keys = (group.isEmpty() ? QString() : group + QStringLiteral(", ")) + QStringLiteral("result, seconds");
    QVariantList binds;
    const QString sql = QStringLiteral("SELECT %1, count(*) FROM jobs").arg(keys) + Conditions(query, &binds) +
                        QStringLiteral(" GROUP BY ") + keys;

    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    q.setForwardOnly(true);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        *error = Failure(QStringLiteral("cannot read"), Noted(q.lastError()));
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
        *error = Failure(QStringLiteral("cannot read"), Noted(q.lastError()));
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

std::optional<std::vector<HistoryRow>> History::ReadUnsent(int64_t afterId, int limit, QString* error)
{
    busy_ = false;
    return ReadRows(
        QStringLiteral("SELECT %1 FROM jobs WHERE revision > sent_revision AND id > ? ORDER BY id LIMIT ?")
            .arg(ReadColumns()),
        {qlonglong(afterId), limit}, QStringLiteral("cannot read the rows to send"), error);
}

std::optional<int64_t> History::MarkSent(const std::vector<HistoryRow>& rows, QString* error)
{
    busy_ = false;
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QString why;
    const auto fail = [&] {
        QString ignored;
        Exec(db, QStringLiteral("ROLLBACK"), &ignored);
        *error = Failure(QStringLiteral("cannot mark rows as sent"), why);
        return std::nullopt;
    };
    if (!Exec(db, QStringLiteral("BEGIN IMMEDIATE"), &why, {}, &busy_)) {
        *error = Failure(QStringLiteral("cannot mark rows as sent"), why);
        return std::nullopt;
    }
    int64_t marked = 0;
    {
        QSqlQuery q(db);
        // A row written again since it was read keeps its newer revision
        // unsent: it goes with the next sync.
        q.prepare(QStringLiteral("UPDATE jobs SET sent_revision = ? WHERE id = ? AND revision = ?"));
        for (const HistoryRow& r : rows) {
            q.addBindValue(qlonglong(r.revision));
            q.addBindValue(qlonglong(r.id));
            q.addBindValue(qlonglong(r.revision));
            if (!q.exec()) {
                why = Noted(q.lastError());
                return fail();
            }
            marked += q.numRowsAffected();
        }
    }
    if (!Exec(db, QStringLiteral("COMMIT"), &why, {}, &busy_))
        return fail();
    return marked;
}

std::optional<int64_t> History::CountUnsent(QString* error)
{
    busy_ = false;
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    if (!q.exec(QStringLiteral("SELECT count(*) FROM jobs WHERE revision > sent_revision")) || !q.next()) {
        *error = Failure(QStringLiteral("cannot count the rows to send"), Noted(q.lastError()));
        return std::nullopt;
    }
    return q.value(0).toLongLong();
}

bool History::Receive(const std::vector<HistoryRow>& rows, QString* error)
{
    if (rows.empty())
        return true;
    static const char* const columns[] = {
        "started", "ended", "mode", "job", "port", "usb_serial", "amp_serial", "version_before", "version_after",
        "file_path", "file_size", "file_crc", "result", "program_version", "station", "uuid", "seconds", "revision",
        "sent_revision"};
    QStringList names;
    QStringList updates;
    for (const char* c : columns) {
        names << QString::fromLatin1(c);
        if (std::string_view(c) != "uuid")
            updates << QStringLiteral("%1 = EXCLUDED.%1").arg(QString::fromLatin1(c));
    }
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    // The values written into the statement by the driver, which quotes and
    // escapes them as the server reads them: a statement with thousands of
    // placeholders costs the server far more to prepare than these to parse.
    const QSqlDriver* driver = db.driver();
    auto literal = [driver](const QVariant& value) {
        QSqlField field(QString(), value.metaType());
        field.setValue(value);
        return driver->formatValue(field);
    };
    const QVariant noText(QMetaType::fromType<QString>());
    const QVariant noNumber(QMetaType::fromType<qlonglong>());
    QStringList values;
    for (const HistoryRow& r : rows) {
        const QVariant row[] = {
            CentralText(r.started),
            r.ended.isEmpty() ? noText : QVariant(CentralText(r.ended)),
            CentralText(r.mode),
            CentralText(r.job),
            CentralText(r.port),
            CentralText(r.usbSerial),
            CentralText(r.ampSerial),
            CentralText(r.versionBefore),
            CentralText(r.versionAfter),
            CentralText(r.filePath),
            OptionalNumber(r.fileSize),
            CentralText(r.fileCrc),
            r.result ? QVariant(qlonglong(*r.result)) : noNumber,
            CentralText(r.programVersion),
            CentralText(r.station),
            CentralText(r.uuid),
            OptionalNumber(r.seconds),
            qlonglong(r.revision),
            qlonglong(r.revision),
        };
        static_assert(std::size(row) == std::size(columns));
        QStringList fields;
        for (const QVariant& v : row)
            fields << literal(v);
        values << u'(' + fields.join(u',') + u')';
    }
    // One statement for the lot: a single round trip, and all or nothing.
    const QString sql = QStringLiteral("INSERT INTO jobs (%1) VALUES %2 ON CONFLICT (uuid) DO UPDATE SET %3"
                                       " WHERE jobs.revision < EXCLUDED.revision")
                            .arg(names.join(QLatin1String(", ")), values.join(u','), updates.join(QLatin1String(", ")));
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        *error = Failure(QStringLiteral("cannot take rows"), Noted(q.lastError()));
        return false;
    }
    return true;
}

} // namespace halvo
