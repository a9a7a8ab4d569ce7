#pragma once
// A station's own job history: an SQLite database on this PC, where every row
// is written first. The jobs write it (a row at the start, completed at the
// end), and the forwarding reads the rows not yet sent to the central history
// and marks them sent.
//
// Several processes write to one database at once (a gang run has one worker
// per amplifier): the database is in WAL mode, every write is one short
// statement or an IMMEDIATE transaction, and a busy writer is waited for up to
// the busy timeout. FULL synchronisation keeps a row that was started through
// a power loss.
//
// Qt Core and Qt SQL with the SQLite driver (the plugin package
// libqt6sql6-sqlite).

#include "history/HistoryReader.h"
#include "history/HistoryRows.h"

#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace halvo {

struct LocalHistoryOptions {
    // How long a write waits for another writer before it gives up.
    int busyTimeoutMs = 10000;
    // The station written into new rows; empty: StationName().
    QString station;
};

class LocalHistory;

// LocalHistory::Open's answer: the open history, or no history and why.
struct OpenedLocalHistory {
    std::unique_ptr<LocalHistory> history;
    QString error;
    bool busy = false;   // it failed because another connection held the database locked
};

class LocalHistory : public HistoryReader {
public:
    // Opens the database at `path`, making its folder and the file when they
    // are missing, and brings an older schema up to date. Refused, and left as
    // it is: a database of a newer schema, an SQLite database that is not a job
    // history, a file that is no database.
    static OpenedLocalHistory Open(const QString& path, const LocalHistoryOptions& options = {});
    // Opens the database at `path` only to read it (--serve): nothing is
    // made, changed or brought up to date. Refused: a file that is not there,
    // and whatever Open refuses.
    static OpenedLocalHistory OpenReadOnly(const QString& path);

    // The line's live state of a station that keeps no central history.
    bool PublishLine(const LineUpdate& update, QString* error);

    // The writes of the jobs. Each one raises the row's revision, so the row
    // is forwarded (again).
    //
    // Writes the row of a job that has just started; its id, or nullopt with the
    // reason in *error.
    std::optional<int64_t> RecordStart(const JobStart& start, QString* error);
    // Completes row `id` with the end time, the result and what the job learned.
    bool Complete(int64_t id, const JobEnd& end, QString* error);
    // Sets row `id`'s version after, learned once the job had ended (an
    // amplifier reports its new version only after its restart).
    bool SetVersionAfter(int64_t id, const QString& version, QString* error);

    // Forwarding: the rows written since they were last sent, oldest first and
    // after row `afterId`; and the mark that `rows` were sent, set only on
    // those not written again since they were read (the number of rows
    // marked, or nullopt); and how many rows are still to be sent.
    std::optional<std::vector<HistoryRow>> ReadUnsent(int64_t afterId, int limit, QString* error);
    std::optional<int64_t> MarkSent(const std::vector<HistoryRow>& rows, QString* error);
    std::optional<int64_t> CountUnsent(QString* error);
    // The mark that the central history refused `row` for what it holds (a
    // time it cannot read, in a file edited by hand or written by another
    // program): the row stays here and is not to be sent, nor counted as
    // unsent, until it is written again. Set only if the row was not written
    // again since it was read; whether this call set it (false: it changed,
    // or was marked already), or nullopt.
    std::optional<bool> MarkRefused(const HistoryRow& row, QString* error);
    // --history --audit: the UUIDs of the rows whose revision the central
    // history has not taken (to be sent, or refused at this revision).
    std::optional<QSet<QString>> NotSentUuids(QString* error);

    // Whether the last write, or the mark of rows as sent, failed only because
    // another connection held the database locked, or the disk was full:
    // worth another try.
    bool LastFailureWasBusy() const { return busy_; }

private:
    explicit LocalHistory(QString path);
    bool Prepare(const LocalHistoryOptions& options, QString* error);
    bool PrepareReadOnly(QString* error);
    bool SwitchToWal(const QSqlDatabase& db, int busyTimeoutMs, QString* why);
    // The driver's error as text, noting whether it was a lock.
    QString Noted(const QSqlError& error);

    QString station_;
    bool busy_ = false;
};

} // namespace halvo
