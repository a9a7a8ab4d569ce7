#pragma once
// The shift's record: StationLog.csv in the working folder, one line per
// finished job, the columns of GangResult.csv, `started`, when the job began
// (UTC), and the image the shift programs: its SHA-256, and for a signed image
// the key that signed it and the version it brings:
//   port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds,started,
//   image_sha256,signing_key,signed_version
// A record begun by a version before the image's columns keeps its columns:
// its lines go on without them, and the station says so when it starts.
// Each line is appended with one write and synced to the disk before the next
// job's line, so a crash loses no earlier line. The file is only ever
// appended to: a symbolic link at its name, anything but a file, another
// user's file, one that holds something else, or one another station is
// writing is refused when the station starts.

#include "core/ReleasePolicy.h"
#include "line/WorkerStatus.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace halvo {

inline constexpr const char* kStationLogName = "StationLog.csv";

class StationLog {
public:
    // Opens `name` in the working folder for appending, made with its header
    // when missing. Null, with *why (the absolute path and the reason), when
    // it is refused or cannot be opened.
    static std::unique_ptr<StationLog> Open(const QString& name, QString* why);
    ~StationLog();
    StationLog(const StationLog&) = delete;
    StationLog& operator=(const StationLog&) = delete;

    static QStringList Header();
    // The header of a record begun before the image's columns.
    static QStringList HeaderWithoutImage();
    static QStringList Cells(const WorkerOutcome& outcome, const QDateTime& started, const ReleaseVerdict& image);

    // Appends the line of a finished job of the image `image` and syncs it.
    // False, with *why, when it could not be written whole.
    bool append(const WorkerOutcome& outcome, const QDateTime& started, const ReleaseVerdict& image, QString* why);

    // What to say of a record begun before the image's columns; none for one
    // of this version's.
    std::optional<QString> olderColumns() const;


private:
    StationLog(int fd, QString path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    QString path_;
    bool withImage_ = true;   // false: the record has the columns from before the image's
    bool cut_ = false;   // the file ends in part of a line that could not be taken back
};

} // namespace halvo
