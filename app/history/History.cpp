/*
 * Keeps a record of jobs in one SQLite file: a row is inserted when a job starts and completed
 * when it ends. History::Open() is the way in; it checks the schema version, makes or updates the
 * tables under a write lock, and hands out either a usable object or an error text. JobRecorder
 * sits on top: it opens the file at the first job, remembers the row between Start() and Finish(),
 * and passes errors to a callback instead of returning them. Each History has its own named Qt
 * connection, which its methods look up by name.
 */
#include "app/history/History.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <utility>

namespace halvo {

namespace {

const QString kDriver = QStringLiteral("QSQLITE");

// Step i takes the schema from version i to i + 1. A later version appends a
// step and never edits one that has shipped: databases in the field went
// through it as it was.
const std::vector<std::vector<const char*>>& Migrations()
{
    static const std::vector<std::vector<const char*>> steps = {
        // 0 -> 1: the job table. AUTOINCREMENT keeps ids from ever being reused,
        // so an id written down on the line names one job for good.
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
    };
    return steps;
}

// Counts the History objects made in this process. Qt finds connections by name in one table, and
// two objects under one name would take over each other's connection.
std::atomic<uint64_t> g_connectionCount{0};

// Qt binds a null QString as SQL NULL, which the text columns refuse.
QString Text(const QString& s)
{
    return s.isNull() ? QString(QLatin1String("")) : s;
}

QString TimeText(const QDateTime& at)
{
    // A time that was not set becomes the present moment, so the NOT NULL start column is filled
    // either way.
    const QDateTime t = at.isValid() ? at : QDateTime::currentDateTimeUtc();
    // Whole seconds in UTC; jobs started within the same second get equal texts, which is why
    // Read() also sorts by id.
    return t.toUTC().toString(Qt::ISODate);
}

QVariant OptionalNumber(const std::optional<int64_t>& n)
{
    // A missing number is a null of integer type, which is stored as NULL and which Complete()
    // takes as no news.
    return n ? QVariant(qlonglong(*n)) : QVariant(QMetaType::fromType<qlonglong>());
}

QString CrcText(const std::optional<uint16_t>& crc)
{
    // Four digits with leading zeros: 0x3F becomes "003F". A CRC of zero is "0000" and so differs
    // from a missing one, which is empty.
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

bool Exec(const QSqlDatabase& db, const QString& sql, QString* why)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        *why = q.lastError().text();
        return false;
    }
    return true;
}

// The schema version and whether the file holds anything, read together in one
// statement: two reads could fall on either side of another worker's schema
// creation and see its tables without its version.
struct SchemaState {
    int64_t version = 0;
    int64_t objects = 0;
};

std::optional<SchemaState> ReadSchemaState(const QSqlDatabase& db, QString* why)
{
    QSqlQuery q(db);
    const QString sql =
        QStringLiteral("SELECT user_version, (SELECT count(*) FROM sqlite_master) FROM pragma_user_version");
    if (!q.exec(sql) || !q.next()) {
        *why = q.lastError().isValid() ? q.lastError().text() : QStringLiteral("no answer to %1").arg(sql);
        return std::nullopt;
    }
    return SchemaState{q.value(0).toLongLong(), q.value(1).toLongLong()};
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
    // A new file also has version 0, but no objects; it passes and gets its tables in Migrate().
    if (state.version == 0 && state.objects > 0) {
        *why = QStringLiteral("not a job history (it holds tables but no schema version); left unchanged");
        return false;
    }
    return true;
}

} // namespace

int HistorySchemaVersion()
{
    return int(Migrations().size());
}

// The environment variable wins and is used as given. An empty return means no place was found,
// which Open() turns into an error.
QString HistoryPath()
{
    const QString chosen = qEnvironmentVariable("HALVO_HISTORY");
    if (!chosen.isEmpty())
        return chosen;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(QStringLiteral("history.sqlite"));
}

QString HistoryProgramVersion()
{
    return QStringLiteral(HALVO_PROGRAM_VERSION);
}

// These words are stored in the mode column, so changing one would set new rows apart from those
// already in the file.
QString JobModeText(JobMode mode)
{
    switch (mode) {
    case JobMode::Window: return QStringLiteral("window");
    case JobMode::Batch: return QStringLiteral("batch");
    case JobMode::Gang: return QStringLiteral("gang");
    }
    // A value outside the enumeration gives a null text, which is bound as NULL and refused by the
    // NOT NULL column.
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

History::History(QString path)
    : path_(std::move(path)),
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
    // Prepare() may have failed before it added the connection, for instance when the driver is
    // missing.
    if (QSqlDatabase::contains(connectionName_))
        QSqlDatabase::removeDatabase(connectionName_);
}

QString History::Failure(const QString& what, const QString& why) const
{
    return QStringLiteral("history %1: %2: %3").arg(path_, what, why);
}

// Exactly one of the two parts of the answer is filled. When Prepare() fails, the half-prepared
// object is destroyed on return, and its destructor removes the connection.
OpenedHistory History::Open(const QString& path, const HistoryOptions& options)
{
    if (path.isEmpty())
        return {nullptr, QStringLiteral("history: no place for the history file (no data folder, HALVO_HISTORY not set)")};
    std::unique_ptr<History> history(new History(path));
    QString error;
    if (!history->Prepare(options, &error))
        return {nullptr, error};
    return {std::move(history), QString()};
}

bool History::Prepare(const HistoryOptions& options, QString* error)
{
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
    // Connect options take effect at open(), so they must be set before it. The timeout is how
    // long a statement waits for another worker's lock before it fails.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(options.busyTimeoutMs));
    if (!db.open()) {
        *error = Failure(QStringLiteral("cannot open"), db.lastError().text());
        return false;
    }

    // Everything that could change the file waits until the schema is known to
    // be ours.
    QString why;
    // Opening need not read the file, so one that is no database shows up here, at the first
    // query.
    const std::optional<SchemaState> state = ReadSchemaState(db, &why);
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
    if (!Exec(db, QStringLiteral("PRAGMA journal_mode=WAL"), &why) ||
        !Exec(db, QStringLiteral("PRAGMA synchronous=FULL"), &why)) {
        *error = Failure(QStringLiteral("cannot set up"), why);
        return false;
    }
    if (state->version < HistorySchemaVersion())
        return Migrate(error);
    return true;
}

// Runs the steps and the new version number in one transaction, so a failure or a crash part way
// leaves the schema as it was.
bool History::Migrate(QString* error)
{
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QString why;
    // IMMEDIATE takes the write lock at once: two workers that open a new file
    // together queue here, and the second finds the schema already made.
    if (!Exec(db, QStringLiteral("BEGIN IMMEDIATE"), &why)) {
        *error = Failure(QStringLiteral("cannot update the schema"), why);
        return false;
    }
    // The rollback writes to a text of its own, or its error could replace the one in `why` that
    // is to be reported.
    const auto fail = [&](const QString& what) {
        QString ignored;
        Exec(db, QStringLiteral("ROLLBACK"), &ignored);
        *error = Failure(what, why);
        return false;
    };
    // Read again under the lock: the state seen in Prepare() may be out of date by now.
    const std::optional<SchemaState> state = ReadSchemaState(db, &why);
    if (!state)
        return fail(QStringLiteral("cannot read the schema version"));
    if (!SchemaAcceptable(*state, &why))
        return fail(QStringLiteral("refused"));
    const auto& steps = Migrations();
    // Starts at the step the file has reached: version 0 runs step 0 and those after it. When
    // another worker has finished first, the loop has nothing to do.
    for (size_t step = size_t(state->version); step < steps.size(); ++step)
        for (const char* sql : steps[step])
            if (!Exec(db, QString::fromLatin1(sql), &why))
                return fail(QStringLiteral("cannot update the schema to version %1").arg(step + 1));
    if (!Exec(db, QStringLiteral("PRAGMA user_version = %1").arg(HistorySchemaVersion()), &why) ||
        !Exec(db, QStringLiteral("COMMIT"), &why))
        return fail(QStringLiteral("cannot update the schema"));
    return true;
}

std::optional<int64_t> History::RecordStart(const JobStart& start, QString* error)
{
    QString ampSerial;
    QString why;
    if (!AmpSerialText(start.ampSerial, &ampSerial, &why)) {
        *error = Failure(QStringLiteral("cannot record the job's start"), why);
        return std::nullopt;
    }
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    // One statement is its own short transaction: the write lock is held only
    // for this row.
    q.prepare(QStringLiteral("INSERT INTO jobs (started, mode, job, port, usb_serial, amp_serial, version_before,"
                             " file_path, file_size, file_crc, program_version)"
                             " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // The values are bound by position and must keep the order of the eleven columns named above.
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
    if (!q.exec()) {
        *error = Failure(QStringLiteral("cannot record the job's start"), q.lastError().text());
        return std::nullopt;
    }
    // This is the last id inserted on this connection, so rows of other workers do not disturb it.
    return q.lastInsertId().toLongLong();
}

// Fills in the end of the row without losing what the start knew. With port 'A' recorded and an
// empty end.port, NULLIF turns '' into NULL and COALESCE keeps 'A'; a non-empty value replaces it.
bool History::Complete(int64_t id, const JobEnd& end, QString* error)
{
    const QString what = QStringLiteral("cannot complete job %1").arg(id);
    QString ampSerial;
    QString why;
    if (!AmpSerialText(end.ampSerial, &ampSerial, &why)) {
        *error = Failure(what, why);
        return false;
    }
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    q.prepare(QStringLiteral("UPDATE jobs SET ended = ?, result = ?,"
                             " port = COALESCE(NULLIF(?, ''), port),"
                             " usb_serial = COALESCE(NULLIF(?, ''), usb_serial),"
                             " amp_serial = COALESCE(NULLIF(?, ''), amp_serial),"
                             " version_before = COALESCE(NULLIF(?, ''), version_before),"
                             " version_after = COALESCE(NULLIF(?, ''), version_after),"
                             " file_size = COALESCE(?, file_size),"
                             " file_crc = COALESCE(NULLIF(?, ''), file_crc)"
                             " WHERE id = ?"));
    q.addBindValue(TimeText(end.ended));
    q.addBindValue(end.result);
    q.addBindValue(Text(end.port));
    q.addBindValue(Text(end.usbSerial));
    q.addBindValue(ampSerial);
    q.addBindValue(Text(end.versionBefore));
    q.addBindValue(Text(end.versionAfter));
    // The size needs no NULLIF: it is bound as NULL when missing, and 0 is a real size that
    // replaces the old one.
    q.addBindValue(OptionalNumber(end.fileSize));
    q.addBindValue(CrcText(end.fileCrc));
    q.addBindValue(qlonglong(id));
    if (!q.exec()) {
        *error = Failure(what, q.lastError().text());
        return false;
    }
    // An UPDATE that matches no row is no error to SQLite, so a wrong id is noticed by the count.
    if (q.numRowsAffected() != 1) {
        *error = Failure(what, QStringLiteral("no such row"));
        return false;
    }
    return true;
}

// Unlike Complete(), this overwrites the field whatever it held, and an empty version clears it.
bool History::SetVersionAfter(int64_t id, const QString& version, QString* error)
{
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    q.prepare(QStringLiteral("UPDATE jobs SET version_after = ? WHERE id = ?"));
    q.addBindValue(Text(version));
    q.addBindValue(qlonglong(id));
    const QString what = QStringLiteral("cannot set the version after of job %1").arg(id);
    if (!q.exec()) {
        *error = Failure(what, q.lastError().text());
        return false;
    }
    if (q.numRowsAffected() != 1) {
        *error = Failure(what, QStringLiteral("no such row"));
        return false;
    }
    return true;
}

// Builds the query from the filters that are set; an empty filter or a missing limit leaves its
// clause out. Filter values are bound and not put into the text. The numbers in value() below must
// follow the order of kHistoryColumns.
std::optional<std::vector<HistoryRow>> History::Read(const HistoryQuery& query, QString* error)
{
    QStringList columns;
    for (const char* c : kHistoryColumns)
        columns << QString::fromLatin1(c);
    QStringList conditions;
    if (!query.port.isEmpty())
        conditions << QStringLiteral("port = ?");
    if (!query.usbSerial.isEmpty())
        conditions << QStringLiteral("usb_serial = ?");
    QString sql = QStringLiteral("SELECT %1 FROM jobs").arg(columns.join(QLatin1String(", ")));
    if (!conditions.isEmpty())
        sql += QStringLiteral(" WHERE ") + conditions.join(QLatin1String(" AND "));
    // ISO 8601 texts in UTC sort as the times they name.
    sql += QStringLiteral(" ORDER BY started DESC, id DESC");
    if (query.limit)
        sql += QStringLiteral(" LIMIT ?");

    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    q.setForwardOnly(true);
    q.prepare(sql);
    // The same tests in the same order as above, so that each value meets its own placeholder.
    if (!query.port.isEmpty())
        q.addBindValue(query.port);
    if (!query.usbSerial.isEmpty())
        q.addBindValue(query.usbSerial);
    // SQLite takes a negative LIMIT as no limit; the clamp makes -1 return no rows instead.
    if (query.limit)
        q.addBindValue(qlonglong(std::max<int64_t>(0, *query.limit)));
    if (!q.exec()) {
        *error = Failure(QStringLiteral("cannot read"), q.lastError().text());
        return std::nullopt;
    }
    std::vector<HistoryRow> rows;
    while (q.next()) {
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
        // A NULL leaves the optional empty, which keeps an unknown size apart from a size of 0.
        if (!q.value(11).isNull())
            r.fileSize = q.value(11).toLongLong();
        r.fileCrc = q.value(12).toString();
        if (!q.value(13).isNull())
            r.result = q.value(13).toInt();
        r.programVersion = q.value(14).toString();
        rows.push_back(std::move(r));
    }
    // next() returns false at the end and on an error alike; without this test a broken read would
    // pass as a short list.
    if (q.lastError().isValid()) {
        *error = Failure(QStringLiteral("cannot read"), q.lastError().text());
        return std::nullopt;
    }
    return rows;
}

JobRecorder::JobRecorder(QString path, Report report, HistoryOptions options)
    : path_(std::move(path)), report_(std::move(report)), options_(options)
{
}

JobRecorder::~JobRecorder() = default;

// Reports the first failure and then keeps quiet while reported_ is set, so a full disk does not
// bring a message for each job.
void JobRecorder::Fail(const QString& error)
{
    if (!reported_ && report_)
        report_(error);
    reported_ = true;
}

void JobRecorder::Start(const JobStart& start)
{
    // Both ids are dropped first: if this start fails, Finish() and AmendVersionAfter() must not
    // write into the previous job's row.
    row_.reset();
    finished_.reset();
    // The file is opened at the first job and then kept. After a failed open history_ stays empty,
    // so the next job tries again.
    if (!history_) {
        OpenedHistory opened = History::Open(path_, options_);
        if (!opened.history) {
            Fail(opened.error);
            return;
        }
        history_ = std::move(opened.history);
    }
    QString error;
    row_ = history_->RecordStart(start, &error);
    if (row_)
        Succeeded();
    else
        Fail(error);
}

void JobRecorder::Finish(const JobEnd& end)
{
    if (!history_ || !row_)
        return;
    QString error;
    if (history_->Complete(*row_, end, &error)) {
        Succeeded();
        finished_ = row_;
    } else {
        Fail(error);
    }
    // Dropped on failure too: a second Finish() for the same job does nothing.
    row_.reset();
}

void JobRecorder::AmendVersionAfter(const QString& version)
{
    // Works once for each completed job: the id is dropped at the end, after a failure as well.
    if (!history_ || !finished_)
        return;
    QString error;
    if (history_->SetVersionAfter(*finished_, version, &error))
        Succeeded();
    else
        Fail(error);
    finished_.reset();
}

} // namespace halvo
