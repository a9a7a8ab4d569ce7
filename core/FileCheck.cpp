#include "core/FileCheck.h"

#include "core/NativePath.h"
#include "core/Output.h"
#include "core/ProgramFiles.h"
#include "app/history/JsonDocument.h"

#include "protocol/Crc16.h"
#include "protocol/SRecord.h"
#include "protocol/SampleImage.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <fstream>
#include <memory>

namespace halvo {

namespace {

// A sample image names itself in its first bytes; other images name nothing.
void ReadImageName(const FirmwareImage& image, FileCheck& check)
{
    const std::optional<SampleName> name = ReadSampleName(image);
    if (!name)
        return;
    check.kind = name->kind == SampleKind::Firmware ? QStringLiteral("firmware")
                                                          : QStringLiteral("boot-loader upgrade");
    check.version = QString::fromStdString(name->version);
}

QString Hex(uint32_t value, int digits)
{
    return QString::number(value, 16).rightJustified(digits, u'0').toUpper();
}

} // namespace

FileCheck CheckFirmwareFile(const QString& path)
{
    FileCheck check;
    const std::optional<PathStatus> status = StatPath(path);
    check.size = status ? status->size : 0;
    if (!ProgrammableExtension(FirmwareExtension(path))) {
        check.refusal = QStringLiteral("its extension is neither .s nor .up (a run would end without a result)");
        return check;
    }
    if (!status) {
        check.refusal = QStringLiteral("it does not exist (result -2)");
        return check;
    }
    if (!SizeInWindow(FirmwareFileSize(path))) {
        check.refusal = QStringLiteral("its size is outside %1..%2 bytes (result -2)")
                            .arg(kMinFirmwareFileSize)
                            .arg(kMaxFirmwareFileSize);
        return check;
    }
    std::ifstream in(NativeFromPath(path).toStdString(), std::ios::binary);
    if (!in) {
        check.refusal = QStringLiteral("it cannot be read (a run would end without a result)");
        return check;
    }
    auto image = std::make_unique<FirmwareImage>();
    const SRecordLoad load = LoadSRecords(in, *image);
    check.records = load.records;
    check.bytesPlaced = load.bytesPlaced;
    check.lowestAddress = load.lowestAddress;
    check.highestAddress = load.highestAddress;
    check.firstOutsideLine = load.firstOutsideLine;
    check.line = load.line;
    switch (load.outcome) {
    case SRecordLoad::Outcome::Complete:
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
    out << EscapeControls(path) << ": " << check.size << " bytes";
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
        if (check.line != 0)
            out << " at line " << check.line;
        out << ": " << check.refusal << "\n";
    }
    out.flush();
}

void WriteFileCheckJson(QTextStream& out, const QString& path, const FileCheck& check)
{
    const bool placed = check.bytesPlaced > 0;
    auto nonZero = [](size_t n) { return n == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(qint64(n)); };
    QJsonObject row;
    row.insert(QStringLiteral("path"), path);
    row.insert(QStringLiteral("size"), qint64(check.size));
    row.insert(QStringLiteral("records"), qint64(check.records));
    row.insert(QStringLiteral("bytes_placed"), qint64(check.bytesPlaced));
    row.insert(QStringLiteral("lowest_address"), placed ? QJsonValue(qint64(check.lowestAddress)) : QJsonValue());
    row.insert(QStringLiteral("highest_address"), placed ? QJsonValue(qint64(check.highestAddress)) : QJsonValue());
    row.insert(QStringLiteral("first_outside_line"), nonZero(check.firstOutsideLine));
    row.insert(QStringLiteral("image_crc"), check.accepted ? QJsonValue(Hex(check.imageCrc, 4)) : QJsonValue());
    row.insert(QStringLiteral("kind"), check.kind);
    row.insert(QStringLiteral("version"), check.version);
    row.insert(QStringLiteral("accepted"), check.accepted);
    row.insert(QStringLiteral("refusal"), check.refusal);
    row.insert(QStringLiteral("line"), nonZero(check.line));
    WriteJsonDocument(out, QStringLiteral("halvo-loader-check"), QJsonArray{row});
}

} // namespace halvo
