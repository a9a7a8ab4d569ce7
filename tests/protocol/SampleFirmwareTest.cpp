/*
 * Checks the sample firmware generator against the loader it feeds. SampleImage gives the bytes an
 * option set stands for and MakeSRecordFile the text of the file; the tests load that text back
 * with LoadSRecords and compare the two. Other tests look at the header inside the image, the
 * effect of the seed, files written to be refused, and option values that must throw. Options are
 * passed afresh to both functions, so equal options must give equal images.
 */
#include "tools/SampleFirmware.h"

#include "protocol/SRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvo {
namespace {

// Keeps the loader's report together with the image it wrote, which this struct owns.
struct Loaded {
    SRecordLoad load;
    std::unique_ptr<FirmwareImage> image;
};

// Loads over a non-zero image so that a byte no record names shows up.
Loaded Load(const std::string& file)
{
    Loaded result{{}, std::make_unique<FirmwareImage>()};
    result.image->fill(0xC3);
    std::istringstream in(file);
    result.load = LoadSRecords(in, *result.image);
    return result;
}

TEST(SampleFirmware, EverySizeLoadsBackToItsImage)
{
    // Both edges of the driver's window, one byte beyond each, and the default.
    const std::vector<std::optional<size_t>> sizes = {
        std::nullopt, 654999, 655000, 655001, 655015, 655016, 657777, 659999, 660000, 660001,
    };
    // Without a size the generator picks its own length; with one, the file must have exactly that
    // many characters and still load to the full image.
    for (const auto& size : sizes) {
        SCOPED_TRACE(size ? std::to_string(*size) : "default");
        SampleFirmwareOptions options;
        options.fileSize = size;
        options.seed = 7;

        const std::string file = MakeSRecordFile(options);
        if (size) {
            EXPECT_EQ(file.size(), *size);
        }
        // The terminator takes 16 characters: 14 for the record and 2 for CR LF. Its checksum
        // follows the same rule as the data records, 05 + FB = 0x100.
        EXPECT_EQ(file.substr(file.size() - 16), "S70500000000FB\r\n");
        // Equal counts of CR and LF catch a line that was ended or padded with only one of them.
        EXPECT_EQ(std::count(file.begin(), file.end(), '\n'),
                  std::count(file.begin(), file.end(), '\r'));

        const Loaded loaded = Load(file);
        EXPECT_EQ(loaded.load.outcome, SRecordLoad::Outcome::Complete);
        EXPECT_EQ(loaded.load.firstOutsideLine, 0u);
        // Built from the options, not from the file, so the comparison does not depend on the text
        // that was loaded.
        const auto expected = std::make_unique<FirmwareImage>(SampleImage(options));
        EXPECT_TRUE(*loaded.image == *expected);
    }
}

// A record of 32 data bytes has count 0x25, which is 4 address bytes, 32 data bytes and 1 checksum
// byte. Its line takes 4 + 8 + 64 + 2 characters and CR LF, 80 in all, so 8192 lines and the
// 16-character terminator make 655376.
TEST(SampleFirmware, DefaultFileUsesRecordsOf32DataBytes)
{
    const std::string file = MakeSRecordFile({});
    EXPECT_EQ(file.size(), 655376u);
    EXPECT_EQ(Load(file).load.records, 8192u);
    EXPECT_EQ(file.substr(0, 4), "S325");
}

TEST(SampleFirmware, ImageNamesItself)
{
    struct Case {
        SampleKind kind;
        // Left empty, the version is chosen by the kind: 1.110 for Firmware and 1.004 for
        // BootUpgrade.
        std::optional<std::string> version;
        std::string expectedVersion;
    };
    const std::vector<Case> cases = {
        {SampleKind::Firmware, std::nullopt, "1.110"},
        {SampleKind::BootUpgrade, std::nullopt, "1.004"},
        {SampleKind::Firmware, "1.2345678901234", "1.2345678901234"},
        {SampleKind::Firmware, "0123456789ABCDEF", "0123456789ABCDEF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedVersion);
        SampleFirmwareOptions options;
        options.kind = c.kind;
        options.version = c.version;
        const auto image = std::make_unique<FirmwareImage>(SampleImage(options));

        EXPECT_TRUE(std::equal(kSampleMagic.begin(), kSampleMagic.end(), image->begin()));
        EXPECT_EQ((*image)[kSampleKindOffset], uint8_t(c.kind));
        // Built from a range rather than a C string, so that zero bytes inside the field are kept
        // and compared.
        std::string tag(image->begin() + kSampleVersionOffset,
                        image->begin() + kSampleVersionOffset + kSampleVersionSize);
        std::string padded = c.expectedVersion;
        // The rest of the field must be zero bytes; a pattern running into it would make the tags
        // differ.
        padded.resize(kSampleVersionSize, '\0');
        EXPECT_EQ(tag, padded);
    }
}

TEST(SampleFirmware, SeedChoosesThePattern)
{
    SampleFirmwareOptions a;
    a.seed = 1;
    SampleFirmwareOptions b;
    b.seed = 2;
    const auto imageA = std::make_unique<FirmwareImage>(SampleImage(a));
    const auto imageA2 = std::make_unique<FirmwareImage>(SampleImage(a));
    const auto imageB = std::make_unique<FirmwareImage>(SampleImage(b));
    EXPECT_TRUE(*imageA == *imageA2);
    // The first 32 bytes are left out, so the difference has to come from the pattern behind them.
    EXPECT_FALSE(std::equal(imageA->begin() + 32, imageA->end(), imageB->begin() + 32));
    // A pattern, not a fill: the tail of the image is not one repeated byte.
    EXPECT_NE(std::count(imageA->begin(), imageA->end(), (*imageA)[kImageSize - 1]),
              std::ptrdiff_t(kImageSize));
}

TEST(SampleFirmware, FilesThisSystemRefuses)
{
    struct Case {
        std::string name;
        RecordChecksumRule rule;
        // Counted from 1 over the data records; 0 corrupts none.
        size_t badChecksumAt;
        size_t line;
    };
    // A published checksum is one less than the one expected here, so that file already fails on
    // its first line. Record 8192 is the last data record of a default file.
    const std::vector<Case> cases = {
        {"published rule", RecordChecksumRule::Published, 0, 1},
        {"corrupted third record", RecordChecksumRule::System, 3, 3},
        {"corrupted last record", RecordChecksumRule::System, 8192, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleFirmwareOptions options;
        options.rule = c.rule;
        options.badChecksumAt = c.badChecksumAt;
        const Loaded loaded = Load(MakeSRecordFile(options));
        EXPECT_EQ(loaded.load.outcome, SRecordLoad::Outcome::BadChecksum);
        EXPECT_EQ(loaded.load.line, c.line);
        // One record per line from the top of the file, so those before the refused line have been
        // accepted.
        EXPECT_EQ(loaded.load.records, c.line - 1);
    }
}

TEST(SampleFirmware, RefusesWhatItCannotWrite)
{
    // Starts from default options on each call, so the one changed value is what causes the throw.
    const auto make = [](auto change) {
        SampleFirmwareOptions options;
        change(options);
        return MakeSRecordFile(options);
    };
    EXPECT_THROW(make([](auto& o) { o.fileSize = MinSampleFileSize() - 1; }), std::invalid_argument);
    EXPECT_THROW(make([](auto& o) { o.fileSize = MaxSampleFileSize() + 1; }), std::invalid_argument);
    EXPECT_THROW(make([](auto& o) { o.version = std::string(17, '1'); }), std::invalid_argument);
    // One past the 8192 data records of a default file.
    EXPECT_THROW(make([](auto& o) { o.badChecksumAt = 8193; }), std::invalid_argument);
    // The lower limit itself is allowed and gives a file of just that size.
    EXPECT_EQ(make([](auto& o) { o.fileSize = MinSampleFileSize(); }).size(), MinSampleFileSize());
}

} // namespace
} // namespace halvo
