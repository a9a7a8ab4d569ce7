#pragma once
// The user's private runtime folder: where the start-message socket listens and
// where the amplifiers' port locks (AmpLock.h) lie. Both trust what they find
// there, so the folder must be the user's alone: a real folder, not a link,
// owned by the user the program runs as, with no access at all for group or
// others. XDG_RUNTIME_DIR is checked the same way as the fallback is, since a
// session may point it at a shared folder. A folder that fails the check is not
// used, and there is no other fallback: a program then neither listens for nor
// sends start messages, and its amplifiers have only their node locks.

#include <string>

namespace halvo {

struct RuntimeFolder {
    std::string path;   // empty when there is no private folder
    std::string why;    // then: why not, naming the folder
    bool ok() const { return !path.empty(); }
};

// XDG_RUNTIME_DIR when it is set, else the fallback; checked at each call, made
// by nothing.
RuntimeFolder PrivateRuntimeFolder();

// The fallback when the session has no runtime folder (under cron or a
// service): "halvo-loader-UID" in the temporary folder (TMPDIR, else /tmp).
std::string FallbackRuntimeFolder();

// Without XDG_RUNTIME_DIR: makes the fallback (mode 0700), or takes one this
// user made before, and points XDG_RUNTIME_DIR at it when it passes the check,
// so that the program's children find the same folder. A fallback someone else
// made is left alone, and XDG_RUNTIME_DIR stays unset. Call before Qt starts.
void EnsureRuntimeFolder();

} // namespace halvo
