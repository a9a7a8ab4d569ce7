#pragma once
// The rows of the job history, as jobs write them and readers get them back:
// what every part of the program that speaks of jobs needs, without the stores.
// Qt Core only.
//
// Every job the program runs (programming, the boot-loader upgrade,
// "getversion", the serial-number service) is one row, written when the job
// starts and completed when it ends, so a run cut off by a crash or a power
// loss stays visible as unfinished. A row is identified across stations by its
// UUID; its id names it in the history it was read from only.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <array>
#include <cstdint>
#include <optional>

namespace halvo {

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
    // Which image was programmed: its SHA-256 (64 lower-case hexadecimal
    // digits) and, for a signed one, the key id that signed it (as minisign
    // prints it) and the version its signature carries.
    QString imageSha256;
    QString signingKey;
    QString signedVersion;
    QDateTime ended;         // invalid: now
};

// The columns of a row as it is printed, in the order of the CSV header and of
// the JSON objects' fields. The first fifteen are those of the first version;
// station and uuid came with the central history, the image's SHA-256 and its
// signature's key and version with signed images.
inline constexpr std::array<const char*, 20> kHistoryColumns = {
    "id", "started", "ended", "mode", "job", "port", "usb_serial", "amp_serial", "version_before",
    "version_after", "file_path", "file_size", "file_crc", "result", "program_version", "station", "uuid",
    "image_sha256", "signing_key", "signed_version"};

// One row as read. Times are UTC in ISO 8601 with seconds and a Z
// ("2024-05-01T12:34:56Z", HistoryTimeText) whatever the engine keeps them as;
// amp_serial is 32 upper-case hexadecimal digits and file_crc four, each empty
// when unknown.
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
    QString imageSha256;            // empty when the job programmed no image, or was recorded before
    QString signingKey;             // empty for an unsigned image
    QString signedVersion;
    // Kept for the statistics and the forwarding, not printed: the job's length
    // in whole seconds once it has ended, and how often the row was written.
    std::optional<int64_t> seconds;
    int64_t revision = 1;

    bool Finished() const { return !ended.isEmpty(); }
};

// A time as a row holds it: UTC, whole seconds, "2024-05-01T12:34:56Z".
QString HistoryTimeText(const QDateTime& at);

// Which rows to read. Empty texts match every row; port and usbSerial together
// must both match (exactly).
struct HistoryQuery {
    QString port;
    QString usbSerial;
    std::optional<int64_t> limit;   // at most this many rows, newest first
    QString station;
    QDateTime since;                // invalid: from the first; else rows started at or after it
    // The line's page asks for more (--history does not):
    QDateTime until;                // invalid: to the last; else rows started before it
    std::optional<int> result;      // only the rows of this result code
    QString filePath;               // only the rows of this file
    QString ampSerial;              // only the rows of this amplifier (32 hexadecimal digits)
    std::optional<int64_t> offset;  // with limit: skip this many of the newest first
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
    // By amplifier, among the amplifiers with a job that ended (an amplifier
    // is its serial number, else its USB serial string, else the job): done
    // at its first attempt, and at its last, in percent; unset without one.
    int64_t amplifiers = 0;
    std::optional<double> firstPassYieldPercent;
    std::optional<double> lastPassYieldPercent;
    // The amplifiers done per hour, from the first job's start to the last
    // job's end; unset when none was done.
    std::optional<double> unitsPerHour;
};

// The failed jobs a query selects, by result code, most first.
struct FailureCount {
    int result = 0;
    int64_t count = 0;
};

// A date (2024-05-01, midnight UTC) or a date and time (2024-05-01T12:00:00,
// UTC unless it says otherwise) for --since; invalid when it is neither.
QDateTime ParseHistoryTime(const QString& text);

} // namespace halvo
