#pragma once
// The job history: every job the program runs (programming, the boot-loader
// upgrade, "getversion", the serial-number service) is one row of an SQLite
// database on this PC, written when the job starts and completed when it ends,
// so a run cut off by a crash or a power loss stays visible as unfinished.
//
// A line with several stations also keeps a central history, a PostgreSQL
// database of the same schema: each station forwards its rows there (store and
// forward). A row is identified across stations by its UUID; its local id
// names it on its own station only.
//
// Several processes write to one local database at once (a gang run has one
// worker per amplifier): the database is in WAL mode, every write is one short
// statement or an IMMEDIATE transaction, and a busy writer is waited for up to
// the busy timeout.
//
// Nothing here throws or ends the program: every call reports failure through
// its result and an error text, and a job goes on without its row. Qt Core and
// Qt SQL with the SQLite driver (the plugin package libqt6sql6-sqlite) and, for
// a central history, the PostgreSQL driver (libqt6sql6-psql). A History object
// belongs to the thread that opened it.

#include "history/HistorySetup.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

class QSqlError;

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvo {

// The schema version this program writes: PRAGMA user_version in SQLite, the
// table history_schema in PostgreSQL.
int HistorySchemaVersion();

// The local history's file: HistorySetup::FromEnvironment().localPath (the
// application name must be set first). Empty when the system offers no data
// folder.
QString HistoryPath();

// The program version written into every row ("2.25").
QString HistoryProgramVersion();

enum class JobMode { Window, Batch, Gang, Station };
enum class JobKind { Program, Upgrade, GetVersion, Serial };

// The texts stored in the mode and job columns: "window", "batch", "gang",
// "station";
// "program", "upgrade", "getversion", "serial".
QString JobModeText(JobMode mode);
QString JobKindText(JobKind job);

// What is known when a job starts.
struct JobStart {
    JobMode mode = JobMode::Window;
    JobKind job = JobKind::Program;
    QString port;            // the USB port as Linux names it ("1-1.4", "sim-1"); may be empty
    QString usbSerial;       // the USB serial-number string
    QByteArray ampSerial;    // the amplifier's own serial number, 16 bytes as it sends them; empty when unknown or blank
    QString versionBefore;   // micro version text
    QString filePath;        // the firmware or upgrade file; empty when the job has none
    std::optional<int64_t> fileSize;
    std::optional<uint16_t> fileCrc;   // CRC-16 of the image
    QDateTime started;       // invalid: now
    QUuid uuid;              // null: a new one
};

// What a job knows when it ends. Texts left empty and numbers left unset keep
// what the row already holds, so a job passes only what it learned on its way.
struct JobEnd {
    int result = 0;          // the job's result code
    QString port;
    QString usbSerial;
    QByteArray ampSerial;    // 16 bytes, e.g. the serial number just assigned
    QString versionBefore;
    QString versionAfter;
    std::optional<int64_t> fileSize;
    std::optional<uint16_t> fileCrc;
    QDateTime ended;         // invalid: now
};

// The columns of a row as it is printed, in the order of the CSV header and of
// the JSON objects' fields. The first fifteen are those of the first version;
// station and uuid came with the central history.
inline constexpr std::array<const char*, 17> kHistoryColumns = {
    "id", "started", "ended", "mode", "job", "port", "usb_serial", "amp_serial", "version_before",
    "version_after", "file_path", "file_size", "file_crc", "result", "program_version", "station", "uuid"};

// One row as stored. Times are UTC in ISO 8601 with seconds and a Z
// ("2024-05-01T12:34:56Z"); amp_serial is 32 upper-case hexadecimal digits and
// file_crc four, each empty when unknown.
struct HistoryRow {
    int64_t id = 0;                 // the row's number in the history it was read from
    QString started;
    QString ended;                  // empty while unfinished
    QString mode;
    QString job;
    QString port;
    QString usbSerial;
    QString ampSerial;
    QString versionBefore;
    QString versionAfter;
    QString filePath;
    std::optional<int64_t> fileSize;
    QString fileCrc;
    std::optional<int> result;      // unset while unfinished
    QString programVersion;
    QString station;                // the station that ran the job
    QString uuid;                   // the job's identity on every station, lower-case with dashes
    // Kept for the statistics and the forwarding, not printed: the job's length
    // in whole seconds once it has ended, and how often the row was written.
    std::optional<int64_t> seconds;
    int64_t revision = 1;

    bool Finished() const { return !ended.isEmpty(); }
};

// Which rows to read. Empty texts match every row; port and usbSerial together
// must both match (exactly).
struct HistoryQuery {
    QString port;
    QString usbSerial;
    std::optional<int64_t> limit;   // at most this many rows, newest first
    QString station;
    QDateTime since;                // invalid: from the first; else rows started at or after it
};

// --history --stats: the rows a query selects, counted per group.
enum class StatsGrouping { All, Day, File, Station, Port };

// "all", "day", "file", "station", "port"; and back (nullopt for another text).
QString StatsGroupingText(StatsGrouping by);
std::optional<StatsGrouping> ParseStatsGrouping(const QString& text);

// One group of jobs. A job is done with result 0, failed with any other
// result, unfinished while it has none (running, or cut off). The yield is done
// of done and failed, in percent; the median is that of the done jobs' lengths.
// Both are unset when there is nothing to take them from.
struct HistoryStats {
    QString group;                  // the UTC day (2024-05-01), file path, station or port; "all"
    int64_t jobs = 0;
    int64_t done = 0;
    int64_t failed = 0;
    int64_t unfinished = 0;
    std::optional<double> yieldPercent;
    std::optional<double> medianSeconds;
};

// A date (2024-05-01, midnight UTC) or a date and time (2024-05-01T12:00:00,
// UTC unless it says otherwise) for --since; invalid when it is neither.
QDateTime ParseHistoryTime(const QString& text);

struct HistoryOptions {
    // How long a write waits for another writer before it gives up.
    int busyTimeoutMs = 10000;
    // The station written into new rows; empty: StationName().
    QString station;
    // How long a statement on the central history may run (0: no limit), so
    // that a server that holds a lock cannot hold the program.
    int statementTimeoutMs = 0;
};

class History;

// History::Open's answer: the open history, or no history and why.
struct OpenedHistory {
    std::unique_ptr<History> history;
    QString error;
    bool busy = false;   // it failed because another connection held the database locked
};

class History {
public:
    // Opens the local database at `path`, making its folder and the file when
    // they are missing, and brings an older schema up to date. Refused, and
    // left as it is: a database of a newer schema, an SQLite database that is
    // not a job history, a file that is no database.
    static OpenedHistory Open(const QString& path, const HistoryOptions& options = {});
    // Connects to the central history and brings its schema up to date (one
    // station at a time). Refused, and left as it is: a newer schema, a
    // database with a table "jobs" that is not a job history's.
    static OpenedHistory OpenCentral(const CentralHistoryUrl& url, const HistoryOptions& options = {});

    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // The file, or the central history's URL without its password.
    const QString& Path() const { return path_; }
    bool Central() const { return central_; }

    // The local history's writes. Each one raises the row's revision, so the
    // row is forwarded (again).
    //
    // Writes the row of a job that has just started; its id, or nullopt with the
    // reason in *error.
    std::optional<int64_t> RecordStart(const JobStart& start, QString* error);
    // Completes row `id` with the end time, the result and what the job learned.
    bool Complete(int64_t id, const JobEnd& end, QString* error);
    // Sets row `id`'s version after, learned once the job had ended (an
    // amplifier reports its new version only after its restart).
    bool SetVersionAfter(int64_t id, const QString& version, QString* error);

    // Rows newest first (by start time, then by id), as `query` selects them.
    std::optional<std::vector<HistoryRow>> Read(const HistoryQuery& query, QString* error);
    // The rows `query` selects (its limit aside), counted per group, the groups
    // in ascending order.
    std::optional<std::vector<HistoryStats>> Stats(const HistoryQuery& query, StatsGrouping by, QString* error);

    // Forwarding, on the local history: the rows written since they were last
    // sent, oldest first and after row `afterId`; and the mark that `rows` were
    // sent, set only on those not written again since they were read. The
    // number of rows marked, or nullopt.
    std::optional<std::vector<HistoryRow>> ReadUnsent(int64_t afterId, int limit, QString* error);
    std::optional<int64_t> MarkSent(const std::vector<HistoryRow>& rows, QString* error);
    std::optional<int64_t> CountUnsent(QString* error);
    // On the central history: takes rows from a station, one per UUID. A row
    // already there is replaced only by a later revision, so a row sent twice,
    // or an old send that arrives late, changes nothing.
    bool Receive(const std::vector<HistoryRow>& rows, QString* error);

    // Whether the last local write, or the mark of rows as sent, failed only
    // because another connection held the database locked: worth another try.
    bool LastFailureWasBusy() const { return busy_; }

private:
    History(QString path, bool central);
    bool Prepare(const HistoryOptions& options, QString* error);
    bool PrepareCentral(const CentralHistoryUrl& url, const HistoryOptions& options, QString* error);
    bool Migrate(QString* error);
    bool MigrateCentral(QString* error);
    QString Failure(const QString& what, const QString& why) const;
    // The driver's error as text, noting whether it was a lock.
    QString Noted(const QSqlError& error);
    // Runs a SELECT of ReadColumns() with its bound values and hands over its
    // rows; a failure is said as WHAT.
    std::optional<std::vector<HistoryRow>> ReadRows(const QString& sql, const QVariantList& binds,
                                                    const QString& what, QString* error);

    QString path_;
    bool central_ = false;
    QString station_;
    bool busy_ = false;
    QString connectionName_;   // unique in the process: several histories may be open at once
};

// How long the end of a process waits for its history writes (and a sync
// already under way) before it says what was not written and goes.
inline constexpr int kHistoryCloseBoundMs = 2000;

class RecorderThread;

// What a job calls: the history seen from a program that must never stop for it.
// A call only queues the write: a thread of the recorder's own writes the local
// history (opened on the first Start, and again on a later Start while it
// cannot be), and after each job forwards the unsent rows to the central
// history when one is set and this process forwards its own. A database that
// is busy holds up the writes, not the job: they wait on that thread and land
// once it is free.
//
// Everything said comes to `report` as a whole log line, on the thread that
// made the recorder, from its event loop (or from Flush and Close): the first
// failure ("The job history is not kept: ..."), then nothing until a write
// works again, so a broken history costs one log line, not one per job; the
// central history falling behind, and catching up, once each.
class JobRecorder {
public:
    using Report = std::function<void(const QString& line)>;
    // Just the local file `path`.
    JobRecorder(QString path, Report report, HistoryOptions options = {});
    JobRecorder(HistorySetup setup, Report report, HistoryOptions options = {});
    // Closes with kHistoryCloseBoundMs.
    ~JobRecorder();
    JobRecorder(JobRecorder&&) noexcept;

    // Writes the row of a job that starts now. A row started before and never
    // finished stays unfinished.
    void Start(const JobStart& start);
    // Completes the row the last Start wrote; nothing when it wrote none.
    void Finish(const JobEnd& end);
    // Sets the version after of the row the last Finish completed.
    void AmendVersionAfter(const QString& version);
    // Forwards the unsent rows now (a station's start).
    void Sync();

    // Waits until everything asked so far is done, at most `ms`, and delivers
    // what there is to say. Whether everything was done.
    bool Flush(int ms = 30000);
    // The end: waits at most `boundMs` for the writes and a sync under way,
    // then stops the thread. What was not written by then is said in one line.
    // Later calls do nothing.
    void Close(int boundMs = kHistoryCloseBoundMs);

private:
    std::unique_ptr<RecorderThread> thread_;
    std::optional<int64_t> row_;
    std::optional<int64_t> finished_;
    int64_t nextJob_ = 0;
};

// The supervisor of workers that write their rows locally only (a gang, a
// station): it forwards them to the central history and says, once for all
// its workers, when the central history falls behind and when it catches up.
// Sync() only asks; the sending happens on a thread of its own.
class HistoryForwarder {
public:
    using Report = JobRecorder::Report;
    explicit HistoryForwarder(Report say, HistoryOptions options = {});
    HistoryForwarder(HistorySetup setup, Report say, HistoryOptions options = {});
    ~HistoryForwarder();

    // Whether there is a central history to forward to.
    bool Forwards() const { return forwards_; }
    // Sends the unsent rows now: at the station's start, when a worker ends.
    void Sync();
    bool Flush(int ms = 30000);
    void Close(int boundMs = kHistoryCloseBoundMs);

private:
    std::unique_ptr<RecorderThread> thread_;
    bool forwards_ = false;
};

} // namespace halvo
