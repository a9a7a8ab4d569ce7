#include "app/Jobs.h"

#include "app/ProgramFiles.h"
#include "app/ResultFiles.h"
#include "protocol/Crc16.h"
#include "protocol/Errors.h"
#include "services/FlashProgramming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <fstream>

namespace halvo {

namespace {
constexpr int32_t kUpgradeThreshold = 1004;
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
    gate_.jobsStopped = [this] { return closing_ || batch_.CloseRequested; };
    gate_.loadClickDropped = [this] { window_.enableLoad(true); };
    // The service's exchange lasts from its start to whichever end it finds.
    service_.ended = [this] { gate_.end(); };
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
    ExchangeGate::Scope scope(gate_);
    events_.phase("versions");
    const ShownVersions shown = ShowAmpVersion(ctx_, versions_);
    if (!shown.read)
        return;
    events_.version("micro", versions_.MicroVersion);
    if (shown.flashAvailable)
        events_.version("flash", versions_.FlashVersion);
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
    if (batch_.BatchMode && !batch_.CloseRequested && headless_ && !closing_)
        window_.endWithoutResult(
            error.isEmpty()
                ? QStringLiteral("\"%1\" is neither a .s nor a .up firmware file: nothing was done").arg(batch_.CommandArg)
                : error);
}

void Jobs::LoadAndProgram()
{
    window_.enableLoad(false);
    window_.toFront();
    events_.phase("start");
    loadHalted_ = false;
    // Abort means "pressed during this run": an earlier press must not stop it.
    abortPressed_ = false;
    tmrEndProg_.setEnabled(true);

    if (!ctx_.conn.AmpFound) {
        End(ResultNoAmplifier);
        if (batch_.BatchMode)
            WriteVersionFile(std::to_string(ResultNoAmplifier));
        else
            dialogs_.message(QStringLiteral("Amplifier was not found, could not program"));
        return;
    }

    if (batch_.BatchMode && IsGetVersionKeyword(batch_.CommandArg)) {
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

    try {
        if (!SizeAccepted(size, extension))
            return;
        if (!LoadSRecordFile()) {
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
    events_.phase("upgrade");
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
    events_.phase("loading");

    std::ifstream file(QFile::encodeName(firmwareFileName_).toStdString(), std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot open file \"" + firmwareFileName_.toStdString() + "\"");
    const SRecordLoad load = LoadSRecords(file, *image_);
    if (load.firstOutsideLine != 0)
        window_.log(QStringLiteral("Line %1 holds data outside the firmware image; it was not loaded")
                        .arg(load.firstOutsideLine));
    switch (load.outcome) {
    case SRecordLoad::Outcome::Complete:
        if (file.bad())
            throw std::runtime_error("Read error in file \"" + firmwareFileName_.toStdString() + "\"");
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
    events_.phase("programming");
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
    hooks.verifying = [this] { events_.phase("verifying"); };
    hooks.finishing = [this] { events_.phase("finishing"); };
    ProgramResult result;
    {
        ExchangeGate::Scope scope(gate_);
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

void Jobs::End(std::optional<int32_t> resultCode)
{
    if (resultCode)
        batch_.ResultCode = *resultCode;
    events_.result(batch_.ResultCode);
    if (!batch_.BatchMode)
        return;
    batch_.CloseRequested = true;
    gate_.dropJobs();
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
        events_.phase("versions");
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
        static const char* const kNames[] = {"micro", "boot", "flash"};
        for (size_t i = 0; i < result.lines.size() && i < std::size(kNames); ++i)
            events_.version(kNames[i], result.lines[i]);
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
    events_.phase("serial");
    gate_.begin();
    bool started = false;
    struct EndUnlessStarted {
        ExchangeGate& gate;
        const bool& started;
        ~EndUnlessStarted()
        {
            if (!started)
                gate.end();
        }
    } scope{gate_, started};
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
            std::fprintf(stderr, "halvo-loader: %s\n", e.what());
        }
        return false;
    }
}

void Jobs::WriteErrorFile()
{
    errorFileWritten_ = TryWriteResult(kErrorFileName, {std::to_string(batch_.ResultCode)});
}

bool Jobs::Succeeded() const
{
    if (!batch_.CloseRequested || batch_.ResultCode != ResultOk || !errorFileWritten_)
        return false;
    return !IsGetVersionKeyword(batch_.CommandArg) || versionsWritten_;
}

void Jobs::WriteVersionFile(const std::string& text)
{
    if (IsGetVersionKeyword(batch_.CommandArg))
        TryWriteResult(kVersionFileName, {text});
}

} // namespace halvo
