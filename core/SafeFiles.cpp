/*
 * Reads, replaces, probes and removes files relative to a folder descriptor, with failures
 * reported as errno values or as an absolute path and reason. Both replacing functions go through
 * CreateScratch, which makes a randomly named file in the target folder; ReplaceFile fills and
 * syncs it before the rename, while CreateReplacing renames it still empty and hands back the open
 * descriptor. Since errno carries the reason between steps, it has to be copied before any cleanup
 * call that could overwrite it.
 */
#include "core/SafeFiles.h"

#include "core/NativePath.h"

#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo {

namespace {

QString FolderPath(int folder)
{
    if (folder == AT_FDCWD)
        return WorkingFolder();   // the path it had, also once it was removed
    // The descriptor's own path, as the kernel tells it.
    QByteArray buffer(4096, '\0');
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(folder);
    const ssize_t n = ::readlink(link.constData(), buffer.data(), size_t(buffer.size()) - 1);
    // readlink adds no terminator, so only the n bytes it returned are kept; a failure gives an
    // empty path, and PathIn then falls back to the bare name.
    return n > 0 ? PathFromNative(buffer.left(n)) : QString();
}

// An empty name stands for the folder itself, which is how ProbeWritable reports a failure that
// concerns no particular file.
QString PathIn(int folder, const QString& name)
{
    const QString base = FolderPath(folder);
    if (name.isEmpty())
        return base;
    return base.isEmpty() ? name : base + u'/' + name;
}

// Always false, so a caller can report and return in one statement. The error arrives by value, so
// the readlink made while building the path cannot change it.
bool Fail(int folder, const QString& name, int error, FileError* out)
{
    if (out)
        *out = FileError{PathIn(folder, name), error};
    return false;
}

// A new file beside `name`, made exclusively: never an existing file, never
// through a link. Returns its descriptor and sets *scratch to its name.
int CreateScratch(int folder, const QString& name, QByteArray* scratch)
{
    // Only a name collision is worth another random name; any other error would come back each
    // time and is returned at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *scratch = '.' + NativeFromPath(name) + '.' +
                   QByteArray::number(QRandomGenerator::global()->generate(), 36);
        const int fd = ::openat(folder, scratch->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

std::optional<QByteArray> ReadRegularFile(const QString& path, int64_t limit, int* error, struct ::stat* status)
{
    const int fd = ::open(NativeFromPath(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    struct ::stat st = {};
    // Takes the error as an argument because close may change errno before it is stored.
    auto fail = [fd, error](int e) -> std::optional<QByteArray> {
        ::close(fd);
        *error = e;
        return std::nullopt;
    };
    if (::fstat(fd, &st) != 0)
        return fail(errno);
    if (status)
        *status = st;
    if (!S_ISREG(st.st_mode))
        return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // Refuses a large file before reading any of it; a file of exactly the limit passes.
    if (st.st_size > limit)
        return fail(EFBIG);
    QByteArray content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        content.append(buffer, n);
        // A file that grows while it is read is held to the limit too.
        if (content.size() > limit)
            return fail(EFBIG);
    }
    ::close(fd);
    return content;
}

bool WriteAll(int fd, const QByteArray& content)
{
    // A write may take fewer bytes than asked: of 10 bytes, if the first call takes 4, the next
    // starts at offset 4 and asks for 6.
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

QString FileError::text() const
{
    return QStringLiteral("Unable to write to %1: %2").arg(path, ErrorText(error));
}

QString PathInWorkingFolder(const QString& name)
{
    return PathIn(AT_FDCWD, name);
}

bool ReplaceFile(int folder, const QString& name, const QByteArray& content, FileError* error)
{
    QByteArray scratch;
    const int fd = CreateScratch(folder, name, &scratch);
    if (fd < 0) {
        const int e = errno;
        ::unlinkat(folder, NativeFromPath(name).constData(), 0);
        return Fail(folder, name, e, error);
    }
    // The && skips fsync after a failed write, so errno still belongs to the step that failed.
    bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
    int e = ok ? 0 : errno;
    // close can report a late write error, so it counts as a failure too, but it never replaces an
    // earlier one.
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::renameat(folder, scratch.constData(), folder, NativeFromPath(name).constData()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlinkat(folder, scratch.constData(), 0);
        ::unlinkat(folder, NativeFromPath(name).constData(), 0);
        return Fail(folder, name, e, error);
    }
    return true;
}

// The descriptor follows the file, not its name, so it stays valid across the rename. Unlike
// ReplaceFile, a failure here leaves whatever already has the name in place.
int CreateReplacing(int folder, const QString& name, FileError* error)
{
    QByteArray scratch;
    const int fd = CreateScratch(folder, name, &scratch);
    if (fd < 0) {
        Fail(folder, name, errno, error);
        return -1;
    }
    if (::renameat(folder, scratch.constData(), folder, NativeFromPath(name).constData()) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlinkat(folder, scratch.constData(), 0);
        Fail(folder, name, e, error);
        return -1;
    }
    return fd;
}

bool RemoveFile(int folder, const QString& name, FileError* error)
{
    const QByteArray native = NativeFromPath(name);
    struct stat st = {};
    if (::fstatat(folder, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? true : Fail(folder, name, errno, error);
    // A folder of that name is not ours to remove, and no file can be
    // written there.
    if (S_ISDIR(st.st_mode))
        return Fail(folder, name, EISDIR, error);
    // The file may vanish between the check and the unlink; that is still the result asked for.
    if (::unlinkat(folder, native.constData(), 0) != 0 && errno != ENOENT)
        return Fail(folder, name, errno, error);
    return true;
}

bool ProbeWritable(int folder, int bytes, FileError* error)
{
    QByteArray scratch;
    const int fd = CreateScratch(folder, QStringLiteral("write-probe"), &scratch);
    if (fd < 0)
        return Fail(folder, QString(), errno, error);
    // Writing and syncing real bytes catches a full disk, which making an empty file might not.
    bool ok = WriteAll(fd, QByteArray(bytes, '0')) && ::fsync(fd) == 0;
    int e = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    ::unlinkat(folder, scratch.constData(), 0);
    if (!ok)
        return Fail(folder, QString(), e, error);
    return true;
}

int OpenOwnFolder(const QString& name, QString* why)
{
    const QByteArray native = NativeFromPath(name);
    // An existing entry of any type passes here; the open below decides whether it is a usable
    // folder.
    if (::mkdirat(AT_FDCWD, native.constData(), 0755) != 0 && errno != EEXIST) {
        *why = QStringLiteral("cannot make the folder %1: %2").arg(PathInWorkingFolder(name), ErrorText(errno));
        return -1;
    }
    const int fd = ::openat(AT_FDCWD, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved because the fstatat below may overwrite it. That call only picks the message, and
        // the link test comes first because opening a link with these flags can also give ENOTDIR.
        const int e = errno;
        struct stat st = {};
        if (::fstatat(AT_FDCWD, native.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            *why = QStringLiteral("the folder %1 is a symbolic link: refused").arg(PathInWorkingFolder(name));
        else if (e == ENOTDIR)
            *why = QStringLiteral("%1 is not a folder: refused").arg(PathInWorkingFolder(name));
        else
            *why = QStringLiteral("cannot open the folder %1: %2").arg(PathInWorkingFolder(name), ErrorText(e));
        return -1;
    }
    // The owner is checked on the open descriptor, so the folder checked is the very one returned,
    // even if the name is changed meanwhile.
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        *why = QStringLiteral("the folder %1 belongs to another user (uid %2): refused")
                   .arg(PathInWorkingFolder(name))
                   .arg(st.st_uid);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace halvo
