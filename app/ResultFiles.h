#pragma once
// Batch mode's outcome for a calling program: "LdrError.txt" with a result code
// and, for "getversion", "AmpVersion.txt" with the versions or a code. Both lie
// in the current working directory, end every line with CR LF and are replaced
// whole and atomically, so a caller never reads half a file.

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace halvo {

inline constexpr const char* kErrorFileName = "LdrError.txt";
inline constexpr const char* kVersionFileName = "AmpVersion.txt";

// Result codes. One place maps every outcome to its number.
enum ResultCode : int32_t {
    ResultOk = 0,
    ResultNoAmplifier = -1,
    ResultBadFile = -2,
    ResultUsbError = -3,
    ResultAborted = -4,
    ResultVersionQueryFailed = -5,
    ResultUsbTooOld = -6,
    ResultImageRejected = -7,
};

// What a result code means, in a few words ("done", "image rejected").
const char* ResultMeaning(int32_t code);

// "getversion" in any ASCII letter case, and nothing else.
bool IsGetVersionKeyword(const QString& arg);

// Replace the file with these lines. Throws std::runtime_error naming the file
// when it cannot be written.
void WriteResultLines(const char* fileName, const std::vector<std::string>& lines);

// Deletes stale result files; a file that will not go is left alone.
void DeleteResultFiles();

} // namespace halvo
