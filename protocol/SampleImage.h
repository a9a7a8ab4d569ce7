#pragma once
// Sample firmware images made by tools/halvo-make-srec name themselves in their
// first bytes, so that the simulated amplifier can act on what it was given (a
// boot-loader upgrade raises its micro version to 1.004, a firmware image brings
// the micro version text it carries) and the program can say what an image is.
// Images without the tag name nothing and change nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvo {

constexpr std::array<uint8_t, 8> kSampleMagic{'H', 'A', 'L', 'V', 'O', 'I', 'M', 'G'};
constexpr size_t kSampleKindOffset = 8;      // one byte, SampleKind
constexpr size_t kSampleVersionOffset = 9;   // micro version text, NUL-padded
constexpr size_t kSampleVersionSize = 16;

enum class SampleKind : uint8_t {
    Firmware = 1,
    BootUpgrade = 2,
};

struct SampleName {
    SampleKind kind;
    std::string version;   // the micro version text it carries; may be empty
};

// What a tagged image says it is; nullopt for an image that names nothing.
inline std::optional<SampleName> ReadSampleName(std::span<const uint8_t> image)
{
    if (image.size() < kSampleVersionOffset + kSampleVersionSize ||
        !std::equal(kSampleMagic.begin(), kSampleMagic.end(), image.begin()))
        return std::nullopt;
    const uint8_t kind = image[kSampleKindOffset];
    if (kind != uint8_t(SampleKind::Firmware) && kind != uint8_t(SampleKind::BootUpgrade))
        return std::nullopt;
    const auto first = image.begin() + kSampleVersionOffset;
    const auto last = std::find(first, first + kSampleVersionSize, uint8_t(0));
    return SampleName{SampleKind(kind), std::string(first, last)};
}

} // namespace halvo
