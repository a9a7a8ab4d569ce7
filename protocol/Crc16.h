#pragma once
// CRC-16/MODBUS (reflected polynomial 0xA001, register starts at 0xFFFF, no final
// XOR), computed a nibble at a time through a 16-entry table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvo {

extern const std::array<uint16_t, 16> CrcNibbleTable;

uint16_t Crc16Update(uint16_t crc, uint8_t b);

// Folds every byte of `data` into a register started at 0xFFFF.
uint16_t Crc16(std::span<const uint8_t> data);

} // namespace halvo
