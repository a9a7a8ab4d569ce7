#include "core/NativePath.h"

#include "text/ShownText.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvo {

namespace {

constexpr char16_t kRawByteBase = 0xDC00;

// The length of the well-formed UTF-8 sequence at `p` (shortest form, no
// surrogates, at most U+10FFFF), or 0 when there is none.
int SequenceLength(const unsigned char* p, size_t left)
{
    // `left` must be at least 1, as the loop in PathFromNative ensures: this byte is read before
    // `left` is checked.
    const unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;   // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        // After E0, a second byte below A0 would spell a value under U+0800, which has a shorter
        // form.
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F;   // U+D800..U+DFFF are no characters
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of the name is refused without
    // reading past it.
    if (left < size_t(length) || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return length;
}

} // namespace

QString PathFromNative(const QByteArray& bytes)
{
    QString path;
    path.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const size_t n = size_t(bytes.size());
    for (size_t i = 0; i < n;) {
        const int length = SequenceLength(p + i, n - i);
        if (length == 0) {
            // Only bytes from 0x80 up get here, so 0xE9 becomes U+DCE9 and the units stay within
            // U+DC80..U+DCFF.
            path += QChar(char16_t(kRawByteBase + p[i]));
            ++i;
            continue;
        }
        path += QString::fromUtf8(reinterpret_cast<const char*>(p + i), length);
        i += size_t(length);
    }
    return path;
}

QByteArray NativeFromPath(const QString& path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    qsizetype start = 0;   // the first unit not yet encoded
    auto flush = [&](qsizetype end) {
        if (end > start)
            bytes += QStringView(path).mid(start, end - start).toUtf8();
    };
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t u = path[i].unicode();
        // A low surrogate after a high one is half of a real character: U+1F480 is D83D DC80, and
        // its DC80 must not turn into the byte 0x80.
        if (u >= 0xDC80 && u <= 0xDCFF && (i == 0 || !QChar::isHighSurrogate(path[i - 1].unicode()))) {
            // The text before the raw byte has to go out first to keep the order.
            flush(i);
            bytes += char(u - kRawByteBase);
            start = i + 1;
        }
    }
    flush(path.size());
    return bytes;
}

QString ReadablePath(const QString& path)
{
    QString text;
    text.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (IsRawByteAt(path, i))
            text += QStringLiteral("\\x%1").arg(unsigned(path[i].unicode() & 0xFF), 2, 16, QLatin1Char('0'));
        else
            text += path[i];
    }
    return text;
}

QString WorkingFolder()
{
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()))
            return PathFromNative(QByteArray(buffer.data()));
        if (errno != ERANGE)
            break;
        // ERANGE means only that the buffer was too short, so 4096 grows to 8192 and so on.
        buffer.resize(buffer.size() * 2);
    }
    // A folder that was removed has no path any more; the kernel still tells
    // the one it had.
    const ssize_t n = ::readlink("/proc/self/cwd", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return QString();
    // readlink writes no terminating NUL, hence the explicit length.
    QByteArray path(buffer.data(), n);
    const QByteArray deleted = " (deleted)";
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path.startsWith('/') ? PathFromNative(path) : QString();
}

QString AbsolutePath(const QString& path)
{
    if (path.startsWith(u'/'))
        return QDir::cleanPath(path);
    // With no folder to be had the result stays relative: "fw.s" becomes "./fw.s" and is cleaned
    // back to "fw.s".
    const QString folder = WorkingFolder();
    return QDir::cleanPath((folder.isEmpty() ? QStringLiteral(".") : folder) + u'/' + path);
}

std::optional<PathStatus> StatPath(const QString& path)
{
    // stat follows links, so a link is described by its target.
    struct stat st = {};
    if (::stat(NativeFromPath(path).constData(), &st) != 0)
        return std::nullopt;
    return PathStatus{int64_t(st.st_size), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

QString ErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace halvo
