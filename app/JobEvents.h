#pragma once
// What a job tells whoever follows it from outside the window: a calling
// program through a status descriptor, a person at a terminal, the history.

#include "protocol/Message.h"

#include <string>

namespace halvo {

class JobEvents {
public:
    virtual ~JobEvents() = default;
    // A stage of a job begins: "start", "versions", "upgrade", "loading",
    // "programming", "verifying", "finishing", "serial".
    virtual void phase(const char* /*name*/) {}
    // A block went out: the progress bar's position (0 to 1000) and the blocks
    // sent so far in this run (of 1024).
    virtual void progress(int /*position*/, int /*blocks*/) {}
    // A version the amplifier reported: "micro", "flash" or "boot".
    virtual void version(const char* /*name*/, const std::string& /*text*/) {}
    // The amplifier's own serial number, as found or as assigned.
    virtual void serial(const Guid& /*number*/) {}
    // A job ended with this result code.
    virtual void result(int /*code*/) {}
};

} // namespace halvo
