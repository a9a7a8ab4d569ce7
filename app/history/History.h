#pragma once
// The job history: every job the program runs (programming, the boot-loader
// upgrade, "getversion", the serial-number service) is one row of an SQLite
// database, written when the job starts and completed when it ends, so a run cut
// off by a crash or a power loss stays visible as unfinished.
//
// Several processes write to one database at once (a gang run has one worker per
// amplifier): the database is in WAL mode, every write is one short statement or
// an IMMEDIATE transaction, and a busy writer is waited for up to the busy
// timeout.
//
// Nothing here throws or ends the program: every call reports failure through
// its result and an error text, and a job goes on without its row. Qt Core and
// Qt SQL with the SQLite driver (the plugin package libqt6sql6-sqlite). A
// History object belongs to the thread that opened it.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvo {

// The schema version this program writes, kept in PRAGMA user_version.
int HistorySchemaVersion();

// Where the history lives: the file named by HALVO_HISTORY when that is set and
// not empty, else "history.sqlite" in the application's data folder
// (QStandardPaths::AppDataLocation, so the application name must be set first).
// Empty when the system offers no data folder.
QString HistoryPath();

// The program version written into every row ("2.25").
QString HistoryProgramVersion();

enum class JobMode { Window, Batch, Gang };
enum class JobKind { Program, Upgrade, GetVersion, Serial };

// The texts stored in the mode and job columns: "window", "batch", "gang";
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

// The columns of a row, in the order of the table and of the CSV header.
inline constexpr std::array<const char*, 15> kHistoryColumns = {
    "id", "started", "ended", "mode", "job", "port", "usb_serial", "amp_serial", "version_before",
    "version_after", "file_path", "file_size", "file_crc", "result", "program_version"};

// One row as stored. Times are UTC in ISO 8601 with seconds and a Z
// ("2024-05-01T12:34:56Z"); amp_serial is 32 upper-case hexadecimal digits and
// file_crc four, each empty when unknown.
struct HistoryRow {
    int64_t id = 0;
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

    bool Finished() const { return !ended.isEmpty(); }
};

// Which rows to read. Empty texts match every row; port and usbSerial together
// must both match (exactly).
struct HistoryQuery {
    QString port;
    QString usbSerial;
    std::optional<int64_t> limit;   // at most this many rows, newest first
};

struct HistoryOptions {
    // How long a write waits for another writer before it gives up.
    int busyTimeoutMs = 10000;
};

class History;

// History::Open's answer: the open history, or no history and why.
struct OpenedHistory {
    std::unique_ptr<History> history;
    QString error;
};

class History {
public:
    // Opens the database at `path`, making its folder and the file when they are
    // missing, and brings an older schema up to date. Refused, and left as it
    // is: a database of a newer schema, an SQLite database that is not a job
    // history, a file that is no database.
    static OpenedHistory Open(const QString& path, const HistoryOptions& options = {});

    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    const QString& Path() const { return path_; }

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

private:
    explicit History(QString path);
    bool Prepare(const HistoryOptions& options, QString* error);
    bool Migrate(QString* error);
    QString Failure(const QString& what, const QString& why) const;

    QString path_;
    QString connectionName_;   // unique in the process: several histories may be open at once
};

// What a job calls: the history seen from a program that must never stop for it.
// The database is opened on the first Start (and again on a later Start while it
// cannot be). The first failure goes to `report` (the log); later failures are
// dropped until a write works again, so a broken history costs one log line, not
// one per job.
class JobRecorder {
public:
    using Report = std::function<void(const QString& error)>;
    JobRecorder(QString path, Report report, HistoryOptions options = {});
    ~JobRecorder();

    // Writes the row of a job that starts now. A row started before and never
    // finished stays unfinished.
    void Start(const JobStart& start);
    // Completes the row the last Start wrote; nothing when it wrote none.
    void Finish(const JobEnd& end);
    // Sets the version after of the row the last Finish completed.
    void AmendVersionAfter(const QString& version);

private:
    void Fail(const QString& error);
    void Succeeded() { reported_ = false; }

    QString path_;
    Report report_;
    HistoryOptions options_;
    std::unique_ptr<History> history_;
    std::optional<int64_t> row_;
    std::optional<int64_t> finished_;
    bool reported_ = false;
};

} // namespace halvo
