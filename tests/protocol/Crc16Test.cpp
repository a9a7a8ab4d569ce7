/*
 * Checks the table-driven CRC-16 against known values and against a slow bit-by-bit form defined
 * here. The reference shifts right with the polynomial 0xA001, and the register starts at 0xFFFF.
 * Single table entries are compared first, then the step for one byte, then whole spans.
 */
#include "protocol/Crc16.h"

#include "protocol/SRecord.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string_view>
#include <vector>

namespace halvo {
namespace {

// The eight-step form the nibble table was derived from, kept here as the
// independent reference.
uint16_t BitwiseStep(uint16_t crc)
{
    return (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
}

uint16_t BitwiseUpdate(uint16_t crc, uint8_t b)
{
    crc ^= b;
    for (int i = 0; i < 8; ++i)
        crc = BitwiseStep(crc);
    return crc;
}

TEST(Crc16, CatalogueCheckValue)
{
    constexpr std::string_view kCheck = "123456789";
    uint16_t crc = 0xFFFF;
    for (char c : kCheck)
        crc = Crc16Update(crc, uint8_t(c));
    // The manual loop and Crc16 agree, so Crc16 starts at 0xFFFF and changes nothing at the end.
    EXPECT_EQ(crc, 0x4B37);

    const std::vector<uint8_t> bytes(kCheck.begin(), kCheck.end());
    EXPECT_EQ(Crc16(bytes), 0x4B37);
}

TEST(Crc16, BlankImage)
{
    const auto image = std::make_unique<FirmwareImage>();
    image->fill(0);
    EXPECT_EQ(Crc16(*image), 0x0B40);
}

TEST(Crc16, TableEntryIsFourBitwiseStepsOfItsIndex)
{
    // Entry 1, for example, goes 0x0001, 0xA001, 0xF001, 0xD801, 0xCC01.
    for (uint16_t i = 0; i < 16; ++i) {
        uint16_t crc = i;
        for (int step = 0; step < 4; ++step)
            crc = BitwiseStep(crc);
        EXPECT_EQ(CrcNibbleTable[i], crc) << "entry " << i;
    }
}

TEST(Crc16, NibbleFormEqualsBitwiseFormForEveryRegisterAndByte)
{
    // The counter is wider than the register: a uint16_t would wrap to 0 and the loop would not
    // end.
    for (uint32_t crc = 0; crc <= 0xFFFF; ++crc) {
        for (uint32_t b = 0; b <= 0xFF; ++b) {
            const uint16_t nibble = Crc16Update(uint16_t(crc), uint8_t(b));
            const uint16_t bitwise = BitwiseUpdate(uint16_t(crc), uint8_t(b));
            if (nibble != bitwise)
                FAIL() << "register " << crc << " byte " << b << ": " << nibble << " vs " << bitwise;
        }
    }
}

TEST(Crc16, SpanFormEqualsBitwiseFoldOverRandomData)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(20240611);
    std::vector<uint8_t> data(4096);
    for (uint8_t& b : data)
        b = uint8_t(rng());
    uint16_t expected = 0xFFFF;
    for (uint8_t b : data)
        expected = BitwiseUpdate(expected, b);
    EXPECT_EQ(Crc16(data), expected);
    EXPECT_EQ(Crc16({}), 0xFFFF);
}

} // namespace
} // namespace halvo
