#pragma once
// The station: the one engine of every run on several amplifiers. Each
// amplifier gets the job, run by a worker of its own. Each port is a state
// machine (StationPort.h): empty, working (its phase and percent), done or
// failed until the amplifier is removed. The station hears of arrivals and
// removals from the controller's hot-plug events alone; it never takes an
// amplifier itself.
//
// Its shift says which amplifiers get the job:
//   until stopped        every amplifier plugged into a free port (--station);
//   present at the start the amplifiers of the controller's first look, once
//                        it has settled (a gang, --all): each gets one job,
//                        its restart included; amplifiers that arrive later
//                        are passed over, and the shift ends once those jobs
//                        have ended.
//
// Stop: no new job starts, the running ones end, then the station ends. Abort
// (a second Stop): the running jobs are asked to end (each ends with -4 and
// writes its result file), and ended 15 seconds later if they have not.
// A signal: a station's first stops, a later one aborts; a gang's first aborts
// and a later one changes nothing.
//
// The station knows its followers only by what they hear (StationFollower):
// the lines of a headless run, the status descriptor, the record, the history,
// the window, the service manager and the journal. Its workers come from a
// function, so a test can stand in for the processes.
//
// Before it starts, a station may be given the ports it takes (takeOnly: any
// other amplifier is passed over, said once per port), and the shift it goes
// on with (resume: a shift kept across the lives of its process,
// StationShift.h).

#include "line/AmpList.h"
#include "line/StationPort.h"
#include "line/WorkerProcess.h"
#include "line/WorkerStatus.h"
#include "link/Selection.h"
#include "link/Clock.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace halvo {

struct StatusLine;

enum class StationShift {
    UntilStopped,     // every amplifier plugged in, until the station is stopped
    PresentAtStart,   // the amplifiers present at the start, one job each
};

// One port of the station, as the tiles of its window show it.
struct StationPort {
    QString port;
    PortMachine machine;
    ListedAmp amp;               // the amplifier on it now, or the last one
    WorkerOutcome job;           // the job running, or the last one
    int jobs = 0;                // the jobs run on this port so far
    QDateTime startedUtc;        // when the job began
    std::chrono::steady_clock::time_point started;
    std::unique_ptr<Worker> worker;
    StatusLineReader reader;

    PortState state() const { return machine.state(); }
    bool running() const { return worker && worker->running(); }
};

// The shift so far.
struct StationCounts {
    int done = 0;
    int failed = 0;
    // Done of done and failed, in percent; none before a job has ended.
    std::optional<double> yieldPercent() const;
};

// A shift that an earlier life of the station's process began: its counts,
// and the ports whose job had ended with the amplifier still on them. Such an
// amplifier found on its port when the station starts again is left alone, as
// it would have been; one whose job was running when the process died is not
// here, and gets a job as if newly plugged in.
struct KeptShift {
    struct EndedJob {
        QString port;
        QString usbSerial;            // the amplifier the job was for
        bool succeeded = false;
        std::optional<int> result;    // its result code, if it gave one
        double seconds = 0;
    };
    StationCounts counts;
    std::vector<EndedJob> ended;
};

class StationFollower {
public:
    virtual ~StationFollower() = default;
    // The station listens for amplifiers: the ones already plugged in have
    // arrived, each later one arrives as it is plugged in.
    virtual void listening() {}
    // A port changed: its state, the amplifier on it, its job's phase or progress.
    virtual void portChanged(const StationPort& /*port*/) {}
    // A job began on the port.
    virtual void jobStarted(const StationPort& /*port*/) {}
    // A status line of the port's worker.
    virtual void statusLine(const StationPort& /*port*/, const StatusLine& /*line*/) {}
    // The port's job ended: port.job holds its outcome.
    virtual void jobEnded(const StationPort& /*port*/) {}
    // The amplifier was taken off a port whose job had ended: the port is empty.
    virtual void removed(const StationPort& /*port*/) {}
    // No worker could be started for the port's job; its end follows. By
    // default a line of the station's own ("sim-2: why").
    virtual void workerNotStarted(const StationPort& port, const QString& why);
    // An amplifier arrived on the port while the station is stopping: it gets
    // no job. By default a line of the station's own (LeftAloneLine).
    virtual void leftAlone(const StationPort& port);
    // The amplifiers present at the start of the shift have their jobs (begun,
    // or ended already when no worker could be started): the station's ports.
    // Heard once, by a shift of the amplifiers present at its start only.
    virtual void rosterTaken() {}
    // An amplifier arrived on a port outside the shift (one that takes only
    // the amplifiers present at its start, or only the ports it was given):
    // it is left alone. Heard once per port.
    virtual void passedOver(const ListedAmp& /*amp*/) {}
    // A line of the station's own.
    virtual void said(const QString& /*text*/) {}
    // Stop: no job starts any more. `aborting`: the running ones are ended.
    virtual void stopping(bool /*aborting*/) {}
    // The shift is over: no job runs and none starts.
    virtual void ended() {}
};

class Station {
public:
    // A worker for the job on `port`, or null with *error saying why it could
    // not be started.
    using StartWorker = std::function<std::unique_ptr<Worker>(const StationPort& port, QString* error)>;

    Station(HidController& controller, Clock& clock, StartWorker startWorker,
            StationShift shift = StationShift::UntilStopped);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Each follower hears every event, in the order they were added, until
    // it leaves; a follower leaves before it goes.
    void follow(StationFollower* follower);
    void unfollow(StationFollower* follower);
    // Before start(): only the amplifiers one of `ports` matches get jobs; an
    // amplifier on any other port is passed over (passedOver).
    void takeOnly(std::vector<AmpSelector> ports);
    // Before start(): goes on with a shift an earlier life of the process
    // began (KeptShift): its counts, and its ended jobs, which count only
    // until the controller's first look has settled: an amplifier that
    // arrives later is a new plug-in. A job that was running then is no job of
    // the shift's: its amplifier gets a new one.
    void resume(const KeptShift& shift);
    // Starts listening to the controller and starts it: the amplifiers already
    // plugged in arrive first. A shift of the amplifiers present at its start
    // gives them their jobs once the controller's first look has settled (at
    // most kSettleMaxMs on the station's clock), and then stops.
    void start();
    // No new job; the station ends once the running jobs have ended.
    void stop();
    // Stop, and every running job is aborted.
    void abort();
    // Ctrl-C, SIGTERM or SIGHUP: a station's first one stops it and a later
    // one aborts; a gang's first aborts every job (one that comes before its
    // jobs have begun does so once they have) and a later one changes nothing.
    void interrupt(int signal);
    // A line of the station's own, to every follower.
    void say(const QString& text);

    bool stopping() const { return stopping_; }
    bool aborting() const { return aborting_; }
    bool over() const { return over_; }
    // A signal came.
    bool interrupted() const { return interrupted_; }
    int running() const;
    // The ports in the order the station first saw an amplifier on each.
    const std::vector<std::unique_ptr<StationPort>>& ports() const { return ports_; }
    const StationCounts& counts() const { return counts_; }
    int jobsStarted() const { return jobsStarted_; }
    // Amplifiers done per hour, from the start of the shift's first job to now;
    // none before one is done.
    std::optional<double> perHour() const;
    // Every job of the shift did what was asked, and there was at least one.
    bool everyJobDone() const;
    Clock& clock() { return clock_; }
    // The job's seconds so far (running) or its length (ended).
    double seconds(const StationPort& port) const;
    // The line that says why no worker could be started for the port's job.
    static QString NotStartedLine(const StationPort& port, const QString& why);
    // The line that says an amplifier arrived on the port while the station
    // was stopping.
    static QString LeftAloneLine(const StationPort& port);

    static constexpr int kKillAfterMs = 15000;

private:
    void arrived(const HidDevicePtr& device);
    void takeTheRoster();
    void removedDevice(const HidDevicePtr& device);
    void startJob(StationPort& port);
    void statusBytes(StationPort& port, std::string_view bytes);
    void workerEnded(StationPort& port, int waitStatus);
    void jobEnded(StationPort& port);
    void tick(StationPort& port);
    void scheduleTick(StationPort& port);
    void endIfOver();
    StationPort& portNamed(const QString& name);
    int64_t nowMs() const;
    template <typename F> void each(F&& f);

    HidController& controller_;
    Clock& clock_;
    StartWorker startWorker_;
    StationShift shift_;
    std::chrono::steady_clock::time_point origin_;
    std::optional<std::chrono::steady_clock::time_point> firstJob_;
    std::vector<StationFollower*> followers_;
    std::vector<std::unique_ptr<StationPort>> ports_;
    // What was left out of the shift, said once each: the node of an
    // amplifier that no port names, the port of one outside a gang's roster.
    std::set<QString> leftOutSaid_;
    std::vector<AmpSelector> takeOnly_;
    // A resumed shift's ended jobs, by port, until the first look has settled.
    std::vector<KeptShift::EndedJob> kept_;
    std::optional<FirstLook> keptLook_;
    // A shift of the amplifiers present at its start: the controller's first
    // look, awaited, and what it found, in the order they arrived, until the
    // roster is taken.
    std::optional<FirstLook> firstLook_;
    std::vector<ListedAmp> found_;
    bool rosterTaken_ = false;
    std::optional<int> signalBeforeTheRoster_;
    StationCounts counts_;
    int jobsStarted_ = 0;
    bool stopping_ = false;
    bool aborting_ = false;
    bool over_ = false;
    bool interrupted_ = false;
    // Posted work holds only a weak reference: it does nothing once the
    // station is gone.
    std::shared_ptr<Station*> self_;
};

} // namespace halvo
