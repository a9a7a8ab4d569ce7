#pragma once
// The guard against the wrong image: --expect-crc XXXX (the image CRC-16 that
// --check prints) makes a single batch run, --all and --station refuse a file
// whose image is another, before any amplifier is touched.

#include "core/FileCheck.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace halvo {

// --expect-crc's value: one to four hexadecimal digits, in either case, with
// or without "0x"; nullopt for anything else.
std::optional<uint16_t> ParseImageCrc(const QString& text);

// Nullopt when the file `path`, as `check` found it, holds the image
// `expected`; else why not, naming both values, for standard error.
std::optional<QString> RefuseUnexpectedImage(const QString& path, const FileCheck& check, uint16_t expected);

} // namespace halvo
