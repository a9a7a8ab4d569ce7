/*
 * Turns one publication into a single transaction: the station's row is upserted, an earlier
 * shift's ports are cleared if asked, the changed ports are upserted, and on PostgreSQL a
 * notification is queued before the commit. Both engines share the statements and differ only in
 * how the transaction begins, in the SQL expression for the current time and in the notification.
 * Any failing step rolls everything back, so the caller can publish the same update again.
 */
#include "LineTables.h"

#include "history/HistoryRows.h"
#include "HistorySql.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace halvo {

namespace {

// The null carries a type, so the column is bound as SQL NULL and not as an empty text.
QVariant TimeOrNull(const QDateTime& at)
{
    return at.isValid() ? QVariant(HistoryTimeText(at)) : QVariant(QMetaType::fromType<QString>());
}

QVariant IntOrNull(const std::optional<int>& n)
{
    return n ? QVariant(*n) : QVariant(QMetaType::fromType<int>());
}

QVariant RealOrNull(const std::optional<double>& n)
{
    return n ? QVariant(*n) : QVariant(QMetaType::fromType<double>());
}

} // namespace

bool WriteLineUpdate(const QSqlDatabase& db, bool central, const LineUpdate& update, QString* why, bool* busy)
{
    // The database's clock: a heartbeat is compared with the same clock that
    // set it.
    const QString now = central ? QStringLiteral("now()") : QStringLiteral("strftime('%Y-%m-%dT%H:%M:%SZ', 'now')");
    // Takes the error's text before the rollback, whose own error is discarded so that *why keeps
    // the first cause. *busy is only ever raised here, so the caller clears it beforehand.
    const auto failed = [&](const QSqlQuery& q) {
        *why = ErrorText(q.lastError());
        *busy = *busy || IsBusy(q.lastError());
        QString ignored;
        Exec(db, QStringLiteral("ROLLBACK"), &ignored);
        return false;
    };
    // IMMEDIATE takes SQLite's write lock at once, so the wait for another writer happens here and
    // not halfway through. A failure here leaves no transaction to roll back.
    if (!Exec(db, central ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"), why, {}, busy))
        return false;
    const LiveStation& s = update.station;
    QSqlQuery q(db);
    // A station that publishes again after its shift ended gets NULL in ended, which reopens its
    // row.
    q.prepare(QStringLiteral("INSERT INTO line_stations (station, shift, file_path, file_crc, shift_started, done,"
                             " failed, per_hour, heartbeat, ended) VALUES (?, ?, ?, ?, ?, ?, ?, ?, %1, %2)"
                             " ON CONFLICT (station) DO UPDATE SET shift = EXCLUDED.shift,"
                             " file_path = EXCLUDED.file_path, file_crc = EXCLUDED.file_crc,"
                             " shift_started = EXCLUDED.shift_started, done = EXCLUDED.done,"
                             " failed = EXCLUDED.failed, per_hour = EXCLUDED.per_hour,"
                             " heartbeat = EXCLUDED.heartbeat, ended = EXCLUDED.ended")
                  .arg(now, s.ended ? now : QStringLiteral("NULL")));
    q.addBindValue(SqlText(s.station));
    q.addBindValue(SqlText(s.shift));
    q.addBindValue(SqlText(s.filePath));
    q.addBindValue(SqlText(s.fileCrc));
    q.addBindValue(HistoryTimeText(s.shiftStarted.isValid() ? s.shiftStarted : QDateTime::currentDateTimeUtc()));
    q.addBindValue(qlonglong(s.done));
    q.addBindValue(qlonglong(s.failed));
    q.addBindValue(RealOrNull(s.perHour));
    if (!q.exec())
        return failed(q);
    // Must come before the inserts, or it would delete the ports just written. If the last shift
    // left ports A and B and this one brings only A, B disappears.
    if (update.newShift) {
        QSqlQuery d(db);
        d.prepare(QStringLiteral("DELETE FROM line_ports WHERE station = ?"));
        d.addBindValue(SqlText(s.station));
        if (!d.exec())
            return failed(d);
    }
    QSqlQuery p(db);
    p.prepare(QStringLiteral("INSERT INTO line_ports (station, port, state, phase, percent, usb_serial, result,"
                             " job_started, job_seconds, changed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, %1)"
                             " ON CONFLICT (station, port) DO UPDATE SET state = EXCLUDED.state,"
                             " phase = EXCLUDED.phase, percent = EXCLUDED.percent,"
                             " usb_serial = EXCLUDED.usb_serial, result = EXCLUDED.result,"
                             " job_started = EXCLUDED.job_started, job_seconds = EXCLUDED.job_seconds,"
                             " changed = EXCLUDED.changed")
                  .arg(now));
    // The statement is prepared once; after each exec the binding starts again at the first
    // placeholder. Ports not in the update keep their row and their changed time.
    for (const LivePort& port : update.ports) {
        p.addBindValue(SqlText(s.station));
        p.addBindValue(SqlText(port.port));
        p.addBindValue(SqlText(port.state));
        p.addBindValue(SqlText(port.phase));
        p.addBindValue(IntOrNull(port.percent));
        p.addBindValue(SqlText(port.usbSerial));
        p.addBindValue(IntOrNull(port.result));
        p.addBindValue(TimeOrNull(port.jobStarted));
        p.addBindValue(RealOrNull(port.jobSeconds));
        if (!p.exec())
            return failed(p);
    }
    // PostgreSQL delivers the notification only at commit, so a listener that reads on hearing it
    // finds the new rows, and a rollback sends nothing.
    if (central) {
        QSqlQuery n(db);
        n.prepare(QStringLiteral("SELECT pg_notify(?, ?)"));
        n.addBindValue(QString::fromLatin1(kLineChannel));
        n.addBindValue(SqlText(s.station));
        if (!n.exec())
            return failed(n);
    }
    if (Exec(db, QStringLiteral("COMMIT"), why, {}, busy))
        return true;
    // SQLite can leave the transaction open when COMMIT fails on a lock, and the next BEGIN on
    // this connection would then fail.
    QString ignored;
    Exec(db, QStringLiteral("ROLLBACK"), &ignored);
    return false;
}

} // namespace halvo
