#pragma once
// Sample firmware files for tests and demos: a 256 KiB image that names itself
// (see sim/SampleImage.h) and is otherwise a seeded pseudo-random pattern, written
// as S3 records whose lengths are chosen so that the file has an exact size. The
// size window of the load-and-program driver can thus be probed on both edges.

#include "protocol/SRecord.h"
#include "protocol/SampleImage.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace halvo {

enum class RecordChecksumRule {
    System,    // byte sum 0 modulo 256: what the amplifier's loader accepts
    Published, // ones' complement, byte sum 0xFF: refused by this system
};

struct SampleFirmwareOptions {
    // Exact file size in bytes; nullopt gives records of 32 data bytes.
    std::optional<size_t> fileSize;
    SampleKind kind = SampleKind::Firmware;
    // Micro version text carried in the tag; nullopt gives the kind's default.
    std::optional<std::string> version;
    uint64_t seed = 0x48414C564F;
    RecordChecksumRule rule = RecordChecksumRule::System;
    // 1-based number of the S3 record whose checksum is corrupted; 0 for none.
    size_t badChecksumAt = 0;
};

constexpr const char* kDefaultFirmwareVersion = "1.110";
constexpr const char* kDefaultUpgradeVersion = "1.004";
constexpr size_t kMaxSampleRecordData = 250;

// Smallest and largest file sizes MakeSRecordFile can produce.
size_t MinSampleFileSize();
size_t MaxSampleFileSize();

// The image the file of MakeSRecordFile encodes. Throws std::invalid_argument for
// a version text longer than the tag holds.
FirmwareImage SampleImage(const SampleFirmwareOptions& options);

// The whole file, CRLF line ends, S3 records covering every image byte in rising
// address order and a closing S7 record. Throws std::invalid_argument for a size
// outside [MinSampleFileSize(), MaxSampleFileSize()], a record number past the
// last record, or a version text longer than the tag holds.
std::string MakeSRecordFile(const SampleFirmwareOptions& options);

} // namespace halvo
