#pragma once
// TForm1, the main window: where the parts meet. It owns the controls, the four
// timers and the operation state, and turns clicks, ticks, hot-plug events and
// start messages into calls of the link, the services and the driver. The
// driver lives in Driver.cpp, discovery in Discovery.cpp, batch mode in
// Batch.cpp.

#include "app/Dialogs.h"
#include "app/ExchangeGate.h"
#include "app/StartMessage.h"
#include "link/Clock.h"
#include "link/Connection.h"
#include "link/LinkState.h"
#include "link/QtGlue.h"
#include "link/Waits.h"
#include "protocol/Message.h"
#include "protocol/SRecord.h"
#include "services/Exchange.h"
#include "services/SerialService.h"
#include "services/VersionQuery.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <random>
#include <set>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace halvo {

inline constexpr const char* kWindowCaption = "Halvo Firmware Update Utility V2.25 - Ostrel";
inline constexpr const char* kUpgradeFileName = "KOVUpgrade.up";
inline constexpr const char* kIncompleteFileText = "Not a complete firmware file, nothing was programmed";

struct BatchState {
    QString CommandArg;
    bool BatchMode = false;
    int32_t StartDelayTicks = 3;
    bool CloseRequested = false;
    int32_t ResultCode = 0;
};

// The stripes of the background: the same grey levels in every run.
class StripeGenerator {
public:
    int next32() { return int(engine_() % 32); }

private:
    std::minstd_rand engine_{1};
};

// How the process ends.
enum ExitStatus : int {
    ExitDone = 0,
    ExitNoResult = 2,   // a batch run that ended without a result, with nobody to see its window
};

class TForm1 : public QWidget {
public:
    TForm1(Clock& clock, HidController& controller, Dialogs& dialogs, const QStringList& arguments,
           QWidget* parent = nullptr);
    ~TForm1() override;

    // Controls, reachable by their names (also as objectName) for tests.
    QPlainTextEdit* Memo1;
    QFrame* Panel1;
    QLabel* Label2;
    QLabel* Label1;
    QLineEdit* EdtCount;
    QPushButton* BtnLoad;
    QPushButton* btnAbort;
    QProgressBar* ProgressBar1;

    // State, grouped by concern.
    LinkState link;
    HeaderState header;
    Connection conn;
    VersionInfo versions;
    SerialState serial;
    BatchState batch;
    std::unique_ptr<FirmwareImage> image;   // FirmwareImage: zero at start, never cleared
    uint16_t ImageCrc = 0;
    QString FirmwareFileName;
    QString PendingFileName;
    bool LoadHalted = false;
    bool AbortPressed = false;

    // Without a display nobody can close a window that stays open: a batch run
    // that ends without a result then ends the process (main decides).
    void setHeadless(bool headless) { headless_ = headless; }
    int exitStatus() const { return exitStatus_; }

    // Appends one line to the log, mirrored to standard output.
    void LogLine(const QString& text);
    void LogLine(const std::string& text) { LogLine(QString::fromStdString(text)); }

    // Operations.
    void LoadAndProgram();
    void BtnLoadClick();
    void btnAbortClick();
    void StartSerialService();
    bool LoadSRecordFile();
    bool QueryVersionToFile();
    void WriteErrorFile();
    void WriteVersionFile(const std::string& text);

    // Timer handlers.
    void TmrMotorolaTimer();
    void tmrEndProgTimer();
    void TmrHidTimer();
    void Timer1Timer();

    // Hot-plug handlers.
    void JvHidDeviceController1Arrival(const HidDevicePtr& device);
    void JvHidDeviceController1Removal(const HidDevicePtr& device);

    // Timers, exposed for tests and the link context.
    Timer& JvThreadTimer1() { return *jvThreadTimer1_; }
    Timer& tmrEndProg() { return *tmrEndProg_; }
    Timer& TmrHid() { return *tmrHid_; }
    Timer& Timer1() { return *timer1_; }
    Waits& waits() { return waits_; }
    LinkContext& linkContext() { return ctx_; }

    // True while an exchange with the amplifier runs; what waits until it ends.
    bool exchangeRunning() const { return gate_.busy(); }
    const ExchangeGate& gate() const { return gate_; }
    bool serialServiceRunning() const { return serialService_.running(); }
    // A job (a Load click, a start message's job, the service's start) is under
    // way, waits included.
    bool jobRunning() const { return jobsRunning_ > 0; }
    // The Load button's handler waits for the amplifier's return after an upgrade.
    bool waitingForReturn() const { return waitingForReturn_; }
    // Amplifier arrivals seen so far.
    uint64_t ampArrivals() const { return ampArrivals_; }
    bool closing() const { return closing_; }

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void FormCreate(const QStringList& arguments);
    void FormShow();
    void FormClose();
    void BuildControls();
    void WM_START_JOB_Handler(const StartJobEvent& e);

    // The start message's job: the driver, and the end of a headless batch run
    // that produced no result.
    void RunStartJob();
    // Sets CloseRequested: the batch run ends, and nothing held starts any more.
    void RequestClose();
    // A batch run with nobody to see its window ends without a result file.
    void EndWithoutResult(const QString& why);

    // The driver's steps.
    void EndRunWith(int32_t resultCode, const char* logLine);
    void BtnLoadClickNow();
    void ProgramLoadedImage();
    // The operator's window position, once the system has placed the window.
    void ApplyStoredPosition();

    // A result file write that fails is reported once per file; the run goes on.
    bool TryWriteResult(const char* fileName, const std::vector<std::string>& lines);

    // Counts a job as running for its lifetime.
    class JobScope {
    public:
        explicit JobScope(TForm1& f) : f_(f) { ++f_.jobsRunning_; }
        ~JobScope() { --f_.jobsRunning_; }
        JobScope(const JobScope&) = delete;
        JobScope& operator=(const JobScope&) = delete;

    private:
        TForm1& f_;
    };

    // Every handler entry: no exception leaves into the event loop. Returns the
    // text of the error it reported, empty when none.
    template <typename F> QString Guarded(F&& f);
    void ReportError(const QString& text);

    Clock& clock_;
    HidController& controller_;
    Dialogs& dialogs_;
    QtEventPump eventPump_;
    std::unique_ptr<Timer> jvThreadTimer1_;
    std::unique_ptr<Timer> tmrEndProg_;
    std::unique_ptr<Timer> tmrHid_;
    std::unique_ptr<Timer> timer1_;
    Waits waits_;
    LinkContext ctx_;
    SerialService serialService_;
    ExchangeGate gate_;
    std::unique_ptr<StartMessageServer> startServer_;
    StripeGenerator stripes_;

    int jobsRunning_ = 0;
    bool waitingForReturn_ = false;
    uint64_t ampArrivals_ = 0;
    uint64_t arrivalMark_ = 0;     // arrivals seen when the last finish message went out
    bool closing_ = false;
    bool shownOnce_ = false;
    bool positionPending_ = false; // one stored coordinate waits for the system's placement
    int32_t storedLeft_ = -1;
    int32_t storedTop_ = -1;
    bool headless_ = false;
    int exitStatus_ = ExitDone;
    std::set<std::string> resultFailuresReported_;
    bool positionFailureReported_ = false;
};

} // namespace halvo
