#pragma once
// TForm1, the main window: where the parts meet. It owns the controls, the four
// timers and the operation state, and turns clicks, ticks, hot-plug events and
// start messages into calls of the link, the services and the driver. The
// driver lives in Driver.cpp, discovery in Discovery.cpp, batch mode in
// Batch.cpp.

#include "app/Dialogs.h"
#include "app/StartMessage.h"
#include "link/Connection.h"
#include "link/LinkState.h"
#include "link/QtGlue.h"
#include "link/TickTimer.h"
#include "link/Waits.h"
#include "protocol/Message.h"
#include "protocol/SRecord.h"
#include "services/Exchange.h"
#include "services/SerialService.h"
#include "services/VersionQuery.h"

#include <QStringList>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <random>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace halvo {

inline constexpr const char* kWindowCaption = "Halvo Firmware Update Utility V2.25 - Ostrel";
inline constexpr const char* kUpgradeFileName = "KOVUpgrade.up";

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

class TForm1 : public QWidget {
public:
    TForm1(HidController& controller, Dialogs& dialogs, const QStringList& arguments, QWidget* parent = nullptr);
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
    void tmrEndProgTimer() { waits_.tmrEndProgTimer(); }
    void TmrHidTimer();
    void Timer1Timer();

    // Hot-plug handlers.
    void JvHidDeviceController1Arrival(const HidDevicePtr& device);
    void JvHidDeviceController1Removal(const HidDevicePtr& device);

    // Timers, exposed for tests and the link context.
    TickTimer& JvThreadTimer1() { return *jvThreadTimer1_; }
    QtTimer& tmrEndProg() { return *tmrEndProg_; }
    TickTimer& TmrHid() { return *tmrHid_; }
    QtTimer& Timer1() { return *timer1_; }
    Waits& waits() { return waits_; }
    LinkContext& linkContext() { return ctx_; }

    // True while an exchange with the amplifier runs, and the exchanges held
    // until it ends.
    bool exchangeRunning() const { return exchangeBusy_; }
    size_t heldExchanges() const { return held_.size(); }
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

    // Runs `job` now, or holds it until the running exchange ends.
    void RunOrHold(std::function<void()> job);
    // Marks an exchange as running for its lifetime.
    class ExchangeScope {
    public:
        explicit ExchangeScope(TForm1& f) : f_(f) { f_.exchangeBusy_ = true; }
        ~ExchangeScope() { f_.EndExchange(); }
        ExchangeScope(const ExchangeScope&) = delete;
        ExchangeScope& operator=(const ExchangeScope&) = delete;

    private:
        TForm1& f_;
    };
    void EndExchange();
    void RunHeld();

    // The driver body and the Load button's, run under the exchange rules.
    void LoadAndProgramExchange();
    void EndRunWith(int32_t resultCode, const char* logLine);
    void BtnLoadClickNow();
    // Every handler entry: no exception leaves into the event loop.
    template <typename F> void Guarded(F&& f);
    void ReportError(const QString& text);

    HidController& controller_;
    Dialogs& dialogs_;
    QtEventPump eventPump_;
    std::unique_ptr<TickTimer> jvThreadTimer1_;
    std::unique_ptr<QtTimer> tmrEndProg_;
    std::unique_ptr<TickTimer> tmrHid_;
    std::unique_ptr<QtTimer> timer1_;
    Waits waits_;
    LinkContext ctx_;
    SerialService serialService_;
    std::unique_ptr<StartMessageServer> startServer_;
    StripeGenerator stripes_;

    bool exchangeBusy_ = false;
    bool serialServiceRunning_ = false;
    std::deque<std::function<void()>> held_;
    uint64_t ampArrivals_ = 0;
    uint64_t arrivalMark_ = 0;     // arrivals seen when the last finish message went out
    bool closing_ = false;
    bool shownOnce_ = false;
    bool errorFileFailureReported_ = false;
    bool positionFailureReported_ = false;
};

} // namespace halvo
