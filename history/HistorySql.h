#pragma once
// What the history's parts share in speaking SQL through Qt: the connection a
// history holds, statements run with their failure as one line, and values as
// the columns take them. Inside the history only: the layer gives no other
// target this header.

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>

class QSqlError;

namespace halvo {

// One connection of its own, named uniquely in the process (several histories
// may be open at once, on several threads), removed with this object.
class SqlConnection {
public:
    SqlConnection();
    ~SqlConnection();
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    // Adds the connection with `driver`; set up and open it through the answer.
    QSqlDatabase Add(const QString& driver) const;
    QSqlDatabase Database() const;

private:
    QString name_;
};

// What the drivers say, on one line: libpq's messages end with line breaks.
QString ErrorText(const QSqlError& error);

// SQLite's "busy" and "locked": another connection holds the lock.
bool IsBusy(const QSqlError& error);
// SQLite's "full": the disk has no room left, which it may have again a
// moment later.
bool IsFull(const QSqlError& error);

// Runs `sql`, binding ":station" to `station` where it appears. On failure the
// reason is in *why, and *busy (when given) is set if it was a lock.
bool Exec(const QSqlDatabase& db, const QString& sql, QString* why, const QString& station = {},
          bool* busy = nullptr);

// Qt binds a null QString as SQL NULL, which the text columns refuse.
QString SqlText(const QString& s);

QVariant OptionalNumber(const std::optional<int64_t>& n);

// "history PATH: WHAT: WHY", how every failure of a history is said.
QString HistoryFailure(const QString& path, const QString& what, const QString& why);

} // namespace halvo
