#include "history/LocalHistory.h"

#include "history/HistorySchema.h"
#include "history/HistorySetup.h"
#include "HistorySql.h"
#include "LineTables.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <chrono>
#include <thread>

namespace halvo {

namespace {

const QString kDriver = QStringLiteral("QSQLITE");

constexpr auto kWalRetryPause = std::chrono::milliseconds(5);

// The rows still to be sent: written since the central history last took
// them, and not refused by it at this revision (MarkRefused keeps the refused
// revision as -revision in sent_revision, so that a later write makes the row
// unsent again). The index jobs_unsent holds every row the first half names.
// A program from before the mark takes such a row for unsent, and sends it
// again as it always did.
const QString kUnsent = QStringLiteral("revision > sent_revision AND sent_revision <> -revision");

// The moment a write names, or now.
QString TimeText(const QDateTime& at)
{
    return HistoryTimeText(at.isValid() ? at : QDateTime::currentDateTimeUtc());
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
    *text = SqlText(QString::fromLatin1(bytes.toHex().toUpper()));
    return true;
}

} // namespace

LocalHistory::LocalHistory(QString path) : HistoryReader(Engine::Sqlite, std::move(path)) {}

QString LocalHistory::Noted(const QSqlError& error)
{
    // A disk that is full now may have room a moment later, as a lock is
    // let go: the write is worth another try, not dropped.
    busy_ = busy_ || IsBusy(error) || IsFull(error);
    return ErrorText(error);
}

OpenedLocalHistory LocalHistory::Open(const QString& path, const LocalHistoryOptions& options)
{
    if (path.isEmpty())
        return {nullptr, QStringLiteral("history: no place for the history file (no data folder, HALVO_HISTORY not set)")};
    std::unique_ptr<LocalHistory> history(new LocalHistory(path));
    QString error;
    if (!history->Prepare(options, &error))
        return {nullptr, error, history->busy_};
    return {std::move(history), QString()};
}

OpenedLocalHistory LocalHistory::OpenReadOnly(const QString& path)
{
    if (path.isEmpty())
        return {nullptr, QStringLiteral("history: no place for the history file (no data folder, HALVO_HISTORY not set)")};
    std::unique_ptr<LocalHistory> history(new LocalHistory(path));
    QString error;
    if (!history->PrepareReadOnly(&error))
        return {nullptr, error, history->busy_};
    return {std::move(history), QString()};
}

bool LocalHistory::PrepareReadOnly(QString* error)
{
    if (!QSqlDatabase::isDriverAvailable(kDriver)) {
        *error = Failure(QStringLiteral("cannot open"),
                         QStringLiteral("Qt's SQLite driver is missing (package libqt6sql6-sqlite)"));
        return false;
    }
    // SQLite would make a file that is not there, read-only or not.
    if (!QFileInfo(Path()).isFile()) {
        *error = Failure(QStringLiteral("cannot open"), QStringLiteral("no such file"));
        return false;
    }
    QSqlDatabase db = Connection().Add(kDriver);
    db.setDatabaseName(Path());
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
    if (!db.open()) {
        *error = Failure(QStringLiteral("cannot open"), Noted(db.lastError()));
        return false;
    }
    SchemaFailure failure;
    const std::optional<int> version = CheckLocalSchema(db, &failure);
    busy_ = failure.busy;
    if (!version) {
        *error = Failure(failure.what, failure.why);
        return false;
    }
    if (*version == 0) {
        *error = Failure(QStringLiteral("refused"), QStringLiteral("no job history yet: nothing has written to it"));
        return false;
    }
    SetLineTables(*version >= kLineStateSchemaVersion);
    return true;
}

bool LocalHistory::PublishLine(const LineUpdate& update, QString* error)
{
    busy_ = false;
    QString why;
    if (!WriteLineUpdate(Database(), false, update, &why, &busy_)) {
        *error = Failure(QStringLiteral("cannot publish the line's state"), why);
        return false;
    }
    return true;
}

bool LocalHistory::SwitchToWal(const QSqlDatabase& db, int busyTimeoutMs, QString* why)
{
    // A new file becomes WAL under an exclusive lock. Two connections that
    // switch at once, as the workers of a gang opening a new history do, both
    // hold the shared lock on the way there, and SQLite refuses one of them at
    // once instead of letting it wait the busy timeout (the wait could never
    // end). So the switch is tried again for as long as a write would wait.
    //
    // SQLite answers with the mode the database is in afterwards, and a mode
    // it cannot switch (an in-memory database, a file system without shared
    // memory) it leaves as it is without an error: only the answer tells.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && q.next()) {
            const QString mode = q.value(0).toString();
            if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
                return true;
            *why = QStringLiteral("the journal stays in mode %1, not WAL").arg(mode);
            return false;
        }
        const bool busy = IsBusy(q.lastError());
        *why = q.lastError().isValid() ? ErrorText(q.lastError())
                                       : QStringLiteral("no answer to PRAGMA journal_mode=WAL");
        if (!busy || waited.elapsed() >= busyTimeoutMs) {
            busy_ = busy_ || busy;
            return false;
        }
        std::this_thread::sleep_for(kWalRetryPause);
    }
}

bool LocalHistory::Prepare(const LocalHistoryOptions& options, QString* error)
{
    station_ = options.station.isEmpty() ? StationName() : options.station;
    // The SQLite driver is a plugin in a package of its own, easily missed on
    // an installed machine.
    if (!QSqlDatabase::isDriverAvailable(kDriver)) {
        *error = Failure(QStringLiteral("cannot open"),
                         QStringLiteral("Qt's SQLite driver is missing (package libqt6sql6-sqlite)"));
        return false;
    }
    const QFileInfo file(Path());
    if (!QDir().mkpath(file.absolutePath())) {
        *error = Failure(QStringLiteral("cannot open"), QStringLiteral("cannot make the folder %1").arg(file.absolutePath()));
        return false;
    }

    QSqlDatabase db = Connection().Add(kDriver);
    db.setDatabaseName(Path());
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(options.busyTimeoutMs));
    if (!db.open()) {
        *error = Failure(QStringLiteral("cannot open"), Noted(db.lastError()));
        return false;
    }

    // Everything that could change the file waits until the schema is known to
    // be ours.
    SchemaFailure failure;
    const std::optional<int> version = CheckLocalSchema(db, &failure);
    busy_ = failure.busy;
    if (!version) {
        *error = Failure(failure.what, failure.why);
        return false;
    }
    QString why;
    // WAL lets the workers of a gang run write while others read.
    if (!SwitchToWal(db, options.busyTimeoutMs, &why) ||
        !Exec(db, QStringLiteral("PRAGMA synchronous=FULL"), &why, {}, &busy_)) {
        *error = Failure(QStringLiteral("cannot set up"), why);
        return false;
    }
    if (*version < LocalSchemaVersion() && !MigrateLocalSchema(db, station_, &failure)) {
        busy_ = busy_ || failure.busy;
        *error = Failure(failure.what, failure.why);
        return false;
    }
    return true;
}

std::optional<int64_t> LocalHistory::RecordStart(const JobStart& start, QString* error)
{
    busy_ = false;
    QString ampSerial;
    QString why;
    if (!AmpSerialText(start.ampSerial, &ampSerial, &why)) {
        *error = Failure(QStringLiteral("cannot record the job's start"), why);
        return std::nullopt;
    }
    const QUuid uuid = start.uuid.isNull() ? QUuid::createUuid() : start.uuid;
    QSqlQuery q(Database());
    // One statement is its own short transaction: the write lock is held only
    // for this row.
    q.prepare(QStringLiteral("INSERT INTO jobs (started, mode, job, port, usb_serial, amp_serial, version_before,"
                             " file_path, file_size, file_crc, program_version, station, uuid)"
                             " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(TimeText(start.started));
    q.addBindValue(JobModeText(start.mode));
    q.addBindValue(JobKindText(start.job));
    q.addBindValue(SqlText(start.port));
    q.addBindValue(SqlText(start.usbSerial));
    q.addBindValue(ampSerial);
    q.addBindValue(SqlText(start.versionBefore));
    q.addBindValue(SqlText(start.filePath));
    q.addBindValue(OptionalNumber(start.fileSize));
    q.addBindValue(CrcText(start.fileCrc));
    // The program version written into every row ("2.25").
    q.addBindValue(QStringLiteral(HALVO_PROGRAM_VERSION));
    q.addBindValue(SqlText(station_));
    q.addBindValue(uuid.toString(QUuid::WithoutBraces));
    if (!q.exec()) {
        *error = Failure(QStringLiteral("cannot record the job's start"), Noted(q.lastError()));
        return std::nullopt;
    }
    return q.lastInsertId().toLongLong();
}

bool LocalHistory::Complete(int64_t id, const JobEnd& end, QString* error)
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
    QSqlQuery q(Database());
    q.prepare(QStringLiteral("UPDATE jobs SET ended = ?, result = ?,"
                             " seconds = CAST(strftime('%s', ?) AS INTEGER) - CAST(strftime('%s', started) AS INTEGER),"
                             " port = COALESCE(NULLIF(?, ''), port),"
                             " usb_serial = COALESCE(NULLIF(?, ''), usb_serial),"
                             " amp_serial = COALESCE(NULLIF(?, ''), amp_serial),"
                             " version_before = COALESCE(NULLIF(?, ''), version_before),"
                             " version_after = COALESCE(NULLIF(?, ''), version_after),"
                             " file_size = COALESCE(?, file_size),"
                             " file_crc = COALESCE(NULLIF(?, ''), file_crc),"
                             " image_sha256 = COALESCE(NULLIF(?, ''), image_sha256),"
                             " signing_key = COALESCE(NULLIF(?, ''), signing_key),"
                             " signed_version = COALESCE(NULLIF(?, ''), signed_version),"
                             " revision = revision + 1"
                             " WHERE id = ?"));
    q.addBindValue(ended);
    q.addBindValue(end.result);
    q.addBindValue(ended);
    q.addBindValue(SqlText(end.port));
    q.addBindValue(SqlText(end.usbSerial));
    q.addBindValue(ampSerial);
    q.addBindValue(SqlText(end.versionBefore));
    q.addBindValue(SqlText(end.versionAfter));
    q.addBindValue(OptionalNumber(end.fileSize));
    q.addBindValue(CrcText(end.fileCrc));
    q.addBindValue(SqlText(end.imageSha256));
    q.addBindValue(SqlText(end.signingKey));
    q.addBindValue(SqlText(end.signedVersion));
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

bool LocalHistory::SetVersionAfter(int64_t id, const QString& version, QString* error)
{
    busy_ = false;
    QSqlQuery q(Database());
    q.prepare(QStringLiteral("UPDATE jobs SET version_after = ?, revision = revision + 1 WHERE id = ?"));
    q.addBindValue(SqlText(version));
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

std::optional<std::vector<HistoryRow>> LocalHistory::ReadUnsent(int64_t afterId, int limit, QString* error)
{
    busy_ = false;
    QSqlError failed;
    std::optional<std::vector<HistoryRow>> rows =
        SelectRows(QStringLiteral(" WHERE %1 AND id > ? ORDER BY id LIMIT ?").arg(kUnsent),
                   {qlonglong(afterId), limit}, QStringLiteral("cannot read the rows to send"), error, &failed);
    if (!rows)
        Noted(failed);
    return rows;
}

std::optional<int64_t> LocalHistory::MarkSent(const std::vector<HistoryRow>& rows, QString* error)
{
    busy_ = false;
    const QSqlDatabase db = Database();
    const QString what = QStringLiteral("cannot mark rows as sent");
    QString why;
    const auto fail = [&]() -> std::optional<int64_t> {
        QString ignored;
        Exec(db, QStringLiteral("ROLLBACK"), &ignored);
        *error = Failure(what, why);
        return std::nullopt;
    };
    if (!Exec(db, QStringLiteral("BEGIN IMMEDIATE"), &why, {}, &busy_)) {
        *error = Failure(what, why);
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

std::optional<int64_t> LocalHistory::CountUnsent(QString* error)
{
    busy_ = false;
    QSqlQuery q(Database());
    if (!q.exec(QStringLiteral("SELECT count(*) FROM jobs WHERE ") + kUnsent) || !q.next()) {
        *error = Failure(QStringLiteral("cannot count the rows to send"), Noted(q.lastError()));
        return std::nullopt;
    }
    return q.value(0).toLongLong();
}

std::optional<QSet<QString>> LocalHistory::NotSentUuids(QString* error)
{
    busy_ = false;
    QSqlQuery q(Database());
    if (!q.exec(QStringLiteral("SELECT uuid FROM jobs WHERE revision > sent_revision"))) {
        *error = Failure(QStringLiteral("cannot read the rows to send"), Noted(q.lastError()));
        return std::nullopt;
    }
    QSet<QString> uuids;
    while (q.next())
        uuids.insert(q.value(0).toString());
    return uuids;
}

std::optional<bool> LocalHistory::MarkRefused(const HistoryRow& row, QString* error)
{
    busy_ = false;
    QSqlQuery q(Database());
    q.prepare(QStringLiteral("UPDATE jobs SET sent_revision = -revision"
                             " WHERE id = ? AND revision = ? AND sent_revision <> -revision"));
    q.addBindValue(qlonglong(row.id));
    q.addBindValue(qlonglong(row.revision));
    if (!q.exec()) {
        *error = Failure(QStringLiteral("cannot mark job %1 as refused").arg(row.id), Noted(q.lastError()));
        return std::nullopt;
    }
    return q.numRowsAffected() == 1;
}

} // namespace halvo
