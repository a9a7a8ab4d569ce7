#pragma once
// A firmware file read exactly as a programming run reads it (extension, size,
// record checksums, completeness, data outside the image), without an
// amplifier: what --check reports.

#include <QString>

#include <cstddef>
#include <cstdint>

class QTextStream;

namespace halvo {

struct FileCheck {
    bool accepted = false;     // a programming run would program it
    QString refusal;           // why it would be refused
    size_t line = 0;           // where, when a line is to blame
    int64_t size = 0;
    size_t records = 0;        // S3 records read
    size_t bytesPlaced = 0;
    uint32_t lowestAddress = 0;
    uint32_t highestAddress = 0;
    uint16_t imageCrc = 0;     // what the verification will carry
    size_t firstOutsideLine = 0;
    QString version;           // the version the image names, empty when it names none
    QString kind;              // "firmware" or "boot-loader upgrade" when it names itself
};

// Reads `path` into a fresh image, as the first programming run of a program does.
FileCheck CheckFirmwareFile(const QString& path);

// The short report: the file, what was read, and the verdict.
void PrintFileCheck(QTextStream& out, const QString& path, const FileCheck& check);

// The same as the JSON document "halvo-loader-check", one row: path, size,
// records, bytes_placed, lowest_address and highest_address (numbers; null
// when nothing was placed), first_outside_line (null when none), image_crc
// (four hexadecimal digits; null when refused), kind and version (texts, empty
// when the image names none), accepted (true or false), refusal (empty when
// accepted) and line (null when no line is to blame).
void WriteFileCheckJson(QTextStream& out, const QString& path, const FileCheck& check);

} // namespace halvo
