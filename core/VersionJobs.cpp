// The jobs that ask the amplifier: the version query an arrival starts,
// "getversion" in batch mode, and the serial-number service.

#include "core/Jobs.h"

#include "core/ResultFiles.h"

namespace halvo {

void Jobs::QueryArrivedVersions()
{
    gate_.runOrHold(ExchangeGate::Kind::VersionQuery, [this] { QueryVersionsNow(); });
}

void Jobs::QueryVersionsNow()
{
    ShownVersions shown;
    {
        ExchangeGate::Scope scope(gate_);
        events_.phase(Phase::Versions);
        shown = ShowAmpVersion(ctx_, versions_);
        if (shown.read) {
            events_.version(VersionKind::Micro, versions_.MicroVersion);
            if (shown.flashAvailable)
                events_.version(VersionKind::Flash, versions_.FlashVersion);
        }
    }
    ReturnSeen(shown.read);
}

// --- "getversion" ---

void Jobs::GetVersion()
{
    if (ctx_.conn.UsbVersion < 1.0f) {
        WriteVersionFile(std::to_string(ResultUsbTooOld));
        End(std::nullopt);
        return;
    }
    if (QueryVersionToFile()) {
        End(std::nullopt);
        return;
    }
    End(ResultVersionQueryFailed);
    WriteErrorFile();
}

bool Jobs::QueryVersionToFile()
{
    if (!batch_.VersionJob)
        return true;
    BatchVersions result;
    {
        ExchangeGate::Scope scope(gate_);
        events_.phase(Phase::Versions);
        result = QueryVersions(ctx_, versions_);
    }
    switch (result.outcome) {
    case BatchVersions::Outcome::Failed:
        TryWriteResult(kVersionFileName, {std::to_string(ResultUsbError)});
        return false;
    case BatchVersions::Outcome::NotAVersionReply:
        TryWriteResult(kVersionFileName, {std::to_string(ResultVersionQueryFailed)});
        return false;
    case BatchVersions::Outcome::Read: {
        // The lines of AmpVersion.txt: the micro version, the second text, the flash.
        static constexpr VersionKind kLines[] = {VersionKind::Micro, VersionKind::Boot, VersionKind::Flash};
        for (size_t i = 0; i < result.lines.size() && i < std::size(kLines); ++i)
            events_.version(kLines[i], result.lines[i]);
        results_.versionsWritten = TryWriteResult(kVersionFileName, result.lines);
        return true;
    }
    }
    return false;
}

// --- The serial-number service ---

void Jobs::StartSerialService()
{
    JobScope scope(*this);
    abortPressed_ = false;
    // Waiting for the amplifier is no exchange: others may run meanwhile. Abort
    // ends the wait, as it ends the service.
    ctx_.waits.SpinUntil([this] { return ctx_.conn.AmpFound || abortPressed_; });
    if (abortPressed_) {
        window_.log(QString::fromLatin1(kSerialAbortedText));
        return;
    }
    // The exchange lasts until the service ends; a start that fails or finds the
    // USB interface too old ends it at once.
    BeginJob(JobKind::Serial, QString());
    events_.phase(Phase::Serial);
    gate_.begin();
    bool started = false;
    struct EndUnlessStarted {
        Jobs& jobs;
        const bool& started;
        ~EndUnlessStarted()
        {
            if (started)
                return;
            jobs.gate_.end();
            jobs.EndJob(ResultUsbTooOld);
        }
    } ending{*this, started};
    started = service_.Start();
}

} // namespace halvo
