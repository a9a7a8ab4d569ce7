/*
 * Builds a complete S-record text around a generated firmware image, with the record lengths
 * worked out from the requested file size. LayoutFor turns that size into a record count and a
 * number of trailing spaces, SampleImage makes the bytes from the seed, and MakeSRecordFile
 * spreads them over the records and adds the checksums. Nothing is kept between calls, so equal
 * options give equal text. Options out of range are refused with an exception before any text is
 * built.
 */
#include "tools/SampleFirmware.h"

#include <algorithm>
#include <stdexcept>

namespace halvo {

namespace {

// "S3", count, 8 address digits, checksum, CRLF: every record costs this much on
// top of two characters per data byte.
constexpr size_t kRecordOverhead = 2 + 2 + 8 + 2 + 2;
constexpr size_t kEndRecordSize = 16; // "S705" "00000000" checksum CRLF
constexpr size_t kDefaultRecordData = 32;

// Rounded up, so that the last bytes still get a record: 262144 bytes at 250 a record give 1049.
constexpr size_t MinRecords() { return (kImageSize + kMaxSampleRecordData - 1) / kMaxSampleRecordData; }

// How the bytes are split does not change their two characters each, so the size depends on the
// record count alone: 1049 records give 16784 + 524288 + 16 = 541088 characters.
constexpr size_t SizeWithoutSpaces(size_t records)
{
    return records * kRecordOverhead + 2 * kImageSize + kEndRecordSize;
}

// splitmix64: tiny, fast and the same everywhere, so a seed names one image.
uint64_t NextRandom(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string VersionText(const SampleFirmwareOptions& options)
{
    if (options.version)
        return *options.version;
    return options.kind == SampleKind::BootUpgrade ? kDefaultUpgradeVersion
                                                        : kDefaultFirmwareVersion;
}

uint8_t ChecksumFor(uint8_t sum, RecordChecksumRule rule)
{
    return rule == RecordChecksumRule::System ? RecordChecksum(sum) : uint8_t(~sum);
}

void AppendHexByte(std::string& out, uint8_t b)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
}

struct Layout {
    size_t records;
    size_t paddedRecords; // the first this many records carry one trailing space
};

Layout LayoutFor(const SampleFirmwareOptions& options)
{
    if (!options.fileSize)
        return {kImageSize / kDefaultRecordData, 0};
    const size_t size = *options.fileSize;
    if (size < MinSampleFileSize() || size > MaxSampleFileSize())
        throw std::invalid_argument("file size " + std::to_string(size) + " is outside " +
                                    std::to_string(MinSampleFileSize()) + " to " +
                                    std::to_string(MaxSampleFileSize()));
    // Each record more adds kRecordOverhead characters; what a whole record cannot
    // make up is made up by single trailing spaces, one per record.
    const size_t extra = size - SizeWithoutSpaces(MinRecords());
    // With 100 characters above the minimum, 100 / 16 adds 6 records and the remainder pads 4 of
    // them. The remainder stays below 16 and there are at least 1049 records, so one space per
    // record is enough.
    return {MinRecords() + extra / kRecordOverhead, extra % kRecordOverhead};
}

} // namespace

size_t MinSampleFileSize() { return SizeWithoutSpaces(MinRecords()); }

size_t MaxSampleFileSize()
{
    // Every image byte in a record of its own, plus the most spaces LayoutFor adds.
    return SizeWithoutSpaces(kImageSize) + kRecordOverhead - 1;
}

FirmwareImage SampleImage(const SampleFirmwareOptions& options)
{
    const std::string version = VersionText(options);
    if (version.size() > kSampleVersionSize)
        throw std::invalid_argument("version text \"" + version + "\" is longer than " +
                                    std::to_string(kSampleVersionSize) + " characters");

    FirmwareImage image{};
    uint64_t state = options.seed;
    // Bytes are taken lowest first by shifting, so the image does not depend on the host's byte
    // order. The step of 8 needs an image size divisible by 8.
    for (size_t i = 0; i < image.size(); i += 8) {
        const uint64_t r = NextRandom(state);
        for (size_t k = 0; k < 8; ++k)
            image[i + k] = uint8_t(r >> (8 * k));
    }

    std::copy(kSampleMagic.begin(), kSampleMagic.end(), image.begin());
    image[kSampleKindOffset] = uint8_t(options.kind);
    // Clearing the whole field first leaves zeros after a shorter text instead of pattern bytes.
    std::fill_n(image.begin() + kSampleVersionOffset, kSampleVersionSize, uint8_t(0));
    std::copy(version.begin(), version.end(), image.begin() + kSampleVersionOffset);
    return image;
}

std::string MakeSRecordFile(const SampleFirmwareOptions& options)
{
    const Layout layout = LayoutFor(options);
    if (options.badChecksumAt > layout.records)
        throw std::invalid_argument("record " + std::to_string(options.badChecksumAt) +
                                    " is past the last of " + std::to_string(layout.records));

    const FirmwareImage image = SampleImage(options);
    std::string out;
    out.reserve(SizeWithoutSpaces(layout.records) + layout.paddedRecords);

    // The first longerRecords records take one byte more: 1049 records get 249 bytes each with 943
    // left over, so 943 carry 250 and 106 carry 249.
    const size_t baseData = kImageSize / layout.records;
    const size_t longerRecords = kImageSize % layout.records;
    uint32_t address = 0;
    for (size_t r = 0; r < layout.records; ++r) {
        const size_t data = baseData + (r < longerRecords ? 1 : 0);
        // The count covers four address bytes, the data and the checksum; 250 data bytes make 255,
        // the most one byte holds.
        const uint8_t count = uint8_t(4 + data + 1);
        uint8_t sum = count;
        out += "S3";
        AppendHexByte(out, count);
        for (int shift = 24; shift >= 0; shift -= 8) {
            const uint8_t b = uint8_t(address >> shift);
            sum = uint8_t(sum + b);
            AppendHexByte(out, b);
        }
        for (size_t i = 0; i < data; ++i) {
            const uint8_t b = image[address + i];
            sum = uint8_t(sum + b);
            AppendHexByte(out, b);
        }
        uint8_t checksum = ChecksumFor(sum, options.rule);
        // Records count from 1 here, so 0 matches none. XOR with a nonzero value is sure to change
        // the checksum.
        if (r + 1 == options.badChecksumAt)
            checksum = uint8_t(checksum ^ 0x5A);
        AppendHexByte(out, checksum);
        if (r < layout.paddedRecords)
            out.push_back(' ');
        out += "\r\n";
        address += uint32_t(data);
    }

    out += "S70500000000";
    AppendHexByte(out, ChecksumFor(5, options.rule));
    out += "\r\n";
    return out;
}

} // namespace halvo
