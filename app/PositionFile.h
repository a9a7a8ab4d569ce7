#pragma once
// The window position file: an INI file with section "Position", keys "Left"
// and "Top". Writing touches only those two keys and keeps everything else in
// the file as it was, comments and other sections included.

#include <QString>

#include <cstdint>

namespace halvo {

// The executable's path with its extension replaced by ".ini"; when the
// executable's folder cannot be written (an installed program), a file of the
// same name in the user's configuration folder.
QString PositionFilePath();

// The integer under `key` in section "Position": decimal, or hexadecimal after
// "0x". -1 when the file, section or key is missing or the value is no integer.
int32_t ReadPositionValue(const QString& path, const QString& key);

// Writes both keys, creating the file and section when needed. False when the
// file cannot be written.
bool WritePosition(const QString& path, int32_t left, int32_t top);

} // namespace halvo
