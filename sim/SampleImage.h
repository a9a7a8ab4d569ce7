#pragma once
// Sample firmware images made by tools/halvo-make-srec name themselves in their
// first bytes, so that the simulated amplifier can act on what it was given: a
// boot-loader upgrade raises its micro version to 1.004, a firmware image brings
// the micro version text it carries. Images without the tag change nothing.

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvo::sim {

constexpr std::array<uint8_t, 8> kSampleMagic{'H', 'A', 'L', 'V', 'O', 'I', 'M', 'G'};
constexpr size_t kSampleKindOffset = 8;      // one byte, SampleKind
constexpr size_t kSampleVersionOffset = 9;   // micro version text, NUL-padded
constexpr size_t kSampleVersionSize = 16;

enum class SampleKind : uint8_t {
    Firmware = 1,
    BootUpgrade = 2,
};

} // namespace halvo::sim
