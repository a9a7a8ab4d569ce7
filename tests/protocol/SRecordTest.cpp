/*
 * Feeds short literal S-record files to LoadSRecords and compares its report and the resulting
 * image with what a table expects. Each row holds a file's text with the outcome, stopping line,
 * record count and placed bytes it should give, and one test walks the rows. Two images start from
 * the same filler; the loader writes into one and the row's bytes go into the other, so a byte
 * wrongly written or left out shows up as a difference. Further loader rules can be covered by
 * adding rows.
 */
#include "protocol/SRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace halvo {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in halvo, the
// namespace around SRecordLoad, and outside the unnamed one. A failed outcome comparison then
// prints a name instead of a bare value.
void PrintTo(SRecordLoad::Outcome outcome, std::ostream* os)
{
    // Indexed by the enumerator's integer value, so the names must keep the order of the enum, and
    // an added outcome needs its name here.
    constexpr const char* kNames[] = {"Complete", "OtherRecord", "BadChecksum", "BadField"};
    *os << kNames[int(outcome)];
}

namespace {

using Outcome = SRecordLoad::Outcome;

// Bytes no record of a case names; the loader must leave them as an earlier
// load left them.
constexpr uint8_t kUntouched = 0x5C;

// The members from line onward have defaults, so a row can stop as soon as the rest is zero or
// empty.
struct Case {
    std::string name;
    std::string file;
    Outcome outcome;
    // Counted from 1. Rows that expect Complete keep 0, since no line stopped the load.
    size_t line = 0;
    // Address and final value of the bytes that should land in the image. An address written twice
    // is listed once, with the later value.
    std::vector<std::pair<uint32_t, uint8_t>> written = {};
    // Counts accepted S3 records, even those that place nothing. The S7 line between two S3
    // records does not count, so that row expects 2.
    size_t records = 0;
    // First line with a data byte beyond the image, or 0. Such bytes are dropped without stopping
    // the load, so the outcome stays Complete.
    size_t firstOutsideLine = 0;
    std::string field = {}; // for BadField: the field the detail must name
};

// The image ends at 0x3FFFF. The record 3070003FFFF1122C5 therefore places 11 there and loses 22
// at 0x40000, yet still counts as one record. From FFFFFFFF the second byte must not come round to
// address 0.
const std::vector<Case>& Cases()
{
    // Count, address, data and checksum must add up to zero in the low byte. In the first row 06 +
    // AA = B0, so 50 is accepted and the ones' complement 4F is refused. A row about something
    // else needs a fitting checksum, or it fails for the wrong reason.
    static const std::vector<Case> cases = {
        {"two's complement checksum accepted", "S30600000000AA50\n", Outcome::Complete, 0,
         {{0x000, 0xAA}}, 1},
        {"published ones' complement checksum refused", "S30600000000AA4F\n",
         Outcome::BadChecksum, 1},
        {"two data bytes at rising addresses", "S307000001001234B2\n", Outcome::Complete, 0,
         {{0x100, 0x12}, {0x101, 0x34}}, 1},
        {"checksum one off refused", "S307000001001234B1\n", Outcome::BadChecksum, 1},
        {"records before a bad checksum stay", "S30600000000AA50\nS307000001001234B1\n",
         Outcome::BadChecksum, 2, {{0x000, 0xAA}}, 1},
        {"lower-case hex digits", "S30600000000aa50\n", Outcome::Complete, 0, {{0x000, 0xAA}}, 1},
        {"count five places nothing", "S30500000010EB\n", Outcome::Complete, 0, {}, 1},
        {"count five is still checked", "S30500000010EA\n", Outcome::BadChecksum, 1},
        // The sum covers count and two address bytes; the checksum sits inside
        // the address field, which is read all the same.
        {"count three", "S3030001FC\n", Outcome::Complete, 0, {}, 1},
        {"count three with a non-hex address", "S3030001FCZZ\n", Outcome::BadField, 1, {}, 0, 0,
         "address"},
        {"count zero without an address", "S300\n", Outcome::BadField, 1, {}, 0, 0, "address"},
        {"S7 in the middle is passed over",
         "S30600000000AA50\nS70500000000FB\nS3060000000155A4\n", Outcome::Complete, 0,
         {{0x000, 0xAA}, {0x001, 0x55}}, 2},
        {"S0 on the first line stops", "S00600004844521B\nS30600000000AA50\n",
         Outcome::OtherRecord, 1},
        {"empty last line stops", "S30600000000AA50\n\n", Outcome::OtherRecord, 2,
         {{0x000, 0xAA}}, 1},
        {"lower-case s3 stops", "s30600000000AA50\n", Outcome::OtherRecord, 1},
        {"one-character line stops", "S30600000000AA50\nS\n", Outcome::OtherRecord, 2,
         {{0x000, 0xAA}}, 1},
        {"non-hex data byte", "S30600000000AG50\n", Outcome::BadField, 1, {}, 0, 0, "data byte 1"},
        {"non-hex count", "S3G600000000AA50\n", Outcome::BadField, 1, {}, 0, 0, "count"},
        {"count past the end of the line", "S30600000000AA50\nS3\n", Outcome::BadField, 2,
         {{0x000, 0xAA}}, 1, 0, "count"},
        {"address byte past the end of the line", "S306000000\n", Outcome::BadField, 1, {}, 0, 0,
         "address byte 4"},
        {"checksum past the end of the line", "S30600000000AA\n", Outcome::BadField, 1, {}, 0, 0,
         "checksum"},
        {"count larger than the line", "S3FF00000000\n", Outcome::BadField, 1, {}, 0, 0,
         "data byte 1"},
        {"field cut short is read from what is there", "S30600000000EFB\n", Outcome::Complete, 0,
         {{0x000, 0xEF}}, 1},
        {"characters after the checksum ignored", "S30600000000AA50 ;zz\n", Outcome::Complete, 0,
         {{0x000, 0xAA}}, 1},
        {"repeated address keeps the later byte", "S30600000000AA50\nS3060000000055A5\n",
         Outcome::Complete, 0, {{0x000, 0x55}}, 2},
        {"addresses outside the image are dropped",
         "S3060000000155A4\nS3060004000011E5\nS30703FFFFFF1122C6\n", Outcome::Complete, 0,
         {{0x001, 0x55}}, 3, 2},
        {"record running over the end of the image", "S3070003FFFF1122C5\n", Outcome::Complete, 0,
         {{0x3FFFF, 0x11}}, 1, 1},
        {"record running over 0xFFFFFFFF does not wrap", "S307FFFFFFFF1122CA\n",
         Outcome::Complete, 0, {}, 1, 1},
        // Without the CR removed the short checksum field would read "B\r".
        {"CRLF line ends", "S30600000000EFB\r\nS3060000000155A4\r\n", Outcome::Complete, 0,
         {{0x000, 0xEF}, {0x001, 0x55}}, 2},
        // A file whose line feeds became lone CRs is the same file: every record
        // is read, none is taken as text after an earlier one's checksum.
        {"lone CR line ends", "S30600000000AA50\rS3060000000155A4\rS70500000000FB\r", Outcome::Complete, 0,
         {{0x000, 0xAA}, {0x001, 0x55}}, 2},
        {"lone CR before an empty line stops there", "S30600000000AA50\r\rS3060000000155A4\r",
         Outcome::OtherRecord, 2, {{0x000, 0xAA}}, 1},
        {"line ends mixed", "S30600000000AA50\rS3060000000155A4\r\nS306000000026692\n", Outcome::Complete, 0,
         {{0x000, 0xAA}, {0x001, 0x55}, {0x002, 0x66}}, 3},
        {"no line end after the last record", "S30600000000AA50", Outcome::Complete, 0,
         {{0x000, 0xAA}}, 1},
        {"empty file", "", Outcome::Complete, 0, {}, 0},
    };
    return cases;
}

TEST(SRecordLoader, LiteralLines)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // On the heap, because an image of kImageSize bytes is large for a stack frame.
        auto image = std::make_unique<FirmwareImage>();
        image->fill(kUntouched);
        auto expected = std::make_unique<FirmwareImage>();
        expected->fill(kUntouched);
        for (const auto& [address, value] : c.written)
            (*expected)[address] = value;

        std::istringstream in(c.file);
        const SRecordLoad load = LoadSRecords(in, *image);

        EXPECT_EQ(load.outcome, c.outcome);
        EXPECT_EQ(load.line, c.line);
        EXPECT_EQ(load.records, c.records);
        EXPECT_EQ(load.firstOutsideLine, c.firstOutsideLine);
        // The range of what was placed, as a check of a file reports it.
        if (c.written.empty()) {
            // With nothing placed there is no lowest or highest address to compare, so only the
            // count is checked.
            EXPECT_EQ(load.bytesPlaced, 0u);
        } else {
            // Pairs compare by address first, so the two ends give the address range whatever
            // order the row lists them in.
            const auto [low, high] = std::minmax_element(c.written.begin(), c.written.end());
            EXPECT_EQ(load.lowestAddress, low->first);
            EXPECT_EQ(load.highestAddress, high->first);
            // At least, not exactly: the row with a repeated address lists one byte for two data
            // bytes in the file.
            EXPECT_GE(load.bytesPlaced, c.written.size());
        }
        // Stops at the first difference, since a shifted load could otherwise report a failure for
        // nearly the whole image.
        for (size_t a = 0; a < kImageSize; ++a) {
            if ((*image)[a] != (*expected)[a]) {
                ADD_FAILURE() << "first differing image byte at " << a << ": "
                              << int((*image)[a]) << " instead of " << int((*expected)[a]);
                break;
            }
        }
        if (c.outcome == Outcome::BadField) {
            EXPECT_NE(load.detail.find("line " + std::to_string(c.line)), std::string::npos)
                << load.detail;
            EXPECT_NE(load.detail.find(c.field), std::string::npos) << load.detail;
        }
    }
}

} // namespace
} // namespace halvo
