/*
 * Reads the image CRC-16 that the user expects and compares it with the one found in a file,
 * giving back either nothing or a finished line of refusal.
 */
#include "line/ImageGuard.h"

#include "core/NativePath.h"

namespace halvo {

std::optional<uint16_t> ParseImageCrc(const QString& text)
{
    QString digits = text;
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        digits = digits.mid(2);
    // At most four digits keep the value within 16 bits, so the narrowing at the end loses
    // nothing: "0x1aF" gives 431.
    if (digits.isEmpty() || digits.size() > 4)
        return std::nullopt;
    for (const QChar c : digits)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return std::nullopt;
    return uint16_t(digits.toUInt(nullptr, 16));
}

std::optional<QString> RefuseUnexpectedImage(const QString& path, const FileCheck& check, uint16_t expected)
{
    const QString file = ReadablePath(AbsolutePath(path));
    // Asked before the values are compared, so that a file without an accepted image cannot pass
    // by a chance match of imageCrc.
    if (!check.accepted)
        return QStringLiteral("%1: --expect-crc %2, but the file holds no image to compare: %3")
            .arg(file, ImageCrcText(expected), check.refusal);
    if (check.imageCrc != expected)
        return QStringLiteral("%1: the image's CRC-16 is %2, but --expect-crc asks for %3")
            .arg(file, ImageCrcText(check.imageCrc), ImageCrcText(expected));
    return std::nullopt;
}

} // namespace halvo
