#pragma once
// What --history and --history --stats read, from a station's history or the
// central one alike: the rows a query selects, newest first, and their
// statistics. Both stores are readers; what their engines do differently for
// a reader (how a time is read back as its text, what a UTC day is) is said in
// one place, HistoryReader.cpp.
//
// Nothing here throws: a failure is said in *error ("history PATH: WHAT:
// WHY"). A history belongs to the thread that opened it.

#include "history/HistoryRows.h"

#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

class QSqlDatabase;
class QSqlError;

namespace halvo {

class SqlConnection;
struct HistoryDialect;

class HistoryReader {
public:
    virtual ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // The file, or the central history's URL without its password.
    const QString& Path() const { return path_; }

    // Rows newest first (by start time, then by id), as `query` selects them.
    std::optional<std::vector<HistoryRow>> Read(const HistoryQuery& query, QString* error);
    // The rows `query` selects (its limit aside), counted per group, the groups
    // in ascending order.
    std::optional<std::vector<HistoryStats>> Stats(const HistoryQuery& query, StatsGrouping by, QString* error);

protected:
    enum class Engine { Sqlite, Postgres };
    HistoryReader(Engine engine, QString path);

    const SqlConnection& Connection() const { return *connection_; }
    QSqlDatabase Database() const;
    QString Failure(const QString& what, const QString& why) const;

    // The rows of "SELECT <every column> FROM jobs <rest>" with `binds`; a
    // failure is said as `what`, and the driver's error is left in *failed
    // when given.
    std::optional<std::vector<HistoryRow>> SelectRows(const QString& rest, const QVariantList& binds,
                                                      const QString& what, QString* error,
                                                      QSqlError* failed = nullptr);

private:
    const HistoryDialect& dialect_;
    QString path_;
    std::unique_ptr<SqlConnection> connection_;
};

} // namespace halvo
