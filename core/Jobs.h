#pragma once
// The jobs of the program: load and program (the file, the boot-loader
// upgrade, the image, the programming run, and the Load button's second pass
// after an upgrade), the "getversion" job of batch mode, the serial-number
// service and Abort. They start from the window's buttons, from start messages
// and from the arrival of an amplifier, one exchange with the amplifier at a
// time (ExchangeGate).
//
// A job moves through one set of states (JobState): Idle, Running, Finishing
// once the amplifier has accepted an image, one of two waits while its
// amplifier restarts, Ended once a batch run is over, and Closed. Every run
// ends in one place, End(), which sets the result code and decides what
// follows: the wait for the amplifier's return, the end of a batch run, or
// Idle. The two waits for the return are two states, because what the return
// brings differs: AwaitingReturn, a batch run whose result stands and which
// waits to hear the programmed amplifier's new versions (ended by the return,
// Abort, a signal or its time limit, each into Ended, or by the close; its
// result stands either way); and
// AwaitingSecondPass, the Load button's job after a boot-loader upgrade, still
// running, whose second pass programs the operator's file once the amplifier
// is back (ended by that pass, Abort or the close).
//
// The job's steps live by kind: ProgramJob.cpp (load and program),
// VersionJobs.cpp ("getversion", the arrival's query, the serial-number
// service); this file holds what starts, steers and ends them.

#include "core/Dialogs.h"
#include "core/ExchangeGate.h"
#include "core/FileCheck.h"
#include "core/JobEvents.h"
#include "link/Clock.h"
#include "protocol/SRecord.h"
#include "services/Exchange.h"
#include "services/SerialService.h"
#include "services/VersionQuery.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvo {

inline constexpr const char* kUpgradeFileName = "KOVUpgrade.up";
inline constexpr const char* kIncompleteFileText = "Not a complete firmware file, nothing was programmed";
inline constexpr const char* kAcceptedAbortText =
    "The amplifier has accepted the image: Abort no longer applies, it is finishing";
inline constexpr const char* kAcceptedInterruptText =
    "Interrupted after the amplifier accepted the image: the run ends without the rest of the pause";
inline constexpr const char* kNoReturnText =
    "The amplifier did not come back after its restart: its new versions are not known";

struct BatchState {
    QString CommandArg;
    bool BatchMode = false;
    int32_t StartDelayTicks = 3;
    int32_t ResultCode = 0;
    // The batch job is "getversion" (CommandArg in any ASCII letter case),
    // decided once, when the command line is taken.
    bool VersionJob = false;
};

// What a job shows and asks of whoever shows the core.
struct JobWindow {
    std::function<void(const QString&)> log;
    std::function<void(int)> progress;              // ProgressBar1, 0 to 1000
    std::function<void(const QString&)> counter;    // EdtCount
    std::function<void(bool)> enableLoad;           // BtnLoad
    std::function<void()> toFront;                  // the application's window to the front
    // A batch run with nobody to see its window ended without a result.
    std::function<void(const QString& why)> endWithoutResult;
    // Runs work on a later pass of the event loop, outside every handler running
    // now, with its errors reported as a handler's are.
    std::function<void(std::function<void()>)> later;
};

enum class JobState {
    Idle,            // no job: the window waits for the operator, a batch run for its start
    Running,         // a job runs; while it exchanges messages it holds the gate
    Finishing,       // the amplifier accepted the image and is told to boot it: Abort no longer applies
    // A batch run's result stands; it waits for the programmed amplifier to
    // come back and report its new versions, at most kReturnWaitTicks. No job
    // starts meanwhile.
    AwaitingReturn,
    // The Load button's upgrade pass is done; the job waits for the amplifier's
    // return to program the operator's file.
    AwaitingSecondPass,
    Ended,           // a batch run is over: Timer1's next tick writes its result file and closes
    Closed,          // the core closed: no job starts any more
};
const char* JobStateName(JobState state);

class Jobs {
public:
    // `events` hears of every job's stages, progress, versions and result.
    Jobs(LinkContext& ctx, Dialogs& dialogs, VersionInfo& versions, SerialState& serial, BatchState& batch,
         Timer& tmrHid, Timer& tmrEndProg, JobWindow window, JobEvents& events);

    // --- What starts and steers jobs ---
    // "Load File": waits its turn while an exchange runs, once, with the button off.
    void LoadClick();
    // The start message: 0 the load-and-program job, 1 the serial-number service.
    void StartMessage(intptr_t lParam);
    // "Abort". Once the amplifier has accepted the image it changes nothing:
    // the run ends as it would have.
    void Abort();
    // A termination signal in batch mode: Abort, except that once the amplifier
    // has accepted the image the run ends at once with its result, without
    // the rest of the pause or the wait for the amplifier's return.
    void Interrupt();
    // An amplifier arrived, and was taken.
    void AmplifierArrived() { ++ampArrivals_; }
    // An amplifier arrived that process `pid` holds (0: one that cannot be told).
    void AmplifierInUse(int pid) { events_.inUse(pid); }
    // The version query of an amplifier that arrived: runs, or waits its turn.
    void QueryArrivedVersions();
    // The arrival is handled; `queried`: its version query was asked for, and
    // the amplifier counts as back once that query has run.
    void ArrivalHandled(bool queried);
    // The connection went with a removed device.
    void ConnectionLost();
    // tmrEndProg and TmrHid.
    void CountdownTick();
    void ServiceTick();
    // The core closes: nothing waiting starts any more.
    void WindowClosing();
    // Without a display nobody can close a window left open (main decides).
    void setHeadless(bool headless) { headless_ = headless; }
    // Batch mode: after a programming run that succeeded, the run ends only
    // once the amplifier is back from its restart and has reported its new
    // versions, or after kReturnWaitTicks without it.
    void setWaitForReturn(bool wait) { waitForReturn_ = wait; }
    // A station's worker programs the station's own copy of the image: its jobs
    // name `shown`, the file the station read the image from, wherever they
    // would name `copy`.
    void showFileAs(const QString& copy, const QString& shown);
    // The release policy every file of a load-and-program run is judged by
    // (core/ReleasePolicy.h): where its signature lies, the trusted keys, and
    // whether a signature is required and older images allowed.
    void setRelease(ReleaseSettings release) { release_ = std::move(release); }
    // Timer1's tick.
    void BatchTick();
    static constexpr int kReturnWaitTicks = 150;   // of Timer1: 30 s

    // --- The driver and its parts, by the names the system gives them ---
    void LoadAndProgram();
    bool LoadSRecordFile();
    bool QueryVersionToFile();
    void WriteErrorFile();
    void WriteVersionFile(const std::string& text);

    // --- What the window and tests see ---
    JobState state() const { return state_; }
    // Told of every change of state, in order.
    std::function<void(JobState)> stateChanged;
    const ExchangeGate& gate() const { return gate_; }
    bool exchangeRunning() const { return gate_.busy(); }
    // A job runs: also the Load button's, while its second pass waits for the
    // amplifier's return.
    bool jobRunning() const
    {
        return state_ == JobState::Running || state_ == JobState::Finishing || state_ == JobState::AwaitingSecondPass;
    }
    bool serialServiceRunning() const { return service_.running(); }
    uint64_t ampArrivals() const { return ampArrivals_; }
    const QString& FirmwareFileName() const { return firmwareFileName_; }
    const QString& PendingFileName() const { return pendingFileName_; }
    // A batch run is over with its result: it ended, and may have closed since.
    // A run closed while it waited for its amplifier's return has its result
    // too: the wait only adds the versions after.
    bool runOver() const
    {
        return state_ == JobState::Ended ||
               (state_ == JobState::Closed && (closedIn_ == JobState::Ended || closedIn_ == JobState::AwaitingReturn));
    }
    // Batch mode: the job did what was asked (its result code 0, its result
    // files written, and for "getversion" the versions in AmpVersion.txt).
    bool Succeeded() const;

private:
    // --- States ---
    // Moves to `state` as the rules allow: nothing leaves Closed, and Ended
    // only closes.
    void Enter(JobState state);
    void Set(JobState state);
    // A job handler's lifetime is Running. A job may run nested inside another's
    // wait (the service waits for an amplifier, the Load button for its
    // return): when it is over, the outer one's state stands again, unless the
    // inner one's end decided what follows.
    // `after`: the state the job leaves behind when its end decided nothing,
    // instead of the one it found.
    class JobScope {
    public:
        explicit JobScope(Jobs& jobs, std::optional<JobState> after = std::nullopt);
        ~JobScope();
        JobScope(const JobScope&) = delete;
        JobScope& operator=(const JobScope&) = delete;

    private:
        Jobs& jobs_;
        JobState before_;
    };
    // No job may start any more: a batch run has its result, or the core closed.
    bool Stopped() const { return state_ == JobState::Ended || state_ == JobState::Closed; }

    // --- Jobs started, and their steps ---
    void LoadClickNow();
    void SecondPass();
    void RunStartJob();
    void StartSerialService();
    void QueryVersionsNow();
    void GetVersion();
    std::optional<QString> ChooseFile();
    void DecideUpgrade();
    // The size window; false when the run ends here.
    bool SizeAccepted(const FileCheck& examined, const QString& extension);
    // No silent downgrade: false, with the run ended, when the signed image
    // is older than the amplifier's firmware and older images are not allowed.
    bool VersionAccepted();
    void ProgramLoadedImage();
    // A run ended by one of its three expected failures.
    void EndRunWith(int32_t resultCode, const char* logLine);

    // --- The end of a run ---
    // The one way a run ends: its result code (none: the code stands), and what
    // follows it.
    void End(std::optional<int32_t> resultCode);
    // A job begins and ends for those who follow jobs (the history): each one
    // begun is ended once.
    void BeginJob(JobKind kind, const QString& file);
    void EndJob(int32_t resultCode);

    // --- The amplifier's return ---
    // The Load button's second pass, once its amplifier is back and settled.
    void MaybeStartSecondPass();
    // An amplifier arrived after the finish message and is settled: it is back.
    void ReturnSeen(bool versionsRead);
    // A batch run's wait ends without the return, as `logLine` says.
    void StopAwaitingReturn(const char* logLine);
    bool ProgrammedAmplifierIsBack() const;

    // --- Result files ---
    // A result file write that fails is reported once per file; the run goes on.
    bool TryWriteResult(const char* fileName, const std::vector<std::string>& lines);

    LinkContext& ctx_;
    Dialogs& dialogs_;
    VersionInfo& versions_;
    SerialState& serial_;
    BatchState& batch_;
    Timer& tmrEndProg_;
    JobWindow window_;
    JobEvents& events_;
    SerialService service_;
    ExchangeGate gate_;

    JobState state_ = JobState::Idle;
    JobState closedIn_ = JobState::Idle;   // the state the core closed in
    // What the waits for the return keep, each set afresh as its state is entered.
    int returnTicksLeft_ = 0;         // AwaitingReturn: Timer1's ticks to its time limit
    bool secondPassQueued_ = false;   // AwaitingSecondPass: the pass waits its turn at the gate
    bool headless_ = false;
    bool waitForReturn_ = false;

    // The file and the image, as the system names them.
    std::unique_ptr<FirmwareImage> image_;   // zero at start, never cleared
    uint16_t imageCrc_ = 0;
    QString firmwareFileName_;
    QString pendingFileName_;
    QString copyShown_, shownFile_;   // showFileAs, in the form a job's row names files
    ReleaseSettings release_;
    bool loadHalted_ = false;
    bool abortPressed_ = false;
    // The file of the running load-and-program run, as judged.
    FileCheck file_;
    // A signal asked the Finishing pause to end now.
    bool cutPause_ = false;

    // The job the history follows, from BeginJob to EndJob.
    struct OpenJob {
        JobKind kind = JobKind::Program;
        DeviceStrings amplifier;   // as it arrived
    };
    std::optional<OpenJob> open_;
    // The amplifier of the last programming run that succeeded, until it is
    // back and has told its new version.
    std::optional<DeviceStrings> programmed_;
    uint64_t ampArrivals_ = 0;
    uint64_t arrivalMark_ = 0;     // arrivals seen when the last finish message went out

    // The result files of a batch run.
    struct ResultFiles {
        bool errorWritten = false;      // LdrError.txt, at its last write
        bool versionsWritten = false;   // AmpVersion.txt holds the versions
        bool failed = false;            // a write failed
        std::set<std::string> reported; // files whose failure was said
    } results_;
};

} // namespace halvo
