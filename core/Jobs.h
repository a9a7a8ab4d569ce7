#pragma once
// The jobs of the program: load and program (the file, the boot-loader
// upgrade, the image, the programming run, and the Load button's second pass
// after an upgrade), the "getversion" job of batch mode, the serial-number
// service and Abort. They start from the window's buttons, from start messages
// and from the arrival of an amplifier, one exchange with the amplifier at a
// time (ExchangeGate). Every run ends in one place, End(), which sets the
// result code and, in batch mode, asks for the close.

#include "core/Dialogs.h"
#include "core/ExchangeGate.h"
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

struct BatchState {
    QString CommandArg;
    bool BatchMode = false;
    int32_t StartDelayTicks = 3;
    bool CloseRequested = false;
    int32_t ResultCode = 0;
};

// What a job shows in the window and asks of it.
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
    // An amplifier arrived.
    void AmplifierArrived() { ++ampArrivals_; }
    // An amplifier arrived that process `pid` holds (0: one that cannot be told).
    void AmplifierInUse(int pid) { events_.inUse(pid); }
    // The version query of an amplifier that arrived: runs, or waits its turn.
    void QueryArrivedVersions();
    // The connection went with a removed device.
    void ConnectionLost();
    // tmrEndProg and TmrHid.
    void CountdownTick();
    void ServiceTick();
    // The window closes: nothing waiting starts any more.
    void WindowClosing();
    // Without a display nobody can close a window left open (main decides).
    void setHeadless(bool headless) { headless_ = headless; }
    // Batch mode: after a programming run that succeeded, the run ends only
    // once the amplifier is back from its restart and has reported its new
    // versions, or after kReturnWaitTicks without it.
    void setWaitForReturn(bool wait) { waitForReturn_ = wait; }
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
    const ExchangeGate& gate() const { return gate_; }
    bool exchangeRunning() const { return gate_.busy(); }
    bool jobRunning() const { return jobsRunning_ > 0; }
    bool waitingForReturn() const { return waitingForReturn_; }
    bool serialServiceRunning() const { return service_.running(); }
    uint64_t ampArrivals() const { return ampArrivals_; }
    const QString& FirmwareFileName() const { return firmwareFileName_; }
    const QString& PendingFileName() const { return pendingFileName_; }
    bool AbortPressed() const { return abortPressed_; }
    // Batch mode: the job did what was asked (its result code 0, its result
    // files written, and for "getversion" the versions in AmpVersion.txt).
    bool Succeeded() const;

private:
    // The steps of a load-and-program run.
    std::optional<QString> ChooseFile();
    void DecideUpgrade();
    // The size window; false when the run ends here.
    bool SizeAccepted(int32_t size, const QString& extension);
    void ProgramLoadedImage();
    void GetVersion();

    // The one way a run ends: its result code (none: the code stands), and in
    // batch mode the close request, after which no job starts any more.
    void End(std::optional<int32_t> resultCode);
    // A job begins and ends for those who follow jobs (the history): each one
    // begun is ended once.
    void BeginJob(JobKind kind, const QString& file);
    void EndJob(int32_t resultCode);
    bool ProgrammedAmplifierIsBack() const;
    void EndReturnWait(const char* logLine);
    // A run ended by one of its three expected failures.
    void EndRunWith(int32_t resultCode, const char* logLine);

    void LoadClickNow();
    void RunStartJob();
    void StartSerialService();
    void QueryVersionsNow();

    // A result file write that fails is reported once per file; the run goes on.
    bool TryWriteResult(const char* fileName, const std::vector<std::string>& lines);

    // Counts a job as running for its lifetime.
    class Running {
    public:
        explicit Running(Jobs& j) : j_(j) { ++j_.jobsRunning_; }
        ~Running() { --j_.jobsRunning_; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        Jobs& j_;
    };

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

    std::unique_ptr<FirmwareImage> image_;   // zero at start, never cleared
    uint16_t imageCrc_ = 0;
    QString firmwareFileName_;
    QString pendingFileName_;
    bool loadHalted_ = false;
    bool abortPressed_ = false;

    int jobsRunning_ = 0;
    bool waitingForReturn_ = false;
    uint64_t ampArrivals_ = 0;
    uint64_t arrivalMark_ = 0;     // arrivals seen when the last finish message went out
    bool closing_ = false;
    bool headless_ = false;
    std::set<std::string> resultFailuresReported_;
    bool errorFileWritten_ = false;
    bool jobOpen_ = false;
    JobKind jobKind_ = JobKind::Program;
    DeviceStrings programmed_;     // the amplifier of the last job, as it arrived
    bool returnPending_ = false;   // the last programming run succeeded; its amplifier is not back yet
    bool waitForReturn_ = false;
    int returnWaitTicks_ = 0;      // > 0 while a batch run waits for the return
    bool versionsWritten_ = false;
    bool resultWriteFailed_ = false;
    bool imageAccepted_ = false;   // the running programming run's image was accepted
    bool endPauseNow_ = false;     // a signal asks the finishing pause to end
};

} // namespace halvo
