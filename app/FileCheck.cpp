/*
 * Judges a firmware file without sending anything to an amplifier, and prints the verdict.
 * CheckFirmwareFile tests extension, existence, size and readability in that order, then loads the
 * records; the first test that fails stores its refusal text and returns, and accepted is set only
 * after a complete load. PrintFileCheck turns the filled FileCheck into text and leaves out
 * details whose fields are zero or empty.
 */
#include "app/FileCheck.h"

#include "protocol/Crc16.h"
#include "protocol/SRecord.h"
#include "sim/SampleImage.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <fstream>
#include <memory>

namespace halvo {

namespace {

constexpr int64_t kMinFileSize = 655000;
constexpr int64_t kMaxFileSize = 660000;

// From the last '.' of the file name on, ASCII letters in lower case.
QString Extension(const QString& path)
{
    // Only the part after the last slash counts, so a dot in a directory name is ignored:
    // fw.s/image has no extension. Without a slash lastIndexOf gives -1, and mid(0) keeps the
    // whole path.
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    QString ext = dot < 0 ? QString() : name.mid(dot);
    for (QChar& c : ext)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    return ext;
}

// A sample image names itself in its first bytes; other images name nothing.
void ReadImageName(const FirmwareImage& image, FileCheck& check)
{
    if (!std::equal(sim::kSampleMagic.begin(), sim::kSampleMagic.end(), image.begin()))
        return;
    // A kind byte that matches neither case leaves check.kind untouched, yet the version is still
    // read.
    switch (sim::SampleKind(image[sim::kSampleKindOffset])) {
    case sim::SampleKind::Firmware:
        check.kind = QStringLiteral("firmware");
        break;
    case sim::SampleKind::BootUpgrade:
        check.kind = QStringLiteral("boot-loader upgrade");
        break;
    }
    const auto first = image.begin() + sim::kSampleVersionOffset;
    // The version ends at its first zero byte, or at the full field size when there is none, so no
    // terminator is required.
    const auto last = std::find(first, first + sim::kSampleVersionSize, uint8_t(0));
    check.version = QString::fromLatin1(reinterpret_cast<const char*>(&*first), qsizetype(last - first));
}

// Pads but does not cut: 0x1A2B with 5 digits gives 01A2B, while a six-digit value keeps all six.
QString Hex(uint32_t value, int digits)
{
    return QString::number(value, 16).rightJustified(digits, u'0').toUpper();
}

} // namespace

FileCheck CheckFirmwareFile(const QString& path)
{
    FileCheck check;
    const QFileInfo info(path);
    check.size = info.exists() ? info.size() : 0;
    const QString extension = Extension(path);
    if (extension != QLatin1String(".s") && extension != QLatin1String(".up")) {
        check.refusal = QStringLiteral("its extension is neither .s nor .up (a run would end without a result)");
        return check;
    }
    if (!info.exists()) {
        check.refusal = QStringLiteral("it does not exist (result -2)");
        return check;
    }
    // The run looks at the low 32 bits of the size, as a signed number.
    const int32_t size32 = int32_t(uint32_t(uint64_t(check.size)));
    // Both limits are themselves accepted. With only the low 32 bits compared, 4295622296 bytes
    // count as 655000 and pass, while 3000000000 bytes become -1294967296 and are refused.
    if (size32 < kMinFileSize || size32 > kMaxFileSize) {
        check.refusal = QStringLiteral("its size is outside %1..%2 bytes (result -2)").arg(kMinFileSize).arg(kMaxFileSize);
        return check;
    }
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    if (!in) {
        check.refusal = QStringLiteral("it cannot be read (a run would end without a result)");
        return check;
    }
    auto image = std::make_unique<FirmwareImage>();
    const SRecordLoad load = LoadSRecords(in, *image);
    // Copied before the outcome is looked at, so a refused file still reports how far loading got.
    check.records = load.records;
    check.bytesPlaced = load.bytesPlaced;
    check.lowestAddress = load.lowestAddress;
    check.highestAddress = load.highestAddress;
    check.firstOutsideLine = load.firstOutsideLine;
    check.line = load.line;
    switch (load.outcome) {
    case SRecordLoad::Outcome::Complete:
        // A read error can end the input just as the end of the file does, so a Complete load
        // counts only if the stream did not go bad.
        if (in.bad()) {
            check.refusal = QStringLiteral("reading it failed (a run would end without a result)");
            return check;
        }
        check.accepted = true;
        check.imageCrc = Crc16(*image);
        ReadImageName(*image, check);
        return check;
    case SRecordLoad::Outcome::OtherRecord:
        check.refusal = QStringLiteral("a record of another type, or an empty line, ends it before its end "
                                       "(not a complete firmware file, result -2)");
        return check;
    case SRecordLoad::Outcome::BadChecksum:
        check.refusal = QStringLiteral("a record checksum is wrong (result -2)");
        return check;
    case SRecordLoad::Outcome::BadField:
        check.refusal = QString::fromStdString(load.detail) +
                        QStringLiteral(" (a run would end without a result)");
        return check;
    }
    return check;
}

void PrintFileCheck(QTextStream& out, const QString& path, const FileCheck& check)
{
    out << path << ": " << check.size << " bytes";
    // A zero count is left out unless the file was accepted.
    if (check.records > 0 || check.accepted)
        out << ", " << check.records << " records read";
    out << "\n";
    if (check.bytesPlaced > 0)
        out << "addresses 0x" << Hex(check.lowestAddress, 5) << " to 0x" << Hex(check.highestAddress, 5) << " ("
            << check.bytesPlaced << " bytes placed)\n";
    if (check.firstOutsideLine != 0)
        out << "line " << check.firstOutsideLine << " holds data outside the firmware image; it is not loaded\n";
    if (check.accepted) {
        out << "image CRC-16 " << Hex(check.imageCrc, 4) << "\n";
        if (!check.version.isEmpty())
            out << "the image names itself " << check.kind << " " << check.version << "\n";
        out << "would be programmed\n";
    } else {
        out << "refused";
        // Zero means there is no line to name.
        if (check.line != 0)
            out << " at line " << check.line;
        out << ": " << check.refusal << "\n";
    }
    out.flush();
}

} // namespace halvo
