#pragma once
// The job's events as another program reads them: one text line per event on a
// status descriptor. This is the one declaration of the phases, the versions
// and the kinds of line; StatusReport writes them (FormatStatusLine) and a gang
// or station supervisor reads its workers' (ParseStatusLine). The lines are a
// stable interface:
//
//   phase NAME           start, versions, upgrade, loading, programming,
//                        verifying, finishing, serial
//   progress N/1000      after every block, the progress bar's position
//   version NAME TEXT    micro, flash or boot, as the amplifier reported it
//   serial HEX           the amplifier's serial number, 32 hexadecimal digits
//   result CODE          a job ended with this result code
//   in-use PID           the amplifier is held by process PID (0: by one that
//                        cannot be told), and is absent to this program
//
// A station's status descriptor carries the lines of all its workers, each
// after the USB port it came from and one blank ("sim-2 progress 370/1000");
// a port holds no blank.

#include "protocol/Message.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// The stages of a job, in the order a programming run passes them.
enum class Phase { Start, Versions, Upgrade, Loading, Programming, Verifying, Finishing, Serial };

// The versions an amplifier reports.
enum class VersionKind { Micro, Flash, Boot };

const char* PhaseName(Phase phase);
std::optional<Phase> PhaseNamed(std::string_view name);
const char* VersionName(VersionKind kind);
std::optional<VersionKind> VersionNamed(std::string_view name);

// One status line, read or to be written.
struct StatusLine {
    enum class Kind { Phase, Progress, Version, Serial, Result, InUse };
    Kind kind = Kind::Phase;
    Phase phase = Phase::Start;          // Phase
    int progress = 0;                    // Progress: 0 to 1000
    VersionKind version = VersionKind::Micro;   // Version
    std::string text;                    // Version: the text; Serial: 32 hexadecimal digits
    int code = 0;                        // Result: the code; InUse: the holder's pid

    static StatusLine OfPhase(Phase p);
    static StatusLine OfProgress(int position);
    static StatusLine OfVersion(VersionKind v, std::string text);
    static StatusLine OfSerial(const Guid& number);
    static StatusLine OfResult(int code);
    static StatusLine OfInUse(int pid);
    bool operator==(const StatusLine&) const = default;
};

// The line without its line end.
std::string FormatStatusLine(const StatusLine& line);
// A line as a worker wrote it (line end and blanks around it allowed); nullopt
// for anything else, which a reader passes over.
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// A worker's line as a station passes it on, after its port.
struct PortStatusLine {
    std::string port;
    StatusLine line;
};
std::string FormatPortStatusLine(std::string_view port, const StatusLine& line);
std::optional<PortStatusLine> ParsePortStatusLine(std::string_view line);

} // namespace halvo
