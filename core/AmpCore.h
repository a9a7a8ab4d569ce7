#pragma once
// One amplifier's core: the connection to it, the link state and both pumps,
// the message header, its versions, its serial-number state and batch mode, the
// four timers, the jobs with their exchange gate, the recognition of the
// amplifier as devices come and go, and the events of every job with the
// history that keeps them. Everything a run needs, and nothing of a window: it
// links Qt Core only. The window (app/Loader1.h) shows a core and forwards the
// operator's clicks to it; a headless run, a gang or station worker, drives a
// core alone; a new front end needs nothing else.
//
// The handlers keep the names the system gives them (TmrMotorolaTimer,
// Timer1Timer, ...): each timer's tick, each hot-plug event and each start
// message reaches the core directly. No exception leaves a handler: an error is
// shown in a message box (interactive) or logged and said on standard error.

#include "core/Dialogs.h"
#include "core/Discovery.h"
#include "core/JobEvents.h"
#include "core/JobHistory.h"
#include "core/Jobs.h"
#include "history/HistorySetup.h"
#include "history/Recorder.h"
#include "link/Clock.h"
#include "link/Connection.h"
#include "link/LinkState.h"
#include "link/QtGlue.h"
#include "link/Waits.h"
#include "protocol/Message.h"
#include "services/Exchange.h"
#include "services/SerialService.h"
#include "services/VersionQuery.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace halvo {

// What the core shows to whoever shows it. Every member may be left empty.
struct CoreView {
    std::function<void(const QString&)> log;       // one line more in the log (Memo1)
    std::function<void(int)> progress;             // ProgressBar1, 0 to 1000
    std::function<void(const QString&)> counter;   // EdtCount
    std::function<void(bool)> loadEnabled;         // BtnLoad
    std::function<void()> toFront;                 // bring the application to the front
    // The run is over: whoever shows the core closes, and calls Close() (a
    // window from its close event, a headless run before its loop ends).
    // Without it the core closes itself.
    std::function<void()> close;
};

class AmpCore : public QObject {
public:
    // `arguments` as the process got them, the program's name first; `events`
    // hears of every job besides the history (a status descriptor, a test).
    AmpCore(Clock& clock, HidController& controller, Dialogs& dialogs, const QStringList& arguments,
            JobEvents* events = nullptr);
    ~AmpCore() override;

    void setView(CoreView view);
    // Without a display nobody can close a window left open: a batch run that
    // ends without a result then ends the process (main decides).
    void setHeadless(bool headless) { jobs_.setHeadless(headless); }
    // A batch run ends only once the programmed amplifier is back (Jobs).
    void setWaitForReturn(bool wait) { jobs_.setWaitForReturn(wait); }
    void showFileAs(const QString& copy, const QString& shown) { jobs_.showFileAs(copy, shown); }
    void setRelease(ReleaseSettings release) { jobs_.setRelease(std::move(release)); }
    // Another follower of every job's events.
    void follow(JobEvents* events) { events_.add(events); }
    // Every job into the history `setup` names, as a job of `mode`. The
    // history is written on a thread of its own: no job waits for it, and one
    // that cannot be written costs a log line, never time.
    void keepHistory(JobMode mode, const HistorySetup& setup);
    // The history's last writes, within their bound, while the log can still
    // show what they say.
    void CloseHistory();

    // Appends one line to the log, mirrored to standard output.
    void LogLine(const QString& text);

    // --- Handlers ---
    void BtnLoadClick();
    void btnAbortClick();
    // A termination signal: in batch mode the job is interrupted (Jobs), in the
    // window it closes as its close box does.
    void Interrupted();
    void TmrMotorolaTimer();
    void tmrEndProgTimer();
    void TmrHidTimer();
    void Timer1Timer();
    void JvHidDeviceController1Arrival(const HidDevicePtr& device);
    void JvHidDeviceController1Removal(const HidDevicePtr& device);
    void PassedOver(const HidDevicePtr& device);

    // Whoever shows the core closes (FormClose): nothing waiting starts any
    // more, a run still waiting ends at its next pass without touching the
    // device, and the device goes back to the controller.
    void Close();
    // The process's exit status once the core has closed: in the window 0; a
    // batch run's 0 when the job did what was asked, 1 for any other result, 2
    // when it ended without one.
    int exitStatus() const;
    // Shows an error of a handler: a message box in the window, else the log
    // and standard error.
    void ReportError(const QString& text);

    // --- What tests and tools look at ---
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
    // Tells `watch` of every change of the job's state.
    void watchJobState(std::function<void(JobState)> watch) { jobs_.stateChanged = std::move(watch); }
    Dialogs& dialogs() { return dialogs_; }

    // Every handler entry: no exception leaves into the event loop.
    template <typename F> void Guarded(F&& f);

protected:
    bool event(QEvent* e) override;

private:
    void FormCreate(const QStringList& arguments);
    JobWindow MakeJobWindow();
    // A batch run with nobody to see its window ends without a result file.
    void EndWithoutResult(const QString& why);
    void RequestClose();
    // The jobs' state machine is the one that knows the core closed.
    bool Closed() const { return jobs_.state() == JobState::Closed; }

    Clock& clock_;
    HidController& controller_;
    Dialogs& dialogs_;
    CoreView view_;
    JobEventList events_;
    std::unique_ptr<JobRecorder> recorder_;
    std::unique_ptr<JobHistory> history_;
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

    bool endedWithoutResult_ = false;
};

template <typename F> void AmpCore::Guarded(F&& f)
{
    try {
        f();
    } catch (const ERunCancelled&) {
        // The core closed under a running operation: nothing left to report.
    } catch (const std::exception& e) {
        ReportError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ReportError(QStringLiteral("Unexpected error"));
    }
}

} // namespace halvo
