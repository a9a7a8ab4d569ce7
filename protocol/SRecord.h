#pragma once
// Motorola S-record firmware files: S3 data records fill a 256 KiB image, S7 is
// passed over, any other record ends the read. A record's checksum makes the byte
// sum of count, address, data and checksum 0 modulo 256 (one more than the
// published ones' complement rule, whose records are refused).

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace halvo {

constexpr size_t kImageSize = 0x40000;
using FirmwareImage = std::array<uint8_t, kImageSize>;

struct SRecordLoad {
    enum class Outcome {
        Complete,        // every line was read
        OtherRecord,     // stopped at a record that is neither S3 nor S7
        BadChecksum,     // stopped at a record whose checksum is wrong
        BadField,        // stopped at a field that is not hexadecimal or missing
    };
    Outcome outcome = Outcome::Complete;
    size_t line = 0;              // 1-based line where reading stopped; 0 when Complete
    size_t firstOutsideLine = 0;  // first record with data beyond the image; 0 if none
    size_t records = 0;           // S3 records read
    size_t bytesPlaced = 0;       // data bytes written into the image
    uint32_t lowestAddress = 0;   // of the bytes placed; both 0 when none was
    uint32_t highestAddress = 0;
    std::string detail;           // for BadField: what could not be read
};

// Reads records from `in` into `image`. Only the bytes the records name are
// written; a data byte whose address lies outside the image is dropped. The
// image CRC is not computed here.
SRecordLoad LoadSRecords(std::istream& in, FirmwareImage& image);

// The record checksum for the bytes (count, address, data) already summed.
constexpr uint8_t RecordChecksum(uint8_t sum) { return uint8_t(256 - sum); }

} // namespace halvo
