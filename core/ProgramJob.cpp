// The load-and-program job: the file, the boot-loader upgrade, the image and
// the programming run, as the Load button and the batch start run it.

#include "core/Jobs.h"

#include "core/NativePath.h"
#include "core/ProgramFiles.h"
#include "core/ResultFiles.h"
#include "protocol/Errors.h"
#include "services/FlashProgramming.h"

namespace halvo {

namespace {
constexpr int32_t kUpgradeThreshold = 1004;
} // namespace

void Jobs::LoadAndProgram()
{
    window_.enableLoad(false);
    window_.toFront();
    events_.phase(Phase::Start);
    loadHalted_ = false;
    // Abort means "pressed during this run": an earlier press must not stop it.
    abortPressed_ = false;
    tmrEndProg_.setEnabled(true);

    const bool getVersion = batch_.BatchMode && batch_.VersionJob;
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

    // The file's name and size, judged as --check judges them.
    file_ = ExamineFirmwareFile(firmwareFileName_);
    if (file_.outcome == FileCheck::Outcome::NotFirmware)
        return;
    BeginJob(pendingFileName_.isEmpty() ? JobKind::Program : JobKind::Upgrade, firmwareFileName_);

    try {
        if (!SizeAccepted(file_, FirmwareExtension(firmwareFileName_)))
            return;
        const bool loaded = LoadSRecordFile();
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
        const ReleaseVerdict& release = file_.release;
        events_.image(file_.runSize, imageCrc_,
                      {release.sha256.toStdString(), release.keyId.toStdString(), release.signedVersion.toStdString()});
        if (!VersionAccepted())
            return;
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

bool Jobs::SizeAccepted(const FileCheck& examined, const QString& extension)
{
    if (examined.outcome == FileCheck::Outcome::Examined)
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

bool Jobs::VersionAccepted()
{
    const std::optional<QString> older = RefuseOlderImage(file_.release, versions_.MicroVersion, release_.allowOlder);
    if (!older)
        return true;
    window_.log(*older);
    End(ResultOlderImage);
    if (!batch_.BatchMode) {
        loadHalted_ = true;
        dialogs_.message(*older);
    }
    return false;
}

// The records of the examined file into the image, and what the run does
// about each outcome of the judgement.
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

    // The upgrade pass programs the program's own upgrade file: its signature
    // is the one beside it, and the one in the installation is trusted.
    const bool upgradePass = !pendingFileName_.isEmpty();
    ReleaseSettings release = release_;
    if (upgradePass)
        release.signature.clear();
    LoadFirmwareFile(firmwareFileName_, *image_, file_, release,
                     upgradePass && IsInstalledUpgradeFile(firmwareFileName_) ? ImageOrigin::InstalledUpgrade
                                                                             : ImageOrigin::Given);
    const std::string shown = ReadablePath(AbsolutePath(firmwareFileName_)).toStdString();
    if (!file_.release.sha256.isEmpty()) {
        for (const QString& skipped : file_.release.skippedKeys)
            window_.log(skipped);
        window_.log(file_.release.logLine(QString::fromStdString(shown)));
    }
    if (file_.firstOutsideLine != 0)
        window_.log(QStringLiteral("Line %1 holds data outside the firmware image; it was not loaded")
                        .arg(file_.firstOutsideLine));
    switch (file_.outcome) {
    case FileCheck::Outcome::Accepted:
        imageCrc_ = file_.imageCrc;
        return true;
    case FileCheck::Outcome::Incomplete:
        return false;
    case FileCheck::Outcome::BadChecksum:
        if (!batch_.BatchMode)
            dialogs_.message(QStringLiteral("Bad Checksum in file, terminating programming"));
        throw EChecksumError("Invalid checksum in the file");
    case FileCheck::Outcome::BadField:
        throw EConvertError(file_.detail.toStdString());
    case FileCheck::Outcome::Unreadable:
        throw std::runtime_error("Cannot open file \"" + shown + "\"");
    case FileCheck::Outcome::NotReleased:
        // As a file that cannot be read: the run ends without a result, and
        // the amplifier was asked nothing but its versions.
        throw std::runtime_error(file_.release.why.toStdString() + ": nothing was programmed");
    case FileCheck::Outcome::ReadError:
    case FileCheck::Outcome::NotFirmware:
    case FileCheck::Outcome::Missing:
    case FileCheck::Outcome::SizeOutside:
    case FileCheck::Outcome::Examined:
        break;
    }
    throw std::runtime_error("Read error in file \"" + shown + "\"");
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
    hooks.finishQueued = [this] {
        arrivalMark_ = ampArrivals_;
        Enter(JobState::Finishing);
    };
    hooks.serial = [this](const Guid& number) { events_.serial(number); };
    hooks.verifying = [this] { events_.phase(Phase::Verifying); };
    hooks.finishing = [this] { events_.phase(Phase::Finishing); };
    hooks.aborted = [this] { return abortPressed_; };
    hooks.endPause = [this] { return cutPause_; };
    ProgramResult result;
    {
        ExchangeGate::Scope scope(gate_);
        cutPause_ = false;
        result = ProgramAmplifier(ctx_, serial_, *image_, imageCrc_, hooks);
    }
    End(result.accepted ? ResultOk : ResultImageRejected);
    if (batch_.BatchMode)
        WriteErrorFile();
}

} // namespace halvo
