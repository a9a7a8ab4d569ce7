/*
 * Joins one amplifier's connection, link state, timers and jobs into an object driven by the Qt
 * event loop. Timer ticks, device events, clicks and start messages enter through Guarded and are
 * passed on to the pump, jobs_ or discovery_, which share link_ and conn_. Output goes back
 * through the callbacks in view_, each of which may be empty. In batch mode Timer1 counts down to
 * a posted start event, and later sees the job ended, has the error file written and asks for the
 * close.
 */
#include "core/AmpCore.h"

#include "core/Output.h"
#include "core/ResultFiles.h"
#include "core/StartJob.h"
#include "link/LinkPump.h"

#include <QCoreApplication>
#include <QTimer>

namespace halvo {

// Members are initialized in the order the header declares them, not the order written here. The
// timers have to stay declared before waits_, ctx_ and jobs_, which are given the dereferenced
// timers, and jobs_ before discovery_.
AmpCore::AmpCore(Clock& clock, HidController& controller, Dialogs& dialogs, const QStringList& arguments,
                 JobEvents* events)
    : clock_(clock),
      controller_(controller),
      dialogs_(dialogs),
      jvThreadTimer1_(clock.makeTimer(std::chrono::milliseconds(1), QThread::HighestPriority,
                                      [this] { Guarded([this] { TmrMotorolaTimer(); }); })),
      tmrEndProg_(clock.makeTimer(std::chrono::milliseconds(1000), QThread::LowestPriority,
                                  [this] { Guarded([this] { tmrEndProgTimer(); }); })),
      tmrHid_(clock.makeTimer(std::chrono::milliseconds(1), QThread::NormalPriority,
                              [this] { Guarded([this] { TmrHidTimer(); }); })),
      timer1_(clock.makeTimer(std::chrono::milliseconds(200), QThread::LowestPriority,
                              [this] { Guarded([this] { Timer1Timer(); }); })),
      conn_(controller),
      waits_(link_, *tmrEndProg_, eventPump_),
      ctx_{conn_, link_, header_, waits_, *jvThreadTimer1_,
           [this](const std::string& s) { LogLine(QString::fromStdString(s)); }},
      jobs_(ctx_, dialogs, versions_, serial_, batch_, *tmrHid_, *tmrEndProg_, MakeJobWindow(), events_),
      discovery_(conn_, link_, *jvThreadTimer1_, jobs_, [this](const QString& s) { LogLine(s); })
{
    events_.add(events);
    // A wait inside a running operation learns through this that the core has closed; Guarded then
    // swallows the ERunCancelled without a report.
    waits_.cancelled = [this] { return Closed(); };
    // Timer1 is the one timer running from the start.
    timer1_->setEnabled(true);
    // Comes before setEvents, so a device event finds the state already set and BatchMode decided.
    FormCreate(arguments);
    controller_.setEvents({
        [this](const HidDevicePtr& d) { Guarded([&] { JvHidDeviceController1Arrival(d); }); },
        [this](const HidDevicePtr& d) { Guarded([&] { JvHidDeviceController1Removal(d); }); },
        [this](const HidDevicePtr& d) { Guarded([&] { PassedOver(d); }); },
    });
}

AmpCore::~AmpCore()
{
    // Nothing the history still has to say reaches a core that is going.
    if (recorder_)
        recorder_->Close();
    // Lets go of the followers' raw pointers, the one owned by history_ included, before any
    // member is destroyed.
    events_ = JobEventList();
    // The controller must not call into a core that is gone.
    controller_.setEvents({});
    // The timers stop before the state they tick on goes away.
    jvThreadTimer1_.reset();
    tmrHid_.reset();
    tmrEndProg_.reset();
    timer1_.reset();
}

void AmpCore::setView(CoreView view)
{
    view_ = std::move(view);
}

// history_ writes through recorder_, so the recorder is made first; being declared first in the
// header, it is also destroyed last. events_ gets only a raw pointer, and history_ stays the
// owner.
void AmpCore::keepHistory(JobMode mode, const HistorySetup& setup)
{
    recorder_ = std::make_unique<JobRecorder>(setup, [this](const QString& line) { LogLine(line); });
    history_ = std::make_unique<JobHistory>(mode, *recorder_);
    events_.add(history_.get());
}

void AmpCore::CloseHistory()
{
    if (recorder_)
        recorder_->Close();
}

// The callbacks capture the core and look at view_ when called, not now. They can therefore be
// made during construction, before setView, and follow a view set later.
JobWindow AmpCore::MakeJobWindow()
{
    JobWindow w;
    w.log = [this](const QString& text) { LogLine(text); };
    w.progress = [this](int position) {
        if (view_.progress)
            view_.progress(position);
    };
    w.counter = [this](const QString& text) {
        if (view_.counter)
            view_.counter(text);
    };
    w.enableLoad = [this](bool on) {
        if (view_.loadEnabled)
            view_.loadEnabled(on);
    };
    w.toFront = [this] {
        if (view_.toFront)
            view_.toFront();
    };
    w.endWithoutResult = [this](const QString& why) { EndWithoutResult(why); };
    w.later = [this](std::function<void()> fn) {
        // A zero delay runs fn from the event loop once the current handler has returned. With the
        // core as context object, Qt drops the call if the core is destroyed first.
        QTimer::singleShot(0, this, [this, fn = std::move(fn)] { Guarded(fn); });
    };
    return w;
}

void AmpCore::FormCreate(const QStringList& arguments)
{
    link_.SendState = SendStep::Announce;
    link_.ReceiveState = ReceiveStep::Idle;
    serial_.SerialStep = SerialStepKind::Evaluate;
    link_.SendPending = false;
    link_.ReplyReady = false;
    link_.SerialSent = SerialSending::None;
    // Timer1 ticks every 200 ms, so 3 goes to 2, 1 and 0 and a batch run starts about 600 ms after
    // the timer was enabled.
    batch_.StartDelayTicks = 3;
    batch_.CommandArg.clear();
    conn_.AmpFound = false;
    batch_.BatchMode = false;
    if (view_.progress)
        view_.progress(0);
    DeleteResultFiles();
    // The first argument is the program's name; a second one, whatever it says, makes this a batch
    // run.
    if (arguments.size() > 1) {
        batch_.CommandArg = arguments.at(1);
        batch_.BatchMode = true;
    }
    batch_.VersionJob = batch_.BatchMode && IsGetVersionKeyword(batch_.CommandArg);
}

void AmpCore::LogLine(const QString& text)
{
    if (view_.log)
        view_.log(text);
    PrintLine(text);
}

void AmpCore::ReportError(const QString& text)
{
    // No message box in batch mode, where it would wait for an answer, nor once the core has
    // closed.
    if (batch_.BatchMode || Closed()) {
        LogLine(text);
        Say(text);
    } else {
        dialogs_.message(text);
    }
}

// --- Handlers ---

void AmpCore::BtnLoadClick()
{
    Guarded([this] { jobs_.LoadClick(); });
}

void AmpCore::btnAbortClick()
{
    Guarded([this] { jobs_.Abort(); });
}

void AmpCore::Interrupted()
{
    if (batch_.BatchMode)
        Guarded([this] { jobs_.Interrupt(); });
    else
        RequestClose();
}

void AmpCore::TmrMotorolaTimer()
{
    MainPumpTick(link_, conn_.AmpDevice.get(), conn_.DeviceOpen, ctx_.log);
}

void AmpCore::tmrEndProgTimer()
{
    jobs_.CountdownTick();
}

void AmpCore::TmrHidTimer()
{
    jobs_.ServiceTick();
}

// Batch mode: the start on the third tick; on the tick after the run is over,
// its result file and the close.
void AmpCore::Timer1Timer()
{
    jobs_.BatchTick();
    // The count stops at 0 and this test then fails, so the start is posted once. Posting lets the
    // job begin from the event loop rather than inside this tick.
    if (batch_.BatchMode && batch_.StartDelayTicks > 0) {
        if (--batch_.StartDelayTicks == 0)
            QCoreApplication::postEvent(this, new StartJobEvent(0, 0));
    }
    if (jobs_.state() == JobState::Ended) {
        // A result file that cannot be written is reported once; the run still
        // ends, or a calling program would wait for ever.
        jobs_.WriteErrorFile();
        RequestClose();
    }
}

void AmpCore::JvHidDeviceController1Arrival(const HidDevicePtr& device)
{
    discovery_.Arrival(device);
}

void AmpCore::JvHidDeviceController1Removal(const HidDevicePtr& device)
{
    discovery_.Removal(device);
}

void AmpCore::PassedOver(const HidDevicePtr& device)
{
    discovery_.PassedOver(device);
}

// Start messages, the batch start's 0 among them, arrive here with their parameter in lParam.
// Returning true marks them handled; the rest must reach QObject::event, which Qt's own events
// depend on.
bool AmpCore::event(QEvent* e)
{
    if (e->type() == StartJobEvent::kType) {
        const auto& start = static_cast<const StartJobEvent&>(*e);
        Guarded([&] { jobs_.StartMessage(start.lParam); });
        return true;
    }
    return QObject::event(e);
}

// --- The end ---

void AmpCore::RequestClose()
{
    // A view that sets close takes over the duty of calling Close(); until it does, the device is
    // not handed back.
    if (view_.close)
        view_.close();
    else
        Close();
}

void AmpCore::Close()
{
    // A run still waiting inside the event loop ends at its next pass, before it
    // can touch the device handed back below; nothing held starts any more.
    jobs_.WindowClosing();
    conn_.HandBack();
}

// The flag is set before the close is requested, so exitStatus reports ExitUsage even if the jobs
// count the run as over.
void AmpCore::EndWithoutResult(const QString& why)
{
    Say(why);
    Say(QStringLiteral("the job ended without a result; no result file was written"));
    endedWithoutResult_ = true;
    RequestClose();
}

int AmpCore::exitStatus() const
{
    if (!batch_.BatchMode)
        return ExitOk;
    // A batch run closed before its job was over counts as one without a result, so Succeeded is
    // asked only about a finished run.
    if (endedWithoutResult_ || !jobs_.runOver())
        return ExitUsage;
    return jobs_.Succeeded() ? ExitOk : ExitFailed;
}

} // namespace halvo
