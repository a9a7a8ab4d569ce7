#include "protocol/SRecord.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace halvo {

namespace {

// Positions and widths below count characters from 1, as the record layout does.
constexpr size_t kCountPos = 3;
constexpr size_t kAddressPos = 5;
constexpr size_t kAddressWidth = 8;
constexpr size_t kByteWidth = 2;
constexpr size_t kAddressBytes = 4;
constexpr size_t kMaxCount = 255;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string FieldName(size_t byteIndex)
{
    if (byteIndex == 0)
        return "count";
    if (byteIndex <= kAddressBytes)
        return "address byte " + std::to_string(byteIndex);
    return "data byte " + std::to_string(byteIndex - kAddressBytes);
}

class RecordReader {
public:
    RecordReader(std::string_view text, size_t lineNumber, SRecordLoad& result)
        : text_(text), lineNumber_(lineNumber), result_(result)
    {
    }

    bool Read(size_t pos, size_t width, std::string_view name, uint32_t& value)
    {
        const char* why = Parse(pos, width, value);
        return why == nullptr || Fail(name, pos, width, why);
    }

    // Byte fields are numbered from the count on: count, four address bytes, data;
    // the checksum follows the last of them. The name is only made for the detail
    // text, so the thousands of good fields of a file cost no string building.
    bool ReadByte(size_t byteIndex, uint8_t& value)
    {
        const size_t pos = kCountPos + kByteWidth * byteIndex;
        uint32_t v = 0;
        if (const char* why = Parse(pos, kByteWidth, v))
            return Fail(FieldName(byteIndex), pos, kByteWidth, why);
        value = uint8_t(v);
        return true;
    }

    bool ReadChecksum(size_t count, uint8_t& value)
    {
        uint32_t v = 0;
        if (!Read(kCountPos + kByteWidth * count, kByteWidth, "checksum", v))
            return false;
        value = uint8_t(v);
        return true;
    }

private:
    // A field is the characters of [pos, pos + width) that the line has: one cut
    // short by the end of the line is read from what is there, as a plain string
    // to number conversion of that substring would. No character at all, or one
    // that is not a hexadecimal digit, makes the file unusable. Returns why the
    // field cannot be read, or nullptr.
    const char* Parse(size_t pos, size_t width, uint32_t& value) const
    {
        const size_t first = pos - 1;
        if (first >= text_.size())
            return "lies past the end of the line";
        value = 0;
        for (char c : text_.substr(first, width)) {
            const int digit = HexDigit(c);
            if (digit < 0)
                return "is not hexadecimal";
            value = (value << 4) | uint32_t(digit);
        }
        return nullptr;
    }

    bool Fail(std::string_view name, size_t pos, size_t width, const char* why)
    {
        const size_t last = std::min(pos - 1 + width, text_.size());
        result_.outcome = SRecordLoad::Outcome::BadField;
        result_.line = lineNumber_;
        result_.detail = "line " + std::to_string(lineNumber_) + ": " + std::string(name) +
                         " (characters " + std::to_string(pos) + "-" +
                         std::to_string(pos + width - 1) + ") " + why;
        if (pos - 1 < last)
            result_.detail += ": \"" + std::string(text_.substr(pos - 1, last - (pos - 1))) + "\"";
        return false;
    }

    std::string_view text_;
    size_t lineNumber_;
    SRecordLoad& result_;
};

// Reads one S3 record into the image; false when reading must stop at this line.
bool LoadDataRecord(std::string_view text, size_t lineNumber, FirmwareImage& image,
                    SRecordLoad& result)
{
    RecordReader reader(text, lineNumber, result);

    uint8_t count = 0;
    if (!reader.ReadByte(0, count))
        return false;

    // The sum runs over the first `count` byte fields from the count on, so a
    // record shorter than five bytes sums fewer than its address bytes.
    std::array<uint8_t, kMaxCount> bytes{};
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!reader.ReadByte(i, bytes[i]))
            return false;
        sum = uint8_t(sum + bytes[i]);
    }

    uint8_t checksum = 0;
    if (!reader.ReadChecksum(count, checksum))
        return false;
    if (checksum != RecordChecksum(sum)) {
        result.outcome = SRecordLoad::Outcome::BadChecksum;
        result.line = lineNumber;
        return false;
    }

    uint32_t address = 0;
    if (!reader.Read(kAddressPos, kAddressWidth, "address", address))
        return false;

    ++result.records;
    if (count <= kAddressBytes + 1)
        return true;

    // Counted in 64 bits so that a record running past 0xFFFFFFFF cannot wrap
    // back into the image.
    bool outside = false;
    for (size_t i = kAddressBytes + 1; i < count; ++i) {
        const uint64_t target = uint64_t(address) + (i - (kAddressBytes + 1));
        if (target >= image.size()) {
            outside = true;
            continue;
        }
        image[size_t(target)] = bytes[i];
        const uint32_t placed = uint32_t(target);
        if (result.bytesPlaced == 0 || placed < result.lowestAddress)
            result.lowestAddress = placed;
        if (result.bytesPlaced == 0 || placed > result.highestAddress)
            result.highestAddress = placed;
        ++result.bytesPlaced;
    }
    if (outside && result.firstOutsideLine == 0)
        result.firstOutsideLine = lineNumber;
    return true;
}

// Reads the next line; a line ends at LF, at CR LF or at a lone CR, whichever
// the file uses. False at the end of the input when no character is left.
bool ReadLine(std::istream& in, std::string& line)
{
    line.clear();
    std::streambuf* buf = in.rdbuf();
    using Traits = std::streambuf::traits_type;
    for (;;) {
        const Traits::int_type c = buf->sbumpc();
        if (Traits::eq_int_type(c, Traits::eof())) {
            in.setstate(std::ios::eofbit);
            return !line.empty();
        }
        if (c == '\n')
            return true;
        if (c == '\r') {
            if (buf->sgetc() == '\n')
                buf->sbumpc();
            return true;
        }
        line.push_back(Traits::to_char_type(c));
    }
}

} // namespace

SRecordLoad LoadSRecords(std::istream& in, FirmwareImage& image)
{
    SRecordLoad result;
    std::string line;
    size_t lineNumber = 0;
    while (ReadLine(in, line)) {
        ++lineNumber;

        const std::string_view text(line);
        const std::string_view type = text.substr(0, 2);
        if (type == "S7")
            continue;
        if (type != "S3") {
            result.outcome = SRecordLoad::Outcome::OtherRecord;
            result.line = lineNumber;
            return result;
        }
        if (!LoadDataRecord(text, lineNumber, image, result))
            return result;
    }
    return result;
}

} // namespace halvo
