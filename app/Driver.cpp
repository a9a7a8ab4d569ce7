// The load-and-program driver behind "Load File" and the batch start, and the
// Abort button.

#include "app/Loader1.h"
#include "app/ResultFiles.h"
#include "protocol/Crc16.h"
#include "protocol/Errors.h"
#include "services/FlashProgramming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <fstream>

namespace halvo {

namespace {

constexpr int32_t kMinFileSize = 655000;
constexpr int32_t kMaxFileSize = 660000;
constexpr int32_t kUpgradeThreshold = 1004;

// The file's size as a signed 32-bit number; a name that matches nothing is 0.
int32_t FileSize32(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? int32_t(uint32_t(uint64_t(info.size()))) : 0;
}

// From the last '.' of the file name on, ASCII letters in lower case.
QString Extension(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    QString ext = dot < 0 ? QString() : name.mid(dot);
    for (QChar& c : ext)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    return ext;
}

} // namespace

void TForm1::LoadAndProgram()
{
    BtnLoad->setEnabled(false);
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        raise();
        activateWindow();
    }
    LoadHalted = false;
    // Abort means "pressed during this run": an earlier press must not stop it.
    AbortPressed = false;
    tmrEndProg_->setEnabled(true);

    if (!conn.AmpFound) {
        batch.ResultCode = ResultNoAmplifier;
        if (batch.BatchMode) {
            WriteVersionFile(std::to_string(ResultNoAmplifier));
            RequestClose();
        } else {
            dialogs_.message(QStringLiteral("Amplifier was not found, could not program"));
        }
        return;
    }

    if (batch.BatchMode && IsGetVersionKeyword(batch.CommandArg)) {
        if (conn.UsbVersion >= 1.0f) {
            if (!QueryVersionToFile()) {
                batch.ResultCode = ResultVersionQueryFailed;
                WriteErrorFile();
            }
        } else {
            WriteVersionFile(std::to_string(ResultUsbTooOld));
        }
        RequestClose();
        return;
    }

    // The file dialog is no exchange: an amplifier that arrives while it is open
    // has its version asked at once, and the decision below sees that version.
    if (!PendingFileName.isEmpty()) {
        FirmwareFileName = PendingFileName;
    } else if (batch.BatchMode) {
        FirmwareFileName = batch.CommandArg;
    } else {
        const std::optional<QString> chosen = dialogs_.openFile(
            QStringLiteral("HEX file"), QStringLiteral("Hex files (*.hex,*.s) (*.HEX *.S *.hex *.s)"),
            FirmwareFileName);
        if (!chosen)
            return;
        FirmwareFileName = *chosen;
    }

    if (versions.MicroVersionNumber >= kUpgradeThreshold || !PendingFileName.isEmpty()) {
        PendingFileName.clear();
    } else {
        LogLine(QString());
        LogLine(QStringLiteral("New Boot Loader needed"));
        LogLine(QStringLiteral("Uploading new boot loader"));
        PendingFileName = FirmwareFileName;
        FirmwareFileName = QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(kUpgradeFileName));
    }

    const int32_t size = FileSize32(FirmwareFileName);
    const QString extension = Extension(FirmwareFileName);
    if (extension != QLatin1String(".s") && extension != QLatin1String(".up"))
        return;

    try {
        if (size < kMinFileSize || size > kMaxFileSize) {
            batch.ResultCode = ResultBadFile;
            if (batch.BatchMode) {
                RequestClose();
                return;
            }
            if (extension == QLatin1String(".up")) {
                LogLine(QString());
                LogLine(QStringLiteral("Upgrade Loader not found!!"));
                LogLine(QStringLiteral("Can't Ccontinue"));
                LogLine(QStringLiteral("Aborting"));
                LogLine(QString());
                dialogs_.message(QStringLiteral("Upgrade file not found - Cannot continue"));
            } else {
                dialogs_.message(QStringLiteral("Incorrect file loaded, Aborting"));
            }
            LoadHalted = true;
            return;
        }

        if (!LoadSRecordFile()) {
            // A partial image is never programmed. The run stops here as at the
            // size check: an amplifier given nothing does not restart.
            batch.ResultCode = ResultBadFile;
            LogLine(QString::fromLatin1(kIncompleteFileText));
            if (batch.BatchMode) {
                RequestClose();
            } else {
                LoadHalted = true;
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

// The loaded image into the amplifier: the one exchange of a programming run.
void TForm1::ProgramLoadedImage()
{
    ProgrammingHooks hooks;
    hooks.progress = [this](int position) { ProgressBar1->setValue(position); };
    hooks.counter = [this](const std::string& text) { EdtCount->setText(QString::fromStdString(text)); };
    hooks.finishQueued = [this] { arrivalMark_ = ampArrivals_; };
    ProgramResult result;
    {
        ExchangeGate::Scope scope(gate_);
        result = ProgramAmplifier(ctx_, serial, *image, ImageCrc, AbortPressed, hooks);
    }
    batch.ResultCode = result.accepted ? ResultOk : ResultImageRejected;
    if (batch.BatchMode) {
        WriteErrorFile();
        RequestClose();
    }
}

// A run ended by one of its three expected failures: the log line, the pump
// stopped, the code, and in batch mode the close.
void TForm1::EndRunWith(int32_t resultCode, const char* logLine)
{
    LogLine(QString::fromLatin1(logLine));
    jvThreadTimer1_->setEnabled(false);
    batch.ResultCode = resultCode;
    // An aborted upgrade pass has not replaced the boot loader: the operator's
    // file must not go onto the old one with the next click.
    if (resultCode == ResultAborted)
        PendingFileName.clear();
    if (batch.BatchMode)
        RequestClose();
}

bool TForm1::LoadSRecordFile()
{
    if (conn.UsbVersion < 1.0f) {
        if (!batch.BatchMode)
            dialogs_.message(QStringLiteral("Firmware does not Support S-Record format, use Intel Hex file."));
        throw EChecksumError("S-Record format not supported by firmware in Amp");
    }
    ProgressBar1->setValue(0);
    EdtCount->clear();

    std::ifstream file(QFile::encodeName(FirmwareFileName).toStdString(), std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot open file \"" + FirmwareFileName.toStdString() + "\"");
    const SRecordLoad load = LoadSRecords(file, *image);
    if (load.firstOutsideLine != 0)
        LogLine(QStringLiteral("Line %1 holds data outside the firmware image; it was not loaded")
                    .arg(load.firstOutsideLine));
    switch (load.outcome) {
    case SRecordLoad::Outcome::Complete:
        if (file.bad())
            throw std::runtime_error("Read error in file \"" + FirmwareFileName.toStdString() + "\"");
        ImageCrc = Crc16(*image);
        return true;
    case SRecordLoad::Outcome::OtherRecord:
        return false;
    case SRecordLoad::Outcome::BadChecksum:
        if (!batch.BatchMode)
            dialogs_.message(QStringLiteral("Bad Checksum in file, terminating programming"));
        throw EChecksumError("Invalid checksum in the file");
    case SRecordLoad::Outcome::BadField:
        throw EConvertError(load.detail);
    }
    return false;
}

void TForm1::BtnLoadClick()
{
    // While an exchange runs the click waits its turn, once, with the button off.
    if (!gate_.runOrHold(ExchangeGate::Kind::LoadClick, [this] { BtnLoadClickNow(); }))
        BtnLoad->setEnabled(false);
}

void TForm1::BtnLoadClickNow()
{
    JobScope job(*this);
    arrivalMark_ = ampArrivals_;
    LoadAndProgram();
    // A first pass that the operator aborted has no second pass.
    if (!LoadHalted && !PendingFileName.isEmpty() && !AbortPressed) {
        // Wait for the amplifier's return after its upgrade: an arrival after the
        // finish message went out, however soon it came, with its version query
        // done. Abort, or closing the window, ends the wait instead.
        waitingForReturn_ = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{waitingForReturn_};
        waits_.SpinUntil([this] {
            return AbortPressed || (ampArrivals_ > arrivalMark_ && conn.AmpFound && !gate_.busy() &&
                                    !gate_.holds(ExchangeGate::Kind::VersionQuery));
        });
        if (!AbortPressed)
            LoadAndProgram();
    }
    // After an Abort anywhere in the two passes the next click starts over.
    if (AbortPressed)
        PendingFileName.clear();
    BtnLoad->setEnabled(true);
}

void TForm1::btnAbortClick()
{
    AbortPressed = true;
    ProgressBar1->setValue(0);
    EdtCount->clear();
    batch.ResultCode = ResultAborted;
    if (batch.BatchMode)
        batch.CloseRequested = true;
    LogLine(QStringLiteral("Aborting...."));
    link.ResetQueue();
    link.SerialSent = SerialSending::None;
    serial.SerialStep = SerialStepKind::Evaluate;
    // Whatever waits for its turn is not started any more.
    gate_.dropJobs();
}

} // namespace halvo
