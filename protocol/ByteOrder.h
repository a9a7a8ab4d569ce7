#pragma once
// Message fields travel big-endian, HID report fields little-endian. These helpers
// read and write both forms independently of the host's own byte order.

#include <cstddef>
#include <cstdint>

namespace halvo {

// A field of a message or report: where it starts and how many bytes it has.
// It stands for its offset where an offset is wanted, so a field indexes a
// buffer as a plain offset does.
struct Field {
    size_t offset;
    size_t width;
    constexpr operator size_t() const { return offset; }
    constexpr size_t end() const { return offset + width; }
};

constexpr uint16_t SwapBytes16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

constexpr uint32_t SwapBytes32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

inline void PutBe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint16_t GetBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

inline uint32_t GetBe32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint16_t GetLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

inline uint32_t GetLe32(const uint8_t* p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A whole field of up to four bytes, in message (big-endian) or report
// (little-endian) byte order: as many bytes as the field has, no more.
inline void PutBe(uint8_t* buffer, Field f, uint32_t v)
{
    for (size_t i = 0; i < f.width; ++i)
        buffer[f.offset + i] = uint8_t(v >> (8 * (f.width - 1 - i)));
}

inline uint32_t GetBe(const uint8_t* buffer, Field f)
{
    uint32_t v = 0;
    for (size_t i = 0; i < f.width; ++i)
        v = (v << 8) | buffer[f.offset + i];
    return v;
}

inline void PutLe(uint8_t* buffer, Field f, uint32_t v)
{
    for (size_t i = 0; i < f.width; ++i)
        buffer[f.offset + i] = uint8_t(v >> (8 * i));
}

inline uint32_t GetLe(const uint8_t* buffer, Field f)
{
    uint32_t v = 0;
    for (size_t i = f.width; i-- > 0;)
        v = (v << 8) | buffer[f.offset + i];
    return v;
}

} // namespace halvo
