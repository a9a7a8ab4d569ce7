#pragma once
// Files the program brings along.

#include <QString>

#include <cstdint>

namespace halvo {

// What a run asks of a firmware file before it reads a record of it.
constexpr int32_t kMinFirmwareFileSize = 655000;
constexpr int32_t kMaxFirmwareFileSize = 660000;
// Larger files are no firmware files: they are never read whole.
constexpr int64_t kLargestFirmwareRead = 16 << 20;

// The part of the file name from its last "." on, ASCII letters in lower case.
QString FirmwareExtension(const QString& path);
// ".s", or ".up" for the boot-loader upgrade.
bool ProgrammableExtension(const QString& extension);
// The file's size as a signed 32-bit number (the low 32 bits of it); a name that
// matches nothing is 0. Folders match as files do.
int32_t FirmwareFileSize(const QString& path);
bool SizeInWindow(int32_t size);

// The boot-loader upgrade "KOVUpgrade.up": beside the executable (a build
// folder, or a copied program), else in the data folder of an install
// ("share/halvo-loader" beside the executable's "bin", or the folder the build
// was configured to install into). When it is nowhere, the path beside the
// executable, which the size check then reports as missing.
QString UpgradeFilePath();
// Whether `path` is the upgrade file of the program's installation (its data
// folder), which is trusted as part of it; one beside the executable (a build
// folder, a copied program) is not.
bool IsInstalledUpgradeFile(const QString& path);

} // namespace halvo
