#pragma once
// What a job tells whoever follows it from outside the window: a calling
// program through a status descriptor, a person at a terminal, the history.

#include "history/HistoryRows.h"
#include "core/StatusLine.h"
#include "link/HidDevice.h"
#include "protocol/Message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace halvo {

// Which image a job programs, for the history: its SHA-256 and, when it is
// signed, the key that signed it and the version it brings.
struct ImageIdentity {
    std::string sha256;          // 64 lower-case hexadecimal digits
    std::string signingKey;      // the key id as minisign prints it; empty when unsigned
    std::string signedVersion;   // empty when unsigned
};

// What a job knows of itself when it begins.
struct JobFacts {
    JobKind kind = JobKind::Program;
    std::string file;            // the firmware or upgrade file; empty when the job has none
    DeviceStrings amplifier;     // the amplifier as it arrived; empty when none has
    std::string versionBefore;   // its micro version, as read on its arrival
};

class JobEvents {
public:
    virtual ~JobEvents() = default;
    // A job begins: a programming run, an upgrade pass, "getversion" or the
    // serial-number service. Each one that begins ends with jobEnded(),
    // unless an error cuts it off before it has a result (a file that cannot
    // be read in the window): the next jobStarted() then follows.
    virtual void jobStarted(const JobFacts& /*facts*/) {}
    // The image that goes to the amplifier: the file's size, the image's CRC
    // and which image it is.
    virtual void image(int64_t /*fileSize*/, uint16_t /*crc*/, const ImageIdentity& /*identity*/) {}
    // A stage of a job begins.
    virtual void phase(Phase /*phase*/) {}
    // A block went out: the progress bar's position (0 to 1000) and the blocks
    // sent so far in this run (of 1024).
    virtual void progress(int /*position*/, int /*blocks*/) {}
    // A version the amplifier reported.
    virtual void version(VersionKind /*kind*/, const std::string& /*text*/) {}
    // The amplifier's own serial number, as found or as assigned.
    virtual void serial(const Guid& /*number*/) {}
    // A load-and-program run (or "getversion") ended with this result code.
    virtual void result(int /*code*/) {}
    // The job that began last ended with this result code.
    virtual void jobEnded(int /*code*/) {}
    // The amplifier of the last programming run that succeeded came back from
    // its restart and reported this micro version.
    virtual void versionAfter(const std::string& /*micro*/) {}
    // An amplifier arrived that another program holds, process `pid` (0 when
    // it cannot be told): to this program it is absent.
    virtual void inUse(int /*pid*/) {}
};

// Several followers, each told every event in the order they were added.
class JobEventList : public JobEvents {
public:
    void add(JobEvents* events)
    {
        if (events)
            list_.push_back(events);
    }

    void jobStarted(const JobFacts& facts) override { each(&JobEvents::jobStarted, facts); }
    void image(int64_t fileSize, uint16_t crc, const ImageIdentity& identity) override
    {
        each(&JobEvents::image, fileSize, crc, identity);
    }
    void phase(Phase phase) override { each(&JobEvents::phase, phase); }
    void progress(int position, int blocks) override { each(&JobEvents::progress, position, blocks); }
    void version(VersionKind kind, const std::string& text) override { each(&JobEvents::version, kind, text); }
    void serial(const Guid& number) override { each(&JobEvents::serial, number); }
    void result(int code) override { each(&JobEvents::result, code); }
    void jobEnded(int code) override { each(&JobEvents::jobEnded, code); }
    void versionAfter(const std::string& micro) override { each(&JobEvents::versionAfter, micro); }
    void inUse(int pid) override { each(&JobEvents::inUse, pid); }

private:
    template <typename... P, typename... A> void each(void (JobEvents::*fn)(P...), A&&... args)
    {
        for (JobEvents* e : list_)
            (e->*fn)(args...);
    }
    std::vector<JobEvents*> list_;
};

} // namespace halvo
