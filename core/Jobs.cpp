#include "core/Jobs.h"

#include "core/NativePath.h"
#include "core/Output.h"
#include "core/ProgramFiles.h"
#include "core/ResultFiles.h"
#include "protocol/Crc16.h"
#include "protocol/Errors.h"
#include "services/FlashProgramming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fstream>

namespace halvo {

namespace {
constexpr int32_t kUpgradeThreshold = 1004;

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
      service_(ctx, tmrHid, serial, abortPressed_),
      gate_([this](const std::string& s) { window_.log(QString::fromStdString(s)); },
            [this](std::function<void()> fn) { window_.later(std::move(fn)); }),
      image_(std::make_unique<FirmwareImage>())
{
    gate_.jobsStopped = [this] { return closing_ || batch_.CloseRequested || returnWaitTicks_ > 0; };
    gate_.loadClickDropped = [this] { window_.enableLoad(true); };
    // The service's exchange lasts from its start to whichever end it finds.
    service_.ended = [this](ServiceEnd how) {
        gate_.end();
        EndJob(ServiceResult(how));
    };
    service_.serialKnown = [this](const Guid& number) { events_.serial(number); };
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
    // The programmed amplifier is back from its restart.
    if (returnPending_ && ampArrivals_ > arrivalMark_ && ProgrammedAmplifierIsBack()) {
        returnPending_ = false;
        if (shown.read)
            events_.versionAfter(versions_.MicroVersion);
        if (returnWaitTicks_ > 0)
            EndReturnWait(nullptr);
    }
}

bool Jobs::ProgrammedAmplifierIsBack() const
{
    if (!ctx_.conn.AmpDevice)
        return false;
    const DeviceStrings& now = ctx_.conn.AmpDevice->strings();
    if (!now.port.empty() && !programmed_.port.empty())
        return now.port == programmed_.port;
    if (!now.serialNumber.empty() && !programmed_.serialNumber.empty())
        return now.serialNumber == programmed_.serialNumber;
    return true;
}

void Jobs::BatchTick()
{
    if (returnWaitTicks_ > 0 && --returnWaitTicks_ == 0)
        EndReturnWait("The amplifier did not come back after its restart: its new versions are not known");
}

void Jobs::EndReturnWait(const char* logLine)
{
    returnWaitTicks_ = 0;
    returnPending_ = false;
    if (logLine != nullptr)
        window_.log(QString::fromLatin1(logLine));
    batch_.CloseRequested = true;
}

void Jobs::Interrupt()
{
    if (imageAccepted_) {
        // The run stands; what is left of it is only the pause for the restart.
        window_.log(QString::fromLatin1(kAcceptedInterruptText));
        endPauseNow_ = true;
        return;
    }
    if (returnWaitTicks_ > 0) {
        EndReturnWait("Interrupted the wait for the amplifier's return");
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
    closing_ = true;
    gate_.dropJobs();
    gate_.forgetAll();
}

void Jobs::Abort()
{
    if (returnWaitTicks_ > 0) {
        // The programming run is over and stands; only the wait for the
        // amplifier's return ends.
        EndReturnWait("Aborted the wait for the amplifier's return");
        return;
    }
    if (imageAccepted_) {
        // The amplifier holds the new image and is told to boot it: the run
        // stands, and the finish message must still go out whole.
        window_.log(QString::fromLatin1(kAcceptedAbortText));
        return;
    }
    abortPressed_ = true;
    window_.progress(0);
    window_.counter(QString());
    window_.log(QStringLiteral("Aborting...."));
    ctx_.link.ResetQueue();
    ctx_.link.SerialSent = SerialSending::None;
    serial_.SerialStep = SerialStepKind::Evaluate;
    End(ResultAborted);
    // Whatever waits for its turn is not started any more.
    gate_.dropJobs();
}

// --- The load-and-program job ---

void Jobs::LoadClickNow()
{
    Running running(*this);
    arrivalMark_ = ampArrivals_;
    LoadAndProgram();
    // A first pass that the operator aborted has no second pass.
    if (!loadHalted_ && !pendingFileName_.isEmpty() && !abortPressed_) {
        // Wait for the amplifier's return after its upgrade: an arrival after the
        // finish message went out, however soon it came, with its version query
        // done. Abort, or closing the window, ends the wait instead.
        waitingForReturn_ = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{waitingForReturn_};
        ctx_.waits.SpinUntil([this] {
            return abortPressed_ || (ampArrivals_ > arrivalMark_ && ctx_.conn.AmpFound && !gate_.busy() &&
                                     !gate_.holds(ExchangeGate::Kind::VersionQuery));
        });
        if (!abortPressed_)
            LoadAndProgram();
    }
    // After an Abort anywhere in the two passes the next click starts over.
    if (abortPressed_)
        pendingFileName_.clear();
    window_.enableLoad(true);
}

void Jobs::RunStartJob()
{
    Running running(*this);
    QString error;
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
    // A run that reached its result either asked for the close or waits for its
    // amplifier's return.
    const bool ended = batch_.CloseRequested || returnWaitTicks_ > 0;
    if (batch_.BatchMode && !ended && headless_ && !closing_)
        window_.endWithoutResult(
            error.isEmpty()
                ? QStringLiteral("\"%1\" is neither a .s nor a .up firmware file: nothing was done").arg(ReadablePath(batch_.CommandArg))
                : error);
}

void Jobs::LoadAndProgram()
{
    window_.enableLoad(false);
    window_.toFront();
    events_.phase(Phase::Start);
    loadHalted_ = false;
    // Abort means "pressed during this run": an earlier press must not stop it.
    abortPressed_ = false;
    tmrEndProg_.setEnabled(true);

    const bool getVersion = batch_.BatchMode && IsGetVersionKeyword(batch_.CommandArg);
    if (!ctx_.conn.AmpFound) {
        BeginJob(getVersion ? JobKind::GetVersion : JobKind::Program,
                 batch_.BatchMode && !getVersion ? batch_.CommandArg : QString());
        End(ResultNoAmplifier);
        if (batch_.BatchMode)
            WriteVersionFile(std::to_string(ResultNoAmplifier));
        else
            dialogs_.message(QStringLiteral("Amplifier was not found, could not program"));
        return;
    }

    if (getVersion) {
        BeginJob(JobKind::GetVersion, QString());
        GetVersion();
        return;
    }

    const std::optional<QString> chosen = ChooseFile();
    if (!chosen)
        return;
    firmwareFileName_ = *chosen;
    DecideUpgrade();

    const int32_t size = FirmwareFileSize(firmwareFileName_);
    const QString extension = FirmwareExtension(firmwareFileName_);
    if (!ProgrammableExtension(extension))
        return;
    BeginJob(pendingFileName_.isEmpty() ? JobKind::Program : JobKind::Upgrade, firmwareFileName_);

    try {
        if (!SizeAccepted(size, extension))
            return;
        const bool loaded = LoadSRecordFile();
        if (loaded)
            events_.image(size, imageCrc_);
        if (!loaded) {
            // A partial image is never programmed. The run stops here as at the
            // size check: an amplifier given nothing does not restart.
            window_.log(QString::fromLatin1(kIncompleteFileText));
            End(ResultBadFile);
            if (!batch_.BatchMode) {
                loadHalted_ = true;
                dialogs_.message(QString::fromLatin1(kIncompleteFileText));
            }
            return;
        }
        ProgramLoadedImage();
    } catch (const EUsbError&) {
        EndRunWith(ResultUsbError, "USB Error, Programming terminated");
    } catch (const EChecksumError&) {
        EndRunWith(ResultBadFile, "Checksum error, try again");
    } catch (const EAbortError&) {
        EndRunWith(ResultAborted, "\"Abort\", pressed, terminated");
    }
}

// The pending file of an upgrade's second pass, the batch argument, or the
// operator's choice. The file dialog is no exchange: an amplifier that arrives
// while it is open has its version asked at once, and the upgrade decision
// sees that version. Nullopt when the operator cancels.
std::optional<QString> Jobs::ChooseFile()
{
    if (!pendingFileName_.isEmpty())
        return pendingFileName_;
    if (batch_.BatchMode)
        return batch_.CommandArg;
    return dialogs_.openFile(QStringLiteral("HEX file"),
                             QStringLiteral("Hex files (*.hex,*.s) (*.HEX *.S *.hex *.s)"), firmwareFileName_);
}

// An amplifier whose boot loader is too old for the firmware gets the upgrade
// first; the chosen file waits for the second pass. The second pass itself
// never upgrades again.
void Jobs::DecideUpgrade()
{
    if (versions_.MicroVersionNumber >= kUpgradeThreshold || !pendingFileName_.isEmpty()) {
        pendingFileName_.clear();
        return;
    }
    window_.log(QString());
    window_.log(QStringLiteral("New Boot Loader needed"));
    window_.log(QStringLiteral("Uploading new boot loader"));
    events_.phase(Phase::Upgrade);
    pendingFileName_ = firmwareFileName_;
    firmwareFileName_ = UpgradeFilePath();
}

bool Jobs::SizeAccepted(int32_t size, const QString& extension)
{
    if (SizeInWindow(size))
        return true;
    End(ResultBadFile);
    if (batch_.BatchMode)
        return false;
    if (extension == QLatin1String(".up")) {
        window_.log(QString());
        window_.log(QStringLiteral("Upgrade Loader not found!!"));
        window_.log(QStringLiteral("Can't Ccontinue"));
        window_.log(QStringLiteral("Aborting"));
        window_.log(QString());
        dialogs_.message(QStringLiteral("Upgrade file not found - Cannot continue"));
    } else {
        dialogs_.message(QStringLiteral("Incorrect file loaded, Aborting"));
    }
    loadHalted_ = true;
    return false;
}

bool Jobs::LoadSRecordFile()
{
    if (ctx_.conn.UsbVersion < 1.0f) {
        if (!batch_.BatchMode)
            dialogs_.message(QStringLiteral("Firmware does not Support S-Record format, use Intel Hex file."));
        throw EChecksumError("S-Record format not supported by firmware in Amp");
    }
    window_.progress(0);
    window_.counter(QString());
    events_.phase(Phase::Loading);

    std::ifstream file(NativeFromPath(firmwareFileName_).toStdString(), std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot open file \"" + ReadablePath(AbsolutePath(firmwareFileName_)).toStdString() + "\"");
    const SRecordLoad load = LoadSRecords(file, *image_);
    if (load.firstOutsideLine != 0)
        window_.log(QStringLiteral("Line %1 holds data outside the firmware image; it was not loaded")
                        .arg(load.firstOutsideLine));
    switch (load.outcome) {
    case SRecordLoad::Outcome::Complete:
        if (file.bad())
            throw std::runtime_error("Read error in file \"" + ReadablePath(AbsolutePath(firmwareFileName_)).toStdString() + "\"");
        imageCrc_ = Crc16(*image_);
        return true;
    case SRecordLoad::Outcome::OtherRecord:
        return false;
    case SRecordLoad::Outcome::BadChecksum:
        if (!batch_.BatchMode)
            dialogs_.message(QStringLiteral("Bad Checksum in file, terminating programming"));
        throw EChecksumError("Invalid checksum in the file");
    case SRecordLoad::Outcome::BadField:
        throw EConvertError(load.detail);
    }
    return false;
}

// The loaded image into the amplifier: the one exchange of a programming run.
void Jobs::ProgramLoadedImage()
{
    events_.phase(Phase::Programming);
    int position = 0;
    ProgrammingHooks hooks;
    hooks.progress = [this, &position](int p) {
        position = p;
        window_.progress(p);
    };
    hooks.counter = [this, &position](const std::string& text) {
        window_.counter(QString::fromStdString(text));
        events_.progress(position, std::stoi(text));
    };
    hooks.finishQueued = [this] { arrivalMark_ = ampArrivals_; };
    hooks.serial = [this](const Guid& number) { events_.serial(number); };
    hooks.verifying = [this] { events_.phase(Phase::Verifying); };
    hooks.accepted = [this] { imageAccepted_ = true; };
    hooks.finishing = [this] { events_.phase(Phase::Finishing); };
    hooks.endPause = [this] { return endPauseNow_; };
    ProgramResult result;
    {
        ExchangeGate::Scope scope(gate_);
        imageAccepted_ = false;
        endPauseNow_ = false;
        struct Over {
            bool& accepted;
            ~Over() { accepted = false; }
        } over{imageAccepted_};
        result = ProgramAmplifier(ctx_, serial_, *image_, imageCrc_, abortPressed_, hooks);
    }
    End(result.accepted ? ResultOk : ResultImageRejected);
    if (batch_.BatchMode)
        WriteErrorFile();
}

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

void Jobs::BeginJob(JobKind kind, const QString& file)
{
    // A job still open when another begins ended without a word: it ends here.
    EndJob(batch_.ResultCode);
    returnPending_ = false;
    jobKind_ = kind;
    JobFacts facts;
    facts.kind = kind;
    facts.file = file.isEmpty() ? std::string() : ReadablePath(AbsolutePath(file)).toStdString();
    if (ctx_.conn.AmpDevice)
        facts.amplifier = ctx_.conn.AmpDevice->strings();
    programmed_ = facts.amplifier;
    facts.versionBefore = versions_.MicroVersion;
    jobOpen_ = true;
    events_.jobStarted(facts);
}

void Jobs::EndJob(int32_t resultCode)
{
    if (!jobOpen_)
        return;
    jobOpen_ = false;
    events_.jobEnded(resultCode);
}

void Jobs::End(std::optional<int32_t> resultCode)
{
    if (resultCode)
        batch_.ResultCode = *resultCode;
    events_.result(batch_.ResultCode);
    // An amplifier programmed restarts, and reports its new version on its return.
    returnPending_ = jobOpen_ && batch_.ResultCode == ResultOk &&
                     (jobKind_ == JobKind::Program || jobKind_ == JobKind::Upgrade);
    EndJob(batch_.ResultCode);
    if (!batch_.BatchMode)
        return;
    gate_.dropJobs();
    if (returnPending_ && waitForReturn_) {
        returnWaitTicks_ = kReturnWaitTicks;
        return;
    }
    batch_.CloseRequested = true;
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
    if (!IsGetVersionKeyword(batch_.CommandArg))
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
        versionsWritten_ = TryWriteResult(kVersionFileName, result.lines);
        return true;
    }
    }
    return false;
}

// --- The serial-number service ---

void Jobs::StartSerialService()
{
    Running running(*this);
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
    } scope{*this, started};
    started = service_.Start();
}

// --- Result files ---

bool Jobs::TryWriteResult(const char* fileName, const std::vector<std::string>& lines)
{
    try {
        WriteResultLines(fileName, lines);
        return true;
    } catch (const std::exception& e) {
        if (resultFailuresReported_.insert(fileName).second) {
            window_.log(QString::fromLocal8Bit(e.what()));
            Say(QString::fromLocal8Bit(e.what()));
        }
        resultWriteFailed_ = true;
        return false;
    }
}

void Jobs::WriteErrorFile()
{
    errorFileWritten_ = TryWriteResult(kErrorFileName, {std::to_string(batch_.ResultCode)});
}

bool Jobs::Succeeded() const
{
    if (!batch_.CloseRequested || batch_.ResultCode != ResultOk || !errorFileWritten_ || resultWriteFailed_)
        return false;
    return !IsGetVersionKeyword(batch_.CommandArg) || versionsWritten_;
}

void Jobs::WriteVersionFile(const std::string& text)
{
    if (IsGetVersionKeyword(batch_.CommandArg))
        TryWriteResult(kVersionFileName, {text});
}

} // namespace halvo
