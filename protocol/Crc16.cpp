#include "protocol/Crc16.h"

namespace halvo {

// Entry i is the register value i after four bitwise steps; two lookups per byte
// keep the table at 32 bytes, small enough for the amplifier's side to match.
const std::array<uint16_t, 16> CrcNibbleTable{
    0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
    0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4400,
};

uint16_t Crc16Update(uint16_t crc, uint8_t b)
{
    const auto& t = CrcNibbleTable;
    crc = uint16_t(t[crc & 0xF] ^ (crc >> 4) ^ t[b & 0xF]);
    crc = uint16_t(t[crc & 0xF] ^ (crc >> 4) ^ t[b >> 4]);
    return crc;
}

uint16_t Crc16(std::span<const uint8_t> data)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : data)
        crc = Crc16Update(crc, b);
    return crc;
}

} // namespace halvo
