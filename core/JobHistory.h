#pragma once
// Every job into the history: a row when it begins, completed when it ends, and
// for a programming run the version its amplifier reports on its return.

#include "core/JobEvents.h"
#include "history/Recorder.h"

#include <optional>

namespace halvo {

class JobHistory : public JobEvents {
public:
    JobHistory(JobMode mode, JobRecorder& recorder) : mode_(mode), recorder_(recorder) {}

    void jobStarted(const JobFacts& facts) override;
    void image(int64_t fileSize, uint16_t crc, const ImageIdentity& identity) override;
    void version(VersionKind kind, const std::string& text) override;
    void serial(const Guid& number) override;
    void jobEnded(int code) override;
    void versionAfter(const std::string& micro) override;

private:
    JobMode mode_;
    JobRecorder& recorder_;
    bool open_ = false;
    JobKind kind_ = JobKind::Program;
    JobEnd end_;
};

} // namespace halvo
