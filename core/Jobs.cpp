#include "core/Jobs.h"

#include "core/NativePath.h"
#include "core/Output.h"
#include "core/ResultFiles.h"

#include <QFileInfo>

namespace halvo {

namespace {

// The serial-number service's end as a result code, for the history.
int32_t ServiceResult(ServiceEnd how)
{
    switch (how) {
    case ServiceEnd::Done:
        return ResultOk;
    case ServiceEnd::Aborted:
        return ResultAborted;
    case ServiceEnd::NoAnswer:
    case ServiceEnd::Removed:
        return ResultUsbError;
    }
    return ResultUsbError;
}

} // namespace

const char* JobStateName(JobState state)
{
    switch (state) {
    case JobState::Idle: return "idle";
    case JobState::Running: return "running";
    case JobState::Finishing: return "finishing";
    case JobState::AwaitingReturn: return "awaiting return";
    case JobState::AwaitingSecondPass: return "awaiting second pass";
    case JobState::Ended: return "ended";
    case JobState::Closed: return "closed";
    }
    return "?";
}

Jobs::JobScope::JobScope(Jobs& jobs, std::optional<JobState> after)
    : jobs_(jobs), before_(after.value_or(jobs.state_))
{
    if (!jobs_.Stopped())
        jobs_.Set(JobState::Running);
}

Jobs::JobScope::~JobScope()
{
    const JobState state = jobs_.state_;
    if (state != JobState::Running && state != JobState::Finishing && state != JobState::Idle)
        return;
    // No job begins in a batch run's AwaitingReturn: the gate holds every job then.
    const bool outerStands = before_ == JobState::Running || before_ == JobState::AwaitingSecondPass;
    jobs_.Set(outerStands ? before_ : JobState::Idle);
}

Jobs::Jobs(LinkContext& ctx, Dialogs& dialogs, VersionInfo& versions, SerialState& serial, BatchState& batch,
           Timer& tmrHid, Timer& tmrEndProg, JobWindow window, JobEvents& events)
    : ctx_(ctx),
      dialogs_(dialogs),
      versions_(versions),
      serial_(serial),
      batch_(batch),
      tmrEndProg_(tmrEndProg),
      window_(std::move(window)),
      events_(events),
      service_(ctx, tmrHid, serial),
      gate_([this](const std::string& s) { window_.log(QString::fromStdString(s)); },
            [this](std::function<void()> fn) { window_.later(std::move(fn)); }),
      image_(std::make_unique<FirmwareImage>())
{
    // A batch run that waits for its amplifier's return has its result: like
    // one that closes, it starts nothing more.
    gate_.jobsStopped = [this] { return Stopped() || state_ == JobState::AwaitingReturn; };
    gate_.loadClickDropped = [this] { window_.enableLoad(true); };
    // The service's exchange lasts from its start to whichever end it finds.
    service_.ended = [this](ServiceEnd how) {
        gate_.end();
        EndJob(ServiceResult(how));
    };
    service_.serialKnown = [this](const Guid& number) { events_.serial(number); };
}

void Jobs::Enter(JobState state)
{
    // Nothing leaves the closed state, and a batch run that ended only closes.
    if (state_ == JobState::Closed || (state_ == JobState::Ended && state != JobState::Closed))
        return;
    if (state == JobState::Closed)
        closedIn_ = state_;
    if (state == JobState::AwaitingReturn)
        returnTicksLeft_ = kReturnWaitTicks;
    if (state == JobState::AwaitingSecondPass)
        secondPassQueued_ = false;
    Set(state);
}

void Jobs::Set(JobState state)
{
    if (state == state_)
        return;
    state_ = state;
    if (stateChanged)
        stateChanged(state);
}

// --- What starts and steers jobs ---

void Jobs::LoadClick()
{
    if (!gate_.runOrHold(ExchangeGate::Kind::LoadClick, [this] { LoadClickNow(); }))
        window_.enableLoad(false);
}

void Jobs::StartMessage(intptr_t lParam)
{
    // Each job is held whole while an exchange runs: nothing of it runs nested
    // inside another exchange's wait.
    if (lParam == 0)
        gate_.runOrHold(ExchangeGate::Kind::LoadAndProgram, [this] { RunStartJob(); });
    else if (lParam == 1)
        gate_.runOrHold(ExchangeGate::Kind::SerialService, [this] { StartSerialService(); });
}

void Jobs::LoadClickNow()
{
    JobScope scope(*this);
    arrivalMark_ = ampArrivals_;
    LoadAndProgram();
    // After a boot-loader upgrade the operator's file goes on the amplifier
    // once it is back: an arrival after the finish message went out, however
    // soon it came, with its version query done. A first pass the operator
    // aborted has none.
    if (!loadHalted_ && !pendingFileName_.isEmpty() && !abortPressed_ && !Stopped()) {
        Enter(JobState::AwaitingSecondPass);
        // The amplifier may be back already: it restarts during the pause.
        MaybeStartSecondPass();
        return;
    }
    // After an Abort anywhere in the two passes the next click starts over.
    if (abortPressed_)
        pendingFileName_.clear();
    window_.enableLoad(true);
}

void Jobs::SecondPass()
{
    // The wait is over: from here on the second pass is a run like any other,
    // and what it leaves behind is Idle.
    JobScope scope(*this, JobState::Idle);
    LoadAndProgram();
    if (abortPressed_)
        pendingFileName_.clear();
    window_.enableLoad(true);
}

void Jobs::RunStartJob()
{
    QString error;
    {
        JobScope scope(*this);
        try {
            LoadAndProgram();
        } catch (const ERunCancelled&) {
            throw;
        } catch (const std::exception& e) {
            error = QString::fromLocal8Bit(e.what());
            if (!(batch_.BatchMode && headless_))
                throw;
            window_.log(error);
        }
    }
    // A run that reached its result either closes or waits for its
    // amplifier's return.
    const bool ended = state_ == JobState::Ended || state_ == JobState::AwaitingReturn;
    if (batch_.BatchMode && !ended && headless_ && state_ != JobState::Closed)
        window_.endWithoutResult(
            error.isEmpty() ? QStringLiteral("\"%1\" is neither a .s nor a .up firmware file: nothing was done")
                                  .arg(ReadablePath(batch_.CommandArg))
                            : error);
}

void Jobs::Abort()
{
    if (state_ == JobState::AwaitingReturn) {
        // The programming run is over and stands; only the wait for the
        // amplifier's return ends.
        StopAwaitingReturn("Aborted the wait for the amplifier's return");
        return;
    }
    if (state_ == JobState::Finishing) {
        // The amplifier holds the new image and is told to boot it: the run
        // stands, and the finish message must still go out whole.
        window_.log(QString::fromLatin1(kAcceptedAbortText));
        return;
    }
    abortPressed_ = true;
    service_.Abort();
    window_.progress(0);
    window_.counter(QString());
    window_.log(QStringLiteral("Aborting...."));
    ctx_.link.ResetQueue();
    ctx_.link.SerialSent = SerialSending::None;
    serial_.SerialStep = SerialStepKind::Evaluate;
    if (state_ == JobState::AwaitingSecondPass) {
        // The Load button's second pass does not come.
        Enter(JobState::Idle);
        pendingFileName_.clear();
        window_.enableLoad(true);
    }
    End(ResultAborted);
    // Whatever waits for its turn is not started any more.
    gate_.dropJobs();
}

void Jobs::Interrupt()
{
    if (state_ == JobState::Finishing) {
        // The run stands; what is left of it is only the pause for the restart.
        window_.log(QString::fromLatin1(kAcceptedInterruptText));
        cutPause_ = true;
        return;
    }
    if (state_ == JobState::AwaitingReturn) {
        StopAwaitingReturn("Interrupted the wait for the amplifier's return");
        return;
    }
    Abort();
}

void Jobs::ConnectionLost()
{
    // The service's connection is gone with it: it ends here, not at its time-out.
    service_.ConnectionLost();
}

void Jobs::CountdownTick()
{
    ctx_.waits.tmrEndProgTimer();
    service_.CountdownTick();
}

void Jobs::ServiceTick()
{
    service_.TmrHidTimer();
}

void Jobs::WindowClosing()
{
    Enter(JobState::Closed);
    gate_.dropJobs();
    gate_.forgetAll();
}

// --- The amplifier's return ---

void Jobs::MaybeStartSecondPass()
{
    if (state_ != JobState::AwaitingSecondPass || secondPassQueued_)
        return;
    if (!ctx_.conn.AmpFound || ampArrivals_ <= arrivalMark_ || gate_.busy() ||
        gate_.holds(ExchangeGate::Kind::VersionQuery))
        return;
    // Outside every handler running now, and in its turn at the gate.
    secondPassQueued_ = true;
    window_.later([this] {
        if (state_ == JobState::AwaitingSecondPass)
            gate_.runOrHold(ExchangeGate::Kind::LoadClick, [this] { SecondPass(); });
    });
}

void Jobs::ArrivalHandled(bool queried)
{
    // An amplifier whose version is asked is back once the query has run.
    if (!queried)
        ReturnSeen(false);
}

void Jobs::ReturnSeen(bool versionsRead)
{
    if (!ctx_.conn.AmpFound || ampArrivals_ <= arrivalMark_)
        return;
    // The programmed amplifier is back from its restart, with its new version.
    if (programmed_ && ProgrammedAmplifierIsBack()) {
        programmed_.reset();
        if (versionsRead)
            events_.versionAfter(versions_.MicroVersion);
        if (state_ == JobState::AwaitingReturn) {
            Enter(JobState::Ended);
            return;
        }
    }
    MaybeStartSecondPass();
}

void Jobs::StopAwaitingReturn(const char* logLine)
{
    programmed_.reset();
    window_.log(QString::fromLatin1(logLine));
    Enter(JobState::Ended);
}

void Jobs::BatchTick()
{
    if (state_ == JobState::AwaitingReturn && --returnTicksLeft_ == 0)
        StopAwaitingReturn(kNoReturnText);
}

bool Jobs::ProgrammedAmplifierIsBack() const
{
    if (!ctx_.conn.AmpDevice || !programmed_)
        return false;
    const DeviceStrings& now = ctx_.conn.AmpDevice->strings();
    if (!now.port.empty() && !programmed_->port.empty())
        return now.port == programmed_->port;
    if (!now.serialNumber.empty() && !programmed_->serialNumber.empty())
        return now.serialNumber == programmed_->serialNumber;
    return true;
}

// --- The end of a run ---

void Jobs::EndRunWith(int32_t resultCode, const char* logLine)
{
    window_.log(QString::fromLatin1(logLine));
    ctx_.mainPump.setEnabled(false);
    // An aborted upgrade pass has not replaced the boot loader: the operator's
    // file must not go onto the old one with the next click.
    if (resultCode == ResultAborted)
        pendingFileName_.clear();
    End(resultCode);
}

void Jobs::showFileAs(const QString& copy, const QString& shown)
{
    copyShown_ = ReadablePath(AbsolutePath(copy));
    shownFile_ = ReadablePath(AbsolutePath(shown));
}

void Jobs::BeginJob(JobKind kind, const QString& file)
{
    // A job still open when another begins was cut off by an error before it
    // had a result: its row stays unfinished rather than take another run's.
    open_.reset();
    programmed_.reset();
    JobFacts facts;
    facts.kind = kind;
    QString named = file.isEmpty() ? QString() : ReadablePath(AbsolutePath(file));
    if (!copyShown_.isEmpty() && named == copyShown_)
        named = shownFile_;
    facts.file = named.toStdString();
    if (ctx_.conn.AmpDevice)
        facts.amplifier = ctx_.conn.AmpDevice->strings();
    facts.versionBefore = versions_.MicroVersion;
    open_ = OpenJob{kind, facts.amplifier};
    events_.jobStarted(facts);
}

void Jobs::EndJob(int32_t resultCode)
{
    if (!open_)
        return;
    open_.reset();
    events_.jobEnded(resultCode);
}

void Jobs::End(std::optional<int32_t> resultCode)
{
    if (resultCode)
        batch_.ResultCode = *resultCode;
    events_.result(batch_.ResultCode);
    // An amplifier programmed restarts, and reports its new version on its return.
    if (open_ && batch_.ResultCode == ResultOk && (open_->kind == JobKind::Program || open_->kind == JobKind::Upgrade))
        programmed_ = open_->amplifier;
    else
        programmed_.reset();
    EndJob(batch_.ResultCode);
    if (!batch_.BatchMode)
        return;
    gate_.dropJobs();
    if (programmed_ && waitForReturn_) {
        Enter(JobState::AwaitingReturn);
        return;
    }
    Enter(JobState::Ended);
}

// --- Result files ---

bool Jobs::TryWriteResult(const char* fileName, const std::vector<std::string>& lines)
{
    try {
        WriteResultLines(fileName, lines);
        return true;
    } catch (const std::exception& e) {
        if (results_.reported.insert(fileName).second) {
            window_.log(QString::fromLocal8Bit(e.what()));
            Say(QString::fromLocal8Bit(e.what()));
        }
        results_.failed = true;
        return false;
    }
}

void Jobs::WriteErrorFile()
{
    results_.errorWritten = TryWriteResult(kErrorFileName, {std::to_string(batch_.ResultCode)});
}

void Jobs::WriteVersionFile(const std::string& text)
{
    if (batch_.VersionJob)
        TryWriteResult(kVersionFileName, {text});
}

bool Jobs::Succeeded() const
{
    if (!runOver() || batch_.ResultCode != ResultOk || !results_.errorWritten || results_.failed)
        return false;
    return !batch_.VersionJob || results_.versionsWritten;
}

} // namespace halvo
