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
#include "history/LineState.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QSqlDatabase;
class QSqlQuery;
class QSqlError;

namespace halvo {

class SqlConnection;
struct HistoryDialect;

// The jobs counted by station, result (none: unfinished) and whole seconds
// (none: unfinished), for the line's metrics.
struct JobTally {
    QString station;
    std::optional<int> result;
    std::optional<int64_t> seconds;
    int64_t count = 0;
};
struct StatsGroup;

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
    // The same per UTC hour the jobs started in ("2024-05-01T13:00:00Z"), for
    // the line's page.
    std::optional<std::vector<HistoryStats>> StatsByHour(const HistoryQuery& query, QString* error);
    // The failed jobs `query` selects (its limit aside), by result code.
    std::optional<std::vector<FailureCount>> Failures(const HistoryQuery& query, QString* error);
    // The amplifiers' serial numbers that start with `prefix` (hexadecimal
    // digits, upper case), at most `limit` of them, in order.
    std::optional<QStringList> AmpSerialsStartingWith(const QString& prefix, int limit, QString* error);
    // The line's live state: the stations heard from within `withinHours`,
    // each with its ports.
    std::optional<LineState> ReadLine(int withinHours, QString* error);
    // Every job, counted by station, result and seconds.
    std::optional<std::vector<JobTally>> Tally(QString* error);

protected:
    enum class Engine { Sqlite, Postgres };
    HistoryReader(Engine engine, QString path);
    // A history opened only to be read (--serve) whose schema is older than
    // the line's tables: ReadLine answers that nothing was published.
    void SetLineTables(bool present) { lineTables_ = present; }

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
    // `sql` run with `binds`, forward only; none, with *error, when it fails.
    std::optional<QSqlQuery> Query(const QString& sql, const QVariantList& binds, QString* error) const;
    std::optional<std::vector<HistoryStats>> GroupStats(const HistoryQuery& query, const QString& group,
                                                        const QString& groupText, const QString& allName,
                                                        QString* error);
    // The figures by amplifier of the groups counted so far.
    bool PassStats(const HistoryQuery& query, const QString& groupText, const QString& allName,
                   std::map<QString, StatsGroup>* groups, QString* error);

    const HistoryDialect& dialect_;
    QString path_;
    std::unique_ptr<SqlConnection> connection_;
    bool lineTables_ = true;
};

} // namespace halvo
