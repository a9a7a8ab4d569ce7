#pragma once
// The firmware version query: one item when the amplifier arrives (logged, and
// the micro version decides the boot-loader upgrade), two items for "getversion".

#include "services/Exchange.h"

#include <string>
#include <vector>

namespace halvo {

struct VersionInfo {
    std::string MicroVersion;
    int32_t MicroVersionNumber = 0;  // MicroVersion without its dots, as a number
    std::string FlashVersion;
};

// What the arrival-time query read.
struct ShownVersions {
    bool read = false;             // a version reply came; `info` holds its versions
    bool flashAvailable = false;   // the reply carried a flash version
};

// Asks for the micro and flash versions, logs them and keeps them in `info`.
// A time-out raises EUsbError; a micro version that is no number raises
// EConvertError after MicroVersion is kept and the number set to 0.
ShownVersions ShowAmpVersion(LinkContext& ctx, VersionInfo& info);

struct BatchVersions {
    enum class Outcome { Read, Failed, NotAVersionReply };
    Outcome outcome = Outcome::Failed;
    std::vector<std::string> lines;  // the lines of "AmpVersion.txt" when Read
};

// The two-item query. The flash version line comes from the last arrival-time
// query, and only when that one had a micro version.
BatchVersions QueryVersions(LinkContext& ctx, const VersionInfo& info);

} // namespace halvo
