#pragma once
// TForm1, the main window: where the parts meet. It holds the controls, the
// four timers and the operation state, and wires clicks, ticks, hot-plug events
// and start messages to the parts that act on them: the jobs (Jobs.h) and the
// recognition of the amplifier (Discovery.h). Its own work is the window's: its
// design, its start and end, the position file, the background, the log, and
// the batch start and close on Timer1.

#include "app/Dialogs.h"
#include "app/Discovery.h"
#include "app/CommandLine.h"
#include "app/JobEvents.h"
#include "app/Jobs.h"
#include "app/StartMessage.h"
#include "link/Clock.h"
#include "link/Connection.h"
#include "link/LinkState.h"
#include "link/QtGlue.h"
#include "link/Waits.h"
#include "protocol/Message.h"
#include "services/Exchange.h"
#include "services/SerialService.h"
#include "services/VersionQuery.h"

#include <QStringList>
#include <QWidget>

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

// The stripes of the background: the same grey levels in every run.
class StripeGenerator {
public:
    int next32() { return int(engine_() % 32); }

private:
    std::minstd_rand engine_{1};
};

// Qt's platforms without a screen: nobody sees the window, nobody can close it.
bool IsHeadlessPlatform();

class TForm1 : public QWidget {
public:
    // `arguments` as the process got them, the program's name first; `events`
    // hears of every job (a calling program's status descriptor, the history);
    // `amp` is the selector of the one amplifier this program takes (--amp),
    // which names its start-message socket.
    TForm1(Clock& clock, HidController& controller, Dialogs& dialogs, const QStringList& arguments,
           JobEvents* events = nullptr, const QString& amp = QString(), QWidget* parent = nullptr);
    ~TForm1() override;

    // Without a display nobody can close a window that stays open: a batch run
    // that ends without a result then ends the process (main decides).
    void setHeadless(bool headless) { jobs_.setHeadless(headless); }
    // A batch run ends only once the programmed amplifier is back (Jobs).
    void setWaitForReturn(bool wait) { jobs_.setWaitForReturn(wait); }
    // The process's exit status once the window has closed: the window's is 0;
    // a batch run's 0 when the job did what was asked, 1 for any other result,
    // 2 when it ended without one.
    int exitStatus() const;

    // Appends one line to the log, mirrored to standard output.
    void LogLine(const QString& text);

    // Handlers, run by the controls, the timers, the HID controller and the
    // start message.
    void BtnLoadClick() { jobs_.LoadClick(); }
    void btnAbortClick() { jobs_.Abort(); }
    // A termination signal in batch mode (Jobs::Interrupt).
    void Interrupted() { jobs_.Interrupt(); }
    void TmrMotorolaTimer();
    void tmrEndProgTimer() { jobs_.CountdownTick(); }
    void TmrHidTimer() { jobs_.ServiceTick(); }
    void Timer1Timer();
    void JvHidDeviceController1Arrival(const HidDevicePtr& device) { discovery_.Arrival(device); }
    void JvHidDeviceController1Removal(const HidDevicePtr& device) { discovery_.Removal(device); }
    void PassedOver(const HidDevicePtr& device) { discovery_.PassedOver(device); }

    // What tests and tools look at.
    Timer& JvThreadTimer1() { return *jvThreadTimer1_; }
    Timer& tmrEndProg() { return *tmrEndProg_; }
    Timer& TmrHid() { return *tmrHid_; }
    Timer& Timer1() { return *timer1_; }
    const BatchState& batch() const { return batch_; }
    Connection& conn() { return conn_; }
    const LinkState& link() const { return link_; }
    const HeaderState& header() const { return header_; }
    const VersionInfo& versions() const { return versions_; }
    const SerialState& serial() const { return serial_; }
    const Jobs& jobs() const { return jobs_; }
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
    JobWindow MakeJobWindow();
    // A batch run with nobody to see its window ends without a result file.
    void EndWithoutResult(const QString& why);
    // The operator's window position, once the system has placed the window.
    void ApplyStoredPosition();

    // Every handler entry: no exception leaves into the event loop.
    template <typename F> void Guarded(F&& f);
    void ReportError(const QString& text);

    // Controls, named as the system names them (also their objectName).
    QPlainTextEdit* Memo1;
    QFrame* Panel1;
    QLabel* Label2;
    QLabel* Label1;
    QLineEdit* EdtCount;
    QPushButton* BtnLoad;
    QPushButton* btnAbort;
    QProgressBar* ProgressBar1;

    Clock& clock_;
    HidController& controller_;
    JobEvents noEvents_;
    Dialogs& dialogs_;
    QtEventPump eventPump_;
    std::unique_ptr<Timer> jvThreadTimer1_;
    std::unique_ptr<Timer> tmrEndProg_;
    std::unique_ptr<Timer> tmrHid_;
    std::unique_ptr<Timer> timer1_;

    // The operation state, grouped by concern.
    LinkState link_;
    HeaderState header_;
    Connection conn_;
    VersionInfo versions_;
    SerialState serial_;
    BatchState batch_;
    Waits waits_;
    LinkContext ctx_;
    Jobs jobs_;
    Discovery discovery_;

    std::unique_ptr<StartMessageServer> startServer_;
    StripeGenerator stripes_;
    bool closing_ = false;
    bool shownOnce_ = false;
    bool positionPending_ = false; // one stored coordinate waits for the system's placement
    int32_t storedLeft_ = -1;
    int32_t storedTop_ = -1;
    bool endedWithoutResult_ = false;
    bool positionFailureReported_ = false;
};

} // namespace halvo
