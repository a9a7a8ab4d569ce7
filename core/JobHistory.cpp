#include "core/JobHistory.h"

namespace halvo {

namespace {
QString Text(const std::string& s)
{
    return QString::fromStdString(s);
}
} // namespace

void JobHistory::jobStarted(const JobFacts& facts)
{
    JobStart start;
    start.mode = mode_;
    start.job = facts.kind;
    start.port = Text(facts.amplifier.port);
    start.usbSerial = Text(facts.amplifier.serialNumber);
    start.versionBefore = Text(facts.versionBefore);
    start.filePath = Text(facts.file);
    recorder_.Start(start);
    open_ = true;
    kind_ = facts.kind;
    // Starts empty, so nothing gathered for an earlier job, even one cut off before its end, gets
    // into this row.
    end_ = JobEnd{};
}

void JobHistory::image(int64_t fileSize, uint16_t crc, const ImageIdentity& identity)
{
    end_.fileSize = fileSize;
    end_.fileCrc = crc;
    end_.imageSha256 = Text(identity.sha256);
    end_.signingKey = Text(identity.signingKey);
    end_.signedVersion = Text(identity.signedVersion);
}

void JobHistory::version(VersionKind kind, const std::string& text)
{
    // What "getversion" reads is the version the amplifier runs at its end.
    if (open_ && kind_ == JobKind::GetVersion && kind == VersionKind::Micro)
        end_.versionAfter = Text(text);
}

void JobHistory::serial(const Guid& number)
{
    if (open_)
        end_.ampSerial = QByteArray(reinterpret_cast<const char*>(number.data()), qsizetype(number.size()));
}

void JobHistory::jobEnded(int code)
{
    // An end without an open job is dropped, so each start is finished at most once.
    if (!open_)
        return;
    open_ = false;
    end_.result = code;
    recorder_.Finish(end_);
}

void JobHistory::versionAfter(const std::string& micro)
{
    recorder_.AmendVersionAfter(Text(micro));
}

} // namespace halvo
