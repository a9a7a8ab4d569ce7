#pragma once
// Files the program writes into folders that other users may share (a working
// folder, a gang's port folders). A file is never written through its name: a
// new file is made exclusively beside it and renamed over it, so a link put at
// the name is replaced and its target left untouched, and a reader sees the
// old file or the new one whole, never part of one. Errors carry the absolute
// path and the system's own reason.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <sys/stat.h>

namespace halvo {

struct FileError {
    QString path;    // absolute
    int error = 0;   // errno
    // "Unable to write to PATH: REASON"
    QString text() const;
};

// Replaces `name` in the folder `folder` (a descriptor, AT_FDCWD for the
// working folder) with `content`, synced to the disk before the rename. On
// failure the name is removed as well, so that no older content stands for
// what could not be written, and *error says why.
bool ReplaceFile(int folder, const QString& name, const QByteArray& content, FileError* error);

// Makes an empty file `name` in `folder` the same way and returns its open
// descriptor for writing (O_CLOEXEC), or -1 with *error.
int CreateReplacing(int folder, const QString& name, FileError* error);

// Writes all of `content` to `fd`, again after an interruption; false with
// errno set when the file takes no more (a write of nothing is EIO).
bool WriteAll(int fd, const QByteArray& content);

// The whole of the regular file `path`, read through one descriptor opened
// without blocking (a FIFO put at the name never holds the reader), when it
// holds at most `limit` bytes. Nullopt with *error (errno; EFBIG for a larger
// file, EINVAL for one that is no regular file); *status, when given, is what
// fstat(2) said of the file opened (also when it was then refused).
std::optional<QByteArray> ReadRegularFile(const QString& path, int64_t limit, int* error,
                                          struct ::stat* status = nullptr);

// Removes `name` from `folder` (a link itself, never its target); true when it
// is gone or never was. A folder of that name is not removed: EISDIR.
bool RemoveFile(int folder, const QString& name, FileError* error);

// Proves that files can be made and written in `folder`: a scratch file of
// `bytes` bytes is written, synced and removed again.
bool ProbeWritable(int folder, int bytes, FileError* error);

// A folder of our own under the working folder: made when missing, refused
// when it is a symbolic link, not a folder, or belongs to another user. The
// open descriptor (O_DIRECTORY, O_CLOEXEC), or -1 with *why.
int OpenOwnFolder(const QString& name, QString* why);

// The absolute path of `name` in the working folder, as messages show it (also
// once the folder was removed).
QString PathInWorkingFolder(const QString& name);

} // namespace halvo
