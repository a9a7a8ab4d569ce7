#include "HistorySql.h"

#include <QSqlError>
#include <QSqlQuery>

#include <atomic>

namespace halvo {

namespace {

std::atomic<uint64_t> g_connectionCount{0};

} // namespace

SqlConnection::SqlConnection() : name_(QStringLiteral("halvo-history-%1").arg(++g_connectionCount)) {}

SqlConnection::~SqlConnection()
{
    // Every handle on the connection must be gone before it is removed.
    {
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        if (db.isValid())
            db.close();
    }
    if (QSqlDatabase::contains(name_))
        QSqlDatabase::removeDatabase(name_);
}

QSqlDatabase SqlConnection::Add(const QString& driver) const
{
    return QSqlDatabase::addDatabase(driver, name_);
}

QSqlDatabase SqlConnection::Database() const
{
    return QSqlDatabase::database(name_, false);
}

QString ErrorText(const QSqlError& error)
{
    QString text = error.text().simplified();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

bool IsBusy(const QSqlError& error)
{
    bool number = false;
    const int code = error.nativeErrorCode().toInt(&number);
    return number && ((code & 0xff) == 5 || (code & 0xff) == 6);
}

bool IsFull(const QSqlError& error)
{
    bool number = false;
    const int code = error.nativeErrorCode().toInt(&number);
    return number && (code & 0xff) == 13;
}

bool Exec(const QSqlDatabase& db, const QString& sql, QString* why, const QString& station, bool* busy)
{
    QSqlQuery q(db);
    bool ok;
    if (sql.contains(QLatin1String(":station"))) {
        ok = q.prepare(sql);
        q.bindValue(QStringLiteral(":station"), SqlText(station));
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

QString SqlText(const QString& s)
{
    return s.isNull() ? QString(QLatin1String("")) : s;
}

QVariant OptionalNumber(const std::optional<int64_t>& n)
{
    return n ? QVariant(qlonglong(*n)) : QVariant(QMetaType::fromType<qlonglong>());
}

QString HistoryFailure(const QString& path, const QString& what, const QString& why)
{
    return QStringLiteral("history %1: %2: %3").arg(path, what, why);
}

} // namespace halvo
