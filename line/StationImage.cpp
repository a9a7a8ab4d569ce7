/*
 * Reads a firmware file once, writes those bytes to a copy in a fresh folder and bases the verdict
 * on the same content. Read() records each path in a member as it goes, and the destructor removes
 * whatever was recorded, after a failed Read() as well as at the end. keep() writes both the copy
 * and its signature. changeOnDisk() later compares the original's stat data with the state last
 * reported.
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
    // A file replaced by renaming has another inode, while one rewritten in place keeps it but
    // gets a new modification time.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

QByteArray BaseName(const QByteArray& path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

} // namespace

std::unique_ptr<StationImage> StationImage::Read(const QString& path, const ReleaseSettings& release, QString* why)
{
    std::unique_ptr<StationImage> image(new StationImage);
    image->path_ = AbsolutePath(path);
    const QString shown = image->shownPath();

    int error = 0;
    const std::optional<QByteArray> content =
        ReadRegularFile(image->path_, kLargestFirmwareRead, &error, &image->read_);
    // This is a verdict and not a failure: the caller gets an image whose copy() is empty, as no
    // folder was made.
    if (!content && error == EFBIG) {
        // Far beyond any firmware file: not read, and refused for its size.
        image->said_ = image->read_;
        image->check_.size = image->read_.st_size;
        image->check_.conclude(FileCheck::Outcome::SizeOutside);
        return image;
    }
    if (!content) {
        *why = QStringLiteral("cannot read %1: %2").arg(shown, ErrorText(error));
        return nullptr;
    }
    image->said_ = image->read_;
    // The signature is read once too, with the image, and goes with the copy.
    const SignatureText signature = ReadSignature(image->path_, release);

    // A folder of the station's own, which nobody else may enter.
    const RuntimeFolder runtime = PrivateRuntimeFolder();
    const QByteArray parent = runtime.ok() ? QByteArray::fromStdString(runtime.path) : QFile::encodeName(QDir::tempPath());
    QByteArray folder = parent + "/halvo-loader-station.XXXXXX";
    // mkdtemp() fills in the X's in the buffer itself, so folder holds the real name only from
    // here on.
    if (::mkdtemp(folder.data()) == nullptr) {
        *why = QStringLiteral("cannot make a folder for the station's image in %1: %2")
                   .arg(PathFromNative(parent), ErrorText(errno));
        return nullptr;
    }
    image->folder_ = PathFromNative(folder);
    // The same name, so that the same rules read it (its extension, the name
    // its signature vouches for), and the signature beside it, where the
    // workers look for it.
    const QByteArray copy = folder + '/' + BaseName(NativeFromPath(image->path_));
    // Recorded before the write, so that the destructor also removes a copy that was only partly
    // written.
    image->copy_ = PathFromNative(copy);
    if (!image->keep(image->copy_, *content, why))
        return nullptr;   // the destructor takes away what was made
    if (signature.text) {
        image->signatureCopy_ = image->copy_ + QLatin1String(kSignatureSuffix);
        if (!image->keep(image->signatureCopy_, *signature.text, why))
            return nullptr;
    }
    // The verdict on what was read, named as the file given.
    image->check_ = ExamineFirmwareFile(image->copy_);
    if (image->check_.outcome == FileCheck::Outcome::Examined) {
        auto records = std::make_unique<FirmwareImage>();
        // The policy is given the original path with the bytes in memory; the records are dropped
        // after the load, and the verdict stays in check_.
        LoadFirmwareBytes(*content, *records, image->check_, JudgeRelease(image->path_, *content, signature, release));
    }
    return image;
}

bool StationImage::keep(const QString& file, const QByteArray& content, QString* why) const
{
    const QByteArray native = NativeFromPath(file);
    // Mode 0400 does not hinder the write below: permissions count when a file is opened, and this
    // descriptor is already writable.
    const int out = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    bool written = out >= 0;
    int error = written ? 0 : errno;
    if (written && !WriteAll(out, content)) {
        written = false;
        error = errno;
    }
    // close() can report a write error late, so its failure counts too, unless an earlier error is
    // already held.
    if (out >= 0 && ::close(out) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        *why = QStringLiteral("cannot keep the image of %1 in %2: %3").arg(shownPath(), file, ErrorText(error));
    return written;
}

StationImage::~StationImage()
{
    // The files go first, since rmdir() removes only an empty folder.
    if (!signatureCopy_.isEmpty())
        ::unlink(NativeFromPath(signatureCopy_).constData());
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
    goneSaid_ = false;
    // Compared with said_ and not read_, so a second change is said again but the same state is
    // not. A file that vanished and came back with the same stat data gives no line.
    if (SameFile(now, said_))
        return std::nullopt;
    said_ = now;
    return QStringLiteral("The file %1 changed on disk after the station read it: %2").arg(shownPath(), kept);
}

} // namespace halvo
