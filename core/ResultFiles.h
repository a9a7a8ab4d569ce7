#pragma once
// Batch mode's outcome for a calling program: "LdrError.txt" with a result code
// and, for "getversion", "AmpVersion.txt" with the versions or a code. Both lie
// in the current working directory, end every line with CR LF and are replaced
// whole and atomically (SafeFiles.h), so a caller never reads half a file and a
// link at either name is replaced, never written through.

#include "text/ResultCodes.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvo {

inline constexpr const char* kErrorFileName = "LdrError.txt";
inline constexpr const char* kVersionFileName = "AmpVersion.txt";

// Exit statuses of the process.
enum ExitCode : int {
    ExitOk = 0,          // the job did what was asked; the window closed; help, version
    ExitFailed = 1,      // the job ended with a result code other than success; a file --check refuses
    ExitUsage = 2,       // a usage error, or a run that ended without any result
};

// "getversion" in any ASCII letter case, and nothing else.
bool IsGetVersionKeyword(const QString& arg);

// Replace the file with these lines. Throws std::runtime_error naming the file
// by its absolute path, and the reason, when it cannot be written; the name is
// then gone, so no older result stands in for this one.
void WriteResultLines(const char* fileName, const std::vector<std::string>& lines);

// Deletes stale result files; a file that will not go is left alone.
void DeleteResultFiles();

// What a batch run does before anything else: deletes the stale result files
// and proves that new ones can be written. Nullopt when it can report; else
// why not (absolute path and the system's reason), and the run must not start.
std::optional<QString> PrepareResultFolder();

} // namespace halvo
