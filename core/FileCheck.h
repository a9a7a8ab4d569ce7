#pragma once
// What a firmware file is to a programming run: one judgement, in two steps
// as a run takes them (its name and size before it reads a record, then its
// bytes, read once: the release policy's verdict on them, core/ReleasePolicy.h,
// and their records into the image), which the load-and-program driver acts
// on and --check reports. What the run then says and does about each outcome (a log
// line, a box, an error, a result code) is the driver's.

#include "core/ReleasePolicy.h"
#include "protocol/SRecord.h"

#include <QString>

#include <optional>

#include <cstddef>
#include <cstdint>

class QTextStream;

namespace halvo {

struct FileCheck {
    enum class Outcome {
        Accepted,       // a run would program it
        NotFirmware,    // the extension is neither .s nor .up: a run ends without a word or a result
        Missing,        // nothing of that name: result -2
        SizeOutside,    // its size is outside the window: result -2
        Unreadable,     // it cannot be opened: a run ends without a result
        Incomplete,     // a record of another type or an empty line ends it early: result -2
        BadChecksum,    // a record checksum is wrong: result -2
        BadField,       // a field is not hexadecimal (detail says which): no result
        ReadError,      // reading failed: no result
        NotReleased,    // the records are fine, but the release policy refuses the image (release.why): no result
        Examined,       // name and size are fine; the records are not read yet
    };
    Outcome outcome = Outcome::Examined;
    bool accepted = false;     // a programming run would program it
    QString refusal;           // why it would be refused, with the result it gives
    QString detail;            // BadField: the field and its line
    size_t line = 0;           // where, when a line is to blame
    int64_t size = 0;          // the file's size; 0 when it does not exist
    int32_t runSize = 0;       // the size as a run takes it (the low 32 bits, signed)
    size_t records = 0;        // S3 records read
    size_t bytesPlaced = 0;
    uint32_t lowestAddress = 0;
    uint32_t highestAddress = 0;
    uint16_t imageCrc = 0;     // what the verification will carry
    size_t firstOutsideLine = 0;
    QString version;           // the version the image names, empty when it names none
    QString kind;              // "firmware" or "boot-loader upgrade" when it names itself
    // The release policy's verdict on the bytes read; its sha256 is empty
    // when the file could not be read.
    ReleaseVerdict release;

    // The result a run ends with on this outcome: -2, 0 when accepted, nullopt
    // when the run ends without a result.
    std::optional<int32_t> resultCode() const;
    // Sets the outcome, and the refusal in words with what a run gives for it.
    void conclude(Outcome outcome);
};

// An image CRC-16 as --check prints it: four upper-case hexadecimal digits.
QString ImageCrcText(uint16_t crc);

// The first step: the file's name and size, as a run looks at them before it
// reads a record. The outcome is Examined when both would do.
FileCheck ExamineFirmwareFile(const QString& path);
// The second step, after ExamineFirmwareFile said Examined: the file read
// once, the release policy's verdict on its bytes under `release`, and their
// records into `image`, which a run keeps from run to run (bytes a file does
// not place stay as the last load left them). `check` is completed: records,
// addresses, the image's CRC, the name the image gives itself, the verdict,
// and the outcome.
void LoadFirmwareFile(const QString& path, FirmwareImage& image, FileCheck& check, const ReleaseSettings& release,
                      ImageOrigin origin = ImageOrigin::Given);

// The records of `bytes`, the file's content as read once, into `image`,
// with the release policy's verdict on them: what LoadFirmwareFile does once
// it has read the file, for a caller that read it itself (a station's image).
void LoadFirmwareBytes(const QByteArray& bytes, FirmwareImage& image, FileCheck& check, ReleaseVerdict release);

// Both steps into a fresh image, as the first programming run of a program
// takes the file: what --check reports.
FileCheck CheckFirmwareFile(const QString& path, const ReleaseSettings& release);

// The short report: the file, what was read, and the verdict.
void PrintFileCheck(QTextStream& out, const QString& path, const FileCheck& check);

// The same as the JSON document "halvo-loader-check", one row: path, size,
// records, bytes_placed, lowest_address and highest_address (numbers; null
// when nothing was placed), first_outside_line (null when none), image_crc
// (four hexadecimal digits; null when refused), kind and version (texts, empty
// when the image names none), accepted (true or false), refusal (empty when
// accepted) and line (null when no line is to blame); and the release:
// image_sha256 (empty when the file could not be read), signature ("valid",
// "none", "installed" or "invalid"), signature_file, signature_refusal (why
// the policy refuses the image, empty when it does not), key_id (as minisign
// prints it), trusted_comment and signed_version (texts, empty when none).
void WriteFileCheckJson(QTextStream& out, const QString& path, const FileCheck& check);

} // namespace halvo
