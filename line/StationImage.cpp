/*
 * Copies a firmware file into a private folder once and later reports when the original differs
 * from what was read. Read() loads the bytes, writes them under the original name and checks the
 * copy; when it gives up, the object's destructor deletes whatever was already made. The stat
 * taken at reading becomes said_, the baseline that changeOnDisk() compares with and moves forward
 * each time it reports a change.
 */
#include "line/StationImage.h"

#include "core/NativePath.h"
#include "core/ProgramFiles.h"
#include "core/SafeFiles.h"
#include "line/ImageGuard.h"
#include "link/RuntimeFolder.h"

#include <QDir>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace halvo {

namespace {

bool SameFile(const struct ::stat& a, const struct ::stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

QByteArray BaseName(const QByteArray& path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

} // namespace

std::unique_ptr<StationImage> StationImage::Read(const QString& path, QString* why)
{
    std::unique_ptr<StationImage> image(new StationImage);
    image->path_ = AbsolutePath(path);
    const QString shown = image->shownPath();

    const QByteArray native = NativeFromPath(image->path_);
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the S_ISREG test then
    // refuses it.
    const int in = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        *why = QStringLiteral("cannot read %1: %2").arg(shown, ErrorText(errno));
        return nullptr;
    }
    QByteArray content;
    bool ok = ::fstat(in, &image->read_) == 0 && S_ISREG(image->read_.st_mode);
    int error = ok ? 0 : (errno ? errno : EINVAL);
    // The limit is 16 << 20 = 16777216 bytes, and a file of exactly that size is still read. Past
    // it the caller gets an object whose check() holds the refusal and whose copy() is empty.
    if (ok && image->read_.st_size > kLargestRead) {
        // Far beyond any firmware file: not read, and refused for its size.
        ::close(in);
        image->said_ = image->read_;
        image->check_.size = image->read_.st_size;
        image->check_.conclude(FileCheck::Outcome::SizeOutside);
        return image;
    }
    if (ok) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(in, buffer, sizeof buffer)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ok = false;
                error = errno;
                break;
            }
            content.append(buffer, n);
        }
    }
    ::close(in);
    if (!ok) {
        *why = QStringLiteral("cannot read %1: %2").arg(shown, ErrorText(error));
        return nullptr;
    }
    image->said_ = image->read_;

    // A folder of the station's own, which nobody else may enter.
    const RuntimeFolder runtime = PrivateRuntimeFolder();
    const QByteArray parent = runtime.ok() ? QByteArray::fromStdString(runtime.path) : QFile::encodeName(QDir::tempPath());
    QByteArray folder = parent + "/halvo-loader-station.XXXXXX";
    // mkdtemp() replaces the X's in place and makes the folder with mode 0700, so folder holds the
    // real name only afterwards.
    if (::mkdtemp(folder.data()) == nullptr) {
        *why = QStringLiteral("cannot make a folder for the station's image in %1: %2")
                   .arg(PathFromNative(parent), ErrorText(errno));
        return nullptr;
    }
    image->folder_ = PathFromNative(folder);
    // The same name, so that the same rules read it (its extension).
    const QByteArray copy = folder + '/' + BaseName(native);
    image->copy_ = PathFromNative(copy);
    // O_EXCL makes the open fail rather than reuse a file; mode 0400 binds later opens, not this
    // descriptor, which can still write.
    const int out = ::open(copy.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    bool written = out >= 0;
    error = written ? 0 : errno;
    if (written && !WriteAll(out, content)) {
        written = false;
        error = errno;
    }
    // close() can report a write error that came late, but an earlier error is the one kept.
    if (out >= 0 && ::close(out) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        *why = QStringLiteral("cannot keep the image of %1 in %2: %3").arg(shown, image->copy_, ErrorText(error));
        return nullptr;   // the destructor takes away what was made
    }
    // Checked from the copy, so the CRC-16 is that of the bytes the workers get.
    image->check_ = CheckFirmwareFile(image->copy_);
    return image;
}

StationImage::~StationImage()
{
    // The file goes first, since rmdir() removes only an empty folder; a name is still empty if
    // Read() ended before setting it.
    if (!copy_.isEmpty())
        ::unlink(NativeFromPath(copy_).constData());
    if (!folder_.isEmpty())
        ::rmdir(NativeFromPath(folder_).constData());
}

QString StationImage::shownPath() const
{
    return ReadablePath(path_);
}

std::optional<QString> StationImage::changeOnDisk()
{
    struct ::stat now = {};
    const bool there = ::stat(NativeFromPath(path_).constData(), &now) == 0;
    const QString kept = QStringLiteral("the station keeps programming the image it read at its start (CRC-16 %1)")
                             .arg(ImageCrcText(check_.imageCrc));
    if (!there) {
        if (goneSaid_)
            return std::nullopt;
        goneSaid_ = true;
        return QStringLiteral("The file %1 is gone from the disk: %2").arg(shownPath(), kept);
    }
    // A file that came back can be reported gone again later, and its return is reported only if
    // it differs from said_.
    goneSaid_ = false;
    if (SameFile(now, said_))
        return std::nullopt;
    said_ = now;
    return QStringLiteral("The file %1 changed on disk after the station read it: %2").arg(shownPath(), kept);
}

} // namespace halvo
