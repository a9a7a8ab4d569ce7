/*
 * Judges whether a programming run would take a firmware file, and reports that judgement as text
 * or JSON. ExamineFirmwareFile settles the name and size; LoadFirmwareFile then reads the bytes
 * and passes them to LoadFirmwareBytes, which fills the image and weighs the parse outcome against
 * the release verdict. Both steps write into one FileCheck, whose conclude() sets the outcome, the
 * accepted flag and the refusal text together. CheckFirmwareFile chains the steps and goes on only
 * while the outcome is still Examined. The two report writers only read the finished FileCheck.
 */
#include "core/FileCheck.h"

#include "core/NativePath.h"
#include "core/Output.h"
#include "core/ProgramFiles.h"
#include "core/ResultFiles.h"
#include "core/SafeFiles.h"
#include "text/JsonDocument.h"

#include "protocol/Crc16.h"
#include "protocol/SRecord.h"
#include "protocol/SampleImage.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>

namespace halvo {

namespace {

// A sample image names itself in its first bytes; other images name nothing.
void ReadImageName(const FirmwareImage& image, FileCheck& check)
{
    const std::optional<SampleName> name = ReadSampleName(image);
    if (!name)
        return;
    // These words go unchanged into the JSON document as `kind`, so rewording them changes what
    // its readers get.
    check.kind = name->kind == SampleKind::Firmware ? QStringLiteral("firmware")
                                                          : QStringLiteral("boot-loader upgrade");
    check.version = QString::fromStdString(name->version);
}

// `digits` is a minimum width: 0x1F with 4 digits gives "001F", while a longer value keeps all its
// digits.
QString Hex(uint32_t value, int digits)
{
    return QString::number(value, 16).rightJustified(digits, u'0').toUpper();
}

// The verdict in one word, as the JSON document gives it.
QString SignatureWord(const ReleaseVerdict& release)
{
    switch (release.kind) {
    case ReleaseVerdict::Kind::Signed: return QStringLiteral("valid");
    case ReleaseVerdict::Kind::Installed: return QStringLiteral("installed");
    case ReleaseVerdict::Kind::Unsigned: return QStringLiteral("none");
    case ReleaseVerdict::Kind::Refused: break;
    }
    // Only a refusal gets here. It counts as "invalid" when a signature was there to judge; an
    // image refused without one is "none", as an unsigned one is.
    return release.signaturePresent ? QStringLiteral("invalid") : QStringLiteral("none");
}

} // namespace

std::optional<int32_t> FileCheck::resultCode() const
{
    // There is no default label, so a compiler that checks enum switches can point out an outcome
    // added without a result here.
    switch (outcome) {
    case Outcome::Accepted:
        return ResultOk;
    case Outcome::Missing:
    case Outcome::SizeOutside:
    case Outcome::Incomplete:
    case Outcome::BadChecksum:
        return ResultBadFile;
    case Outcome::NotFirmware:
    case Outcome::Unreadable:
    case Outcome::BadField:
    case Outcome::ReadError:
    case Outcome::NotReleased:
    case Outcome::Examined:
        return std::nullopt;
    }
    return std::nullopt;
}

// BadField takes its words from `detail` and NotReleased from `release.why`, so the caller fills
// those in before the call.
void FileCheck::conclude(Outcome reached)
{
    outcome = reached;
    accepted = outcome == Outcome::Accepted;
    QString why;
    switch (outcome) {
    case Outcome::Accepted:
    case Outcome::Examined:
        // Clears the words an earlier conclusion may have left, so a refusal text never stands
        // beside an accepted or still open check.
        refusal.clear();
        return;
    case Outcome::NotFirmware:
        why = QStringLiteral("its extension is neither .s nor .up");
        break;
    case Outcome::Missing:
        why = QStringLiteral("it does not exist");
        break;
    case Outcome::SizeOutside:
        why = QStringLiteral("its size is outside %1..%2 bytes").arg(kMinFirmwareFileSize).arg(kMaxFirmwareFileSize);
        break;
    case Outcome::Unreadable:
        why = QStringLiteral("it cannot be read");
        break;
    case Outcome::Incomplete:
        why = QStringLiteral("a record of another type, or an empty line, ends it before its end "
                             "(not a complete firmware file)");
        break;
    case Outcome::BadChecksum:
        why = QStringLiteral("a record checksum is wrong");
        break;
    case Outcome::BadField:
        why = detail;
        break;
    case Outcome::ReadError:
        why = QStringLiteral("reading it failed");
        break;
    case Outcome::NotReleased:
        why = release.why;
        break;
    }
    // resultCode() reads `outcome`, which is why that is assigned first. A missing file, for
    // instance, ends up as "it does not exist" followed by result -2 and its meaning.
    const std::optional<int32_t> code = resultCode();
    refusal = why + (code ? QStringLiteral(" (result %1, %2)").arg(*code).arg(QString::fromLatin1(ResultMeaning(*code)))
                                : QStringLiteral(" (a run would end without a result)"));
}

QString ImageCrcText(uint16_t crc)
{
    return Hex(crc, 4);
}

// The order of the tests decides the answer: a wrong extension is reported even when the file does
// not exist. The window is tested on `runSize`, while `size` keeps the full figure for the report:
// 4294967296 + 100000 bytes give a runSize of 100000.
FileCheck ExamineFirmwareFile(const QString& path)
{
    FileCheck check;
    const std::optional<PathStatus> status = StatPath(path);
    check.size = status ? status->size : 0;
    check.runSize = FirmwareFileSize(path);
    if (!ProgrammableExtension(FirmwareExtension(path)))
        check.conclude(FileCheck::Outcome::NotFirmware);
    else if (!status)
        check.conclude(FileCheck::Outcome::Missing);
    else if (!SizeInWindow(check.runSize))
        check.conclude(FileCheck::Outcome::SizeOutside);
    // When no test objected, conclude() was not called: the outcome keeps its initial Examined and
    // `accepted` stays false until the records are loaded.
    return check;
}

void LoadFirmwareFile(const QString& path, FirmwareImage& image, FileCheck& check, const ReleaseSettings& release,
                      ImageOrigin origin)
{
    // Read once: the bytes the policy judges are the bytes the records come
    // from, whatever happens to the file meanwhile.
    int error = 0;
    const std::optional<QByteArray> bytes = ReadRegularFile(path, kLargestFirmwareRead, &error);
    if (!bytes) {
        // EFBIG turns into SizeOutside although ExamineFirmwareFile let the size pass. Errors
        // other than EFBIG and EIO count as a file that cannot be read.
        check.conclude(error == EFBIG ? FileCheck::Outcome::SizeOutside
                       : error == EIO ? FileCheck::Outcome::ReadError
                                      : FileCheck::Outcome::Unreadable);
        // The image is untouched here, and the verdict keeps its empty sha256, by which the text
        // report knows to leave out the signature part.
        return;
    }
    LoadFirmwareBytes(*bytes, image, check, JudgeRelease(path, *bytes, release, origin));
}

void LoadFirmwareBytes(const QByteArray& bytes, FirmwareImage& image, FileCheck& check, ReleaseVerdict release)
{
    // Stored before anything is concluded, since conclude() takes the refusal's words from it. A
    // refusing verdict does not stop the load below: `image` may have changed even for a refused
    // file, so a caller goes by `accepted` before using it.
    check.release = std::move(release);
    std::istringstream in(bytes.toStdString());
    const SRecordLoad load = LoadSRecords(in, image);
    check.records = load.records;
    check.bytesPlaced = load.bytesPlaced;
    check.lowestAddress = load.lowestAddress;
    check.highestAddress = load.highestAddress;
    check.firstOutsideLine = load.firstOutsideLine;
    check.line = load.line;
    FileCheck::Outcome outcome = FileCheck::Outcome::Accepted;
    switch (load.outcome) {
    case SRecordLoad::Outcome::Complete:
        // A broken stream can look like the end of the input, so Complete counts only when the
        // stream is not bad.
        if (in.bad()) {
            outcome = FileCheck::Outcome::ReadError;
            break;
        }
        // Taken over the image as a whole, not just the bytes placed now: in an image kept between
        // runs, what an earlier load left can count too.
        check.imageCrc = Crc16(image);
        ReadImageName(image, check);
        break;
    case SRecordLoad::Outcome::OtherRecord:
        outcome = FileCheck::Outcome::Incomplete;
        break;
    case SRecordLoad::Outcome::BadChecksum:
        outcome = FileCheck::Outcome::BadChecksum;
        break;
    case SRecordLoad::Outcome::BadField:
        check.detail = QString::fromStdString(load.detail);
        outcome = FileCheck::Outcome::BadField;
        break;
    }
    // The release policy's refusal comes first: bytes that are not the ones
    // released are refused for that, whatever their records hold (a byte
    // changed in transit mostly breaks a record's checksum too).
    check.conclude(check.release.refused() ? FileCheck::Outcome::NotReleased : outcome);
}

FileCheck CheckFirmwareFile(const QString& path, const ReleaseSettings& release)
{
    FileCheck check = ExamineFirmwareFile(path);
    if (check.outcome != FileCheck::Outcome::Examined)
        return check;
    // A new image for each check, so nothing from an earlier load can influence the CRC; on the
    // heap, it takes no stack space.
    auto image = std::make_unique<FirmwareImage>();
    LoadFirmwareFile(path, *image, check, release);
    return check;
}

void PrintFileCheck(QTextStream& out, const QString& path, const FileCheck& check)
{
    out << EscapeControls(path) << ": " << check.size << " bytes";
    if (check.records > 0 || check.accepted)
        out << ", " << check.records << " records read";
    out << "\n";
    // With nothing placed the addresses are no findings, and printing them would suggest data at
    // address 0.
    if (check.bytesPlaced > 0)
        out << "addresses 0x" << Hex(check.lowestAddress, 5) << " to 0x" << Hex(check.highestAddress, 5) << " ("
            << check.bytesPlaced << " bytes placed)\n";
    if (check.firstOutsideLine != 0)
        out << "line " << check.firstOutsideLine << " holds data outside the firmware image; it is not loaded\n";
    const ReleaseVerdict& release = check.release;
    if (!release.sha256.isEmpty()) {
        out << "image SHA-256 " << release.sha256 << "\n";
        const QString signature = EscapeControls(ReadablePath(release.signatureFile));
        // A refusal that carries a key id is printed with its key and trusted comment. One without
        // falls through: to "not signed" when no signature is present, otherwise to a bare
        // "invalid".
        if (release.isSigned() || (release.refused() && !release.keyId.isEmpty()))
            out << "signature " << signature << ": " << (release.isSigned() ? "valid" : "invalid") << ", key "
                << release.keyId << ", trusted comment \"" << EscapeControls(release.trustedComment) << "\"\n";
        else if (release.kind == ReleaseVerdict::Kind::Unsigned || !release.signaturePresent)
            out << "not signed (no " << signature << ")\n";
        else
            out << "signature " << signature << ": invalid\n";
        if (release.refused())
            out << "the release policy refuses it: " << EscapeControls(release.why) << "\n";
    }
    if (check.accepted) {
        out << "image CRC-16 " << ImageCrcText(check.imageCrc) << "\n";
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
    // Line numbers use 0 for "none": 0 becomes null, 12 stays 12.
    auto nonZero = [](size_t n) { return n == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(qint64(n)); };
    QJsonObject row;
    row.insert(QStringLiteral("path"), path);
    row.insert(QStringLiteral("size"), qint64(check.size));
    row.insert(QStringLiteral("records"), qint64(check.records));
    row.insert(QStringLiteral("bytes_placed"), qint64(check.bytesPlaced));
    row.insert(QStringLiteral("lowest_address"), placed ? QJsonValue(qint64(check.lowestAddress)) : QJsonValue());
    row.insert(QStringLiteral("highest_address"), placed ? QJsonValue(qint64(check.highestAddress)) : QJsonValue());
    row.insert(QStringLiteral("first_outside_line"), nonZero(check.firstOutsideLine));
    // Given as text so that leading zeros survive: 0x00AF is "00AF".
    row.insert(QStringLiteral("image_crc"), check.accepted ? QJsonValue(ImageCrcText(check.imageCrc)) : QJsonValue());
    row.insert(QStringLiteral("kind"), check.kind);
    row.insert(QStringLiteral("version"), check.version);
    row.insert(QStringLiteral("accepted"), check.accepted);
    row.insert(QStringLiteral("refusal"), check.refusal);
    row.insert(QStringLiteral("line"), nonZero(check.line));
    const ReleaseVerdict& release = check.release;
    row.insert(QStringLiteral("image_sha256"), release.sha256);
    row.insert(QStringLiteral("signature"), SignatureWord(release));
    row.insert(QStringLiteral("signature_file"), ReadablePath(release.signatureFile));
    // A null QString still becomes an empty JSON string, not null, so this field is a text in
    // either case.
    row.insert(QStringLiteral("signature_refusal"), release.refused() ? release.why : QString());
    row.insert(QStringLiteral("key_id"), release.keyId);
    row.insert(QStringLiteral("trusted_comment"), release.trustedComment);
    row.insert(QStringLiteral("signed_version"), release.signedVersion);
    WriteJsonDocument(out, QStringLiteral("halvo-loader-check"), QJsonArray{row});
}

} // namespace halvo
