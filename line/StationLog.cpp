#include "line/StationLog.h"

#include "text/TextTable.h"
#include "core/NativePath.h"
#include "core/SafeFiles.h"
#include "line/GangSummary.h"

#include <QTextStream>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo {

namespace {

QByteArray CsvText(const QStringList& header, const std::vector<QStringList>& rows, bool withHeader)
{
    QString text;
    QTextStream out(&text);
    WriteCsv(out, header, rows);
    out.flush();
    if (!withHeader)
        text = text.mid(text.indexOf(QLatin1String("\r\n")) + 2);
    return text.toUtf8();
}

// The file's first line and whether it ends with a line end, read through `fd`.
bool ReadStart(int fd, QByteArray* firstLine, bool* endsWithLineEnd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return false;
    *endsWithLineEnd = true;
    firstLine->clear();
    if (st.st_size == 0)
        return true;
    QByteArray start(4096, '\0');
    const ssize_t n = ::pread(fd, start.data(), size_t(start.size()), 0);
    if (n < 0)
        return false;
    start.truncate(n);
    // Without a line end in its start the whole start is the first line: a
    // file holding something else is never taken for an empty one.
    const qsizetype end = start.indexOf('\n');
    *firstLine = end < 0 ? start : start.left(end + 1);
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) != 1)
        return false;
    *endsWithLineEnd = last == '\n';
    return true;
}

} // namespace

QStringList StationLog::HeaderWithoutImage()
{
    return GangSummaryHeader() << QStringLiteral("started");
}

QStringList StationLog::Header()
{
    return HeaderWithoutImage() << QStringLiteral("image_sha256") << QStringLiteral("signing_key")
                                << QStringLiteral("signed_version");
}

QStringList StationLog::Cells(const WorkerOutcome& outcome, const QDateTime& started, const ReleaseVerdict& image)
{
    return GangSummaryCells(outcome) << started.toUTC().toString(Qt::ISODate) << image.sha256 << image.keyId
                                     << image.signedVersion;
}

std::optional<QString> StationLog::olderColumns() const
{
    if (withImage_)
        return std::nullopt;
    return QStringLiteral("%1 was begun by an older version: its lines go on in its columns, without the image's "
                          "SHA-256 and signature (the history has them; move the file away to start a record with them)")
        .arg(path_);
}

std::unique_ptr<StationLog> StationLog::Open(const QString& name, QString* why)
{
    const QString path = PathInWorkingFolder(name);
    const QByteArray native = NativeFromPath(name);
    // Never through a link, and only a file of this user's own.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int e = errno;
        *why = e == ELOOP    ? QStringLiteral("%1 is a symbolic link: refused").arg(path)
               : e == EISDIR ? QStringLiteral("%1 is not a file: refused").arg(path)
                             : QStringLiteral("cannot open %1: %2").arg(path, ErrorText(e));
        return nullptr;
    }
    auto refuse = [&](const QString& text) {
        *why = text;
        ::close(fd);
        return nullptr;
    };
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return refuse(QStringLiteral("cannot read %1: %2").arg(path, ErrorText(errno)));
    if (!S_ISREG(st.st_mode))
        return refuse(QStringLiteral("%1 is not a file: refused").arg(path));
    if (st.st_uid != ::geteuid())
        return refuse(QStringLiteral("%1 belongs to another user (uid %2): refused").arg(path).arg(st.st_uid));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // One station writes a record at a time.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return refuse(errno == EWOULDBLOCK ? QStringLiteral("%1 is being written by another station: refused").arg(path)
                                           : QStringLiteral("cannot lock %1: %2").arg(path, ErrorText(errno)));
    QByteArray first;
    bool whole = true;
    if (!ReadStart(fd, &first, &whole))
        return refuse(QStringLiteral("cannot read %1: %2").arg(path, ErrorText(errno)));
    const QByteArray header = CsvText(Header(), {}, true);
    const bool older = !first.isEmpty() && first == CsvText(HeaderWithoutImage(), {}, true);
    if (first.isEmpty()) {
        if (!WriteAll(fd, header) || ::fdatasync(fd) != 0)
            return refuse(FileError{path, errno}.text());
    } else if (first != header && !older) {
        return refuse(QStringLiteral("%1 holds something other than a station's record: refused").arg(path));
    } else if (!whole) {
        // A line cut off by a crash ends here: the next one starts on its own.
        if (!WriteAll(fd, "\r\n") || ::fdatasync(fd) != 0)
            return refuse(FileError{path, errno}.text());
    }
    std::unique_ptr<StationLog> log(new StationLog(fd, path));
    log->withImage_ = !older;
    return log;
}

StationLog::~StationLog()
{
    ::close(fd_);
}

bool StationLog::append(const WorkerOutcome& outcome, const QDateTime& started, const ReleaseVerdict& image,
                        QString* why)
{
    QStringList cells = Cells(outcome, started, image);
    if (!withImage_)
        cells = cells.first(HeaderWithoutImage().size());
    QByteArray line = CsvText(withImage_ ? Header() : HeaderWithoutImage(), {cells}, false);
    if (cut_)
        line.prepend("\r\n");
    struct stat before {};
    const bool known = ::fstat(fd_, &before) == 0;
    if (WriteAll(fd_, line) && ::fdatasync(fd_) == 0) {
        cut_ = false;
        return true;
    }
    const int error = errno;
    // The part of the line that got in goes again (the record is locked to
    // this station), so that the next line, once there is room, starts a line
    // of its own and the record keeps whole lines only; where that fails, the
    // next line ends the cut one first.
    if (!known || ::ftruncate(fd_, before.st_size) != 0)
        cut_ = true;
    *why = FileError{path_, error}.text();
    return false;
}

} // namespace halvo
