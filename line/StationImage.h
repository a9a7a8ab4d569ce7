#pragma once
// The image a station programs for its whole shift. The file is read once, at
// the station's start, into a file of the station's own: made exclusively in a
// folder private to the station (in the private runtime folder, else the
// temporary folder), which the workers are given to program. Its signature is
// read then too, kept beside the copy for the workers, and the release policy
// judges the bytes read, never the file again. A file changed or
// replaced on disk afterwards changes nothing; the station notices it when the
// next job starts and says so once per change.

#include "core/FileCheck.h"

#include <QString>

#include <memory>
#include <optional>
#include <sys/stat.h>

namespace halvo {

class StationImage {
public:
    // Reads `path` and its signature and checks what was read as a
    // programming run would, under `release`. Null, with *why, when it cannot
    // be read or kept; a file a run would refuse is kept, and check() says so.
    static std::unique_ptr<StationImage> Read(const QString& path, const ReleaseSettings& release, QString* why);
    // Removes the station's copy and its folder.
    ~StationImage();
    StationImage(const StationImage&) = delete;
    StationImage& operator=(const StationImage&) = delete;

    // The file as given, and as messages and the history name it.
    const QString& path() const { return path_; }
    QString shownPath() const;
    // The station's own copy, which the workers program.
    const QString& copy() const { return copy_; }
    // The verdict on what was read: its CRC-16, the version it names, the
    // release policy's verdict (check().release).
    const FileCheck& check() const { return check_; }

    // The line to say when the file on disk is no longer the one that was
    // read (changed, replaced or removed) and that was not said yet.
    std::optional<QString> changeOnDisk();


private:
    StationImage() = default;
    // Writes a file of the copy's folder, made exclusively and read-only.
    bool keep(const QString& file, const QByteArray& content, QString* why) const;

    QString path_;
    QString folder_;
    QString copy_;
    QString signatureCopy_;       // beside the copy, when the file had a signature
    FileCheck check_;
    struct ::stat read_ = {};     // the file when it was read
    struct ::stat said_ = {};     // the file when its change was said last
    bool goneSaid_ = false;
};

} // namespace halvo
