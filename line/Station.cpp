/*
 * Turns the controller's arrivals and removals, the workers' output and exits, and timed ticks
 * into events for the state machine of the port concerned, starts a job where that machine asks
 * for one, and tells the followers. A job runs from startJob() through statusBytes() and
 * workerEnded() to jobEnded(), which counts it and lets endIfOver() decide whether the shift is
 * over. A shift of the amplifiers present at the start gathers them in found_ until
 * takeTheRoster() gives them their jobs and stops the station. The flags stopping_, aborting_ and
 * over_ are set once and not taken back.
 */
#include "line/Station.h"

#include "core/SafeFiles.h"
#include "core/StatusLine.h"
#include "link/Connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace halvo {

namespace {

// sigabbrev_np() gives the name without its prefix, "TERM" for SIGTERM, and null for a number it
// does not know.
QString SignalName(int signal)
{
    const char* name = sigabbrev_np(signal);
    return QString::fromLatin1(name ? name : "signal");
}

} // namespace

// The default speaks to this follower's own said() alone, not to the others through
// Station::say(). A follower that overrides it therefore gets no line unless it makes one.
void StationFollower::workerNotStarted(const StationPort& port, const QString& why)
{
    said(Station::NotStartedLine(port, why));
}

void StationFollower::leftAlone(const StationPort& port)
{
    said(Station::LeftAloneLine(port));
}

QString Station::NotStartedLine(const StationPort& port, const QString& why)
{
    return port.port + QStringLiteral(": ") + why;
}

QString Station::LeftAloneLine(const StationPort& port)
{
    return QStringLiteral("%1: an amplifier arrived (USB serial %2) while the station is stopping: left alone")
        .arg(port.port, port.amp.usbSerial);
}

// Nine done and one failed give 90. The factor 100.0 comes first so that the division is not one
// of integers.
std::optional<double> StationCounts::yieldPercent() const
{
    if (done + failed == 0)
        return std::nullopt;
    return 100.0 * done / (done + failed);
}

Station::Station(HidController& controller, Clock& clock, StartWorker startWorker, StationShift shift)
    : controller_(controller),
      clock_(clock),
      startWorker_(std::move(startWorker)),
      shift_(shift),
      origin_(clock.now()),
      self_(std::make_shared<Station*>(this))
{
}

// The controller outlives the station, and its event functions hold a bare `this`, so they are
// taken back first. Dropping self_ then makes every posted callback's lock() fail.
Station::~Station()
{
    controller_.setEvents({});
    self_.reset();
}

void Station::follow(StationFollower* follower)
{
    if (follower)
        followers_.push_back(follower);
}

void Station::unfollow(StationFollower* follower)
{
    std::erase(followers_, follower);
}

// Walks the vector itself, so a follower must not call follow() or unfollow() from inside an
// event: that could invalidate the loop's iterator.
template <typename F> void Station::each(F&& f)
{
    for (StationFollower* follower : followers_)
        f(*follower);
}

void Station::takeOnly(std::vector<AmpSelector> ports)
{
    takeOnly_ = std::move(ports);
}

// The jobs counted earlier are also entered as started; otherwise everyJobDone(), which compares
// the two numbers, could not hold for a resumed shift.
void Station::resume(const KeptShift& shift)
{
    counts_ = shift.counts;
    jobsStarted_ = shift.counts.done + shift.counts.failed;
    kept_ = shift.ended;
}

// The event functions are set before the controller starts, because the amplifiers already plugged
// in are reported as arrivals too and would otherwise be missed.
void Station::start()
{
    HidController::Events events;
    events.arrival = [this](const HidDevicePtr& device) { arrived(device); };
    events.removal = [this](const HidDevicePtr& device) { removedDevice(device); };
    controller_.setEvents(std::move(events));
    controller_.start();
    if (shift_ == StationShift::PresentAtStart)
        firstLook_.emplace(controller_, clock_, [this] { takeTheRoster(); });
    if (!kept_.empty())
        keptLook_.emplace(controller_, clock_, [this] { kept_.clear(); });
    each([&](StationFollower& f) { f.listening(); });
}

void Station::takeTheRoster()
{
    if (rosterTaken_ || over_)
        return;
    rosterTaken_ = true;
    for (const ListedAmp& amp : found_)
        portNamed(amp.port).amp = amp;
    found_.clear();
    // A job whose worker cannot be started ends inside startJob(). The shift does not end with it
    // while later ports still wait for theirs, because stop() is called only after this loop and
    // endIfOver() does nothing before that.
    for (const auto& p : ports_) {
        PortEvent event{PortEvent::Kind::Arrival, nowMs()};
        event.stopping = stopping_;
        if (p->machine.step(event) == PortAction::StartJob)
            startJob(*p);
        each([&](StationFollower& f) { f.portChanged(*p); });
    }
    each([&](StationFollower& f) { f.rosterTaken(); });
    // No job starts from now on: the shift ends once these have ended.
    stop();
    // The held signal is taken out before interrupt() is called, since interrupt() ignores any
    // signal while one is held.
    if (const std::optional<int> signal = std::exchange(signalBeforeTheRoster_, std::nullopt))
        interrupt(*signal);
}

// Milliseconds since the station was made. The port machines get their event times on this scale,
// and scheduleTick() reads their next tick on it.
int64_t Station::nowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - origin_).count();
}

int Station::running() const
{
    int n = 0;
    for (const auto& p : ports_)
        n += p->running() ? 1 : 0;
    return n;
}

// Twelve done an hour and a half after the first job began give 8. At the very instant of that
// start the hours are zero, and there is no rate rather than a division by zero.
std::optional<double> Station::perHour() const
{
    if (!firstJob_ || counts_.done == 0)
        return std::nullopt;
    const double hours = std::chrono::duration<double>(clock_.now() - *firstJob_).count() / 3600.0;
    return hours > 0 ? std::optional<double>(counts_.done / hours) : std::nullopt;
}

// A running job is in jobsStarted_ but in neither count, so this stays false until it has ended.
bool Station::everyJobDone() const
{
    return counts_.done > 0 && counts_.failed == 0 && counts_.done == jobsStarted_;
}

double Station::seconds(const StationPort& port) const
{
    if (port.jobs == 0)
        return 0;
    if (port.job.ended())
        return port.job.seconds.count();
    return std::chrono::duration<double>(clock_.now() - port.started).count();
}

void Station::say(const QString& text)
{
    each([&](StationFollower& f) { f.said(text); });
}

// Finds the port or adds it at the end. Each port is allocated on its own and none is erased, so
// the StationPort pointers held by worker and clock callbacks stay valid when the vector grows.
StationPort& Station::portNamed(const QString& name)
{
    for (const auto& p : ports_)
        if (p->port == name)
            return *p;
    ports_.push_back(std::make_unique<StationPort>());
    ports_.back()->port = name;
    return *ports_.back();
}

void Station::arrived(const HidDevicePtr& device)
{
    if (!device || !IsAmplifier(device->manufacturer()) || over_)
        return;
    const QString name = QString::fromStdString(device->port());
    // Ports are told apart by name alone, so an amplifier without one cannot be followed. Its node
    // serves as the key that keeps the line from being said twice.
    if (name.isEmpty()) {
        const QString node = QString::fromStdString(device->location());
        if (leftOutSaid_.insert(node).second)
            say(QStringLiteral("The amplifier at %1 has no USB port that names it: left out").arg(node));
        return;
    }
    if (!takeOnly_.empty() && std::none_of(takeOnly_.begin(), takeOnly_.end(), [&](const AmpSelector& s) {
            return s.matches(device->strings());
        })) {
        if (leftOutSaid_.insert(name).second)
            each([&](StationFollower& f) { f.passedOver(ListedAmpOf(*device)); });
        return;
    }
    if (shift_ == StationShift::PresentAtStart) {
        if (!rosterTaken_) {
            // The first look: the roster is taken once it has settled.
            if (std::none_of(found_.begin(), found_.end(), [&](const ListedAmp& a) { return a.port == name; }))
                found_.push_back(ListedAmpOf(*device));
            return;
        }
        // A port of the roster goes on to the machine below: this is how a gang's own amplifier
        // comes back after its restart.
        if (std::none_of(ports_.begin(), ports_.end(), [&](const auto& p) { return p->port == name; })) {
            if (leftOutSaid_.insert(name).second)
                each([&](StationFollower& f) { f.passedOver(ListedAmpOf(*device)); });
            return;
        }
    }
    StationPort& port = portNamed(name);
    const PortState before = port.state();
    PortEvent event{PortEvent::Kind::Arrival, nowMs()};
    event.stopping = stopping_;
    // The amplifier a resumed shift's job had ended on, still on its port.
    std::optional<KeptShift::EndedJob> endedBefore;
    // A kept job counts only for the same USB serial string on the same port, and only while that
    // port is empty. Another amplifier there is treated as newly plugged in.
    if (before == PortState::Empty) {
        const auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const KeptShift::EndedJob& job) {
            return job.port == name && job.usbSerial == QString::fromStdString(device->serialNumber());
        });
        if (kept != kept_.end()) {
            endedBefore = *kept;
            event.endedBefore = kept->succeeded;
        }
    }
    // Erased whether it matched or not, so a kept job can apply to the first arrival on its port
    // only.
    std::erase_if(kept_, [&](const KeptShift::EndedJob& job) { return job.port == name; });
    const PortAction action = port.machine.step(event);
    // An arrival that asks for nothing on an occupied port leaves port.amp as it was.
    if (before == PortState::Empty || action != PortAction::None)
        port.amp = ListedAmpOf(*device);
    // Rebuilds an outcome for followers to show. The counts are left alone because resume() has
    // already taken this job in, and the exit status is only 0 or 1 because the kept record holds
    // no more than success or failure.
    if (endedBefore) {
        port.job = WorkerOutcome{};
        port.job.amp = port.amp;
        port.job.result = endedBefore->result;
        port.job.exitStatus = endedBefore->succeeded ? 0 : 1;
        port.job.seconds = std::chrono::duration<double>(endedBefore->seconds);
        port.jobs = 1;
        say(QStringLiteral("%1: the job on this amplifier (USB serial %2) ended before the station started again: "
                           "left alone until it is taken off")
                .arg(port.port, port.amp.usbSerial));
    }
    switch (action) {
    case PortAction::StartJob:
        startJob(port);
        break;
    case PortAction::LeftAlone:
        each([&](StationFollower& f) { f.leftAlone(port); });
        break;
    case PortAction::None:
        break;
    }
    each([&](StationFollower& f) { f.portChanged(port); });
}

void Station::removedDevice(const HidDevicePtr& device)
{
    if (!device || !IsAmplifier(device->manufacturer()) || over_)
        return;
    const QString name = QString::fromStdString(device->port());
    // Before the roster is taken no port exists yet, so an amplifier that goes is merely struck
    // from the list and gets no job.
    if (shift_ == StationShift::PresentAtStart && !rosterTaken_) {
        std::erase_if(found_, [&](const ListedAmp& a) { return a.port == name; });
        return;
    }
    for (const auto& p : ports_) {
        if (p->port != name)
            continue;
        const PortState before = p->state();
        p->machine.step({PortEvent::Kind::Removal, nowMs()});
        // Followers hear removed() only when a finished port becomes empty at once. If the machine
        // holds its state for now, tick() reports the removal later.
        if (p->state() == PortState::Empty && before != PortState::Empty && before != PortState::Working)
            each([&](StationFollower& f) { f.removed(*p); });
        each([&](StationFollower& f) { f.portChanged(*p); });
        return;
    }
}

void Station::startJob(StationPort& port)
{
    port.job = WorkerOutcome{};
    port.job.amp = port.amp;
    port.reader = StatusLineReader{};
    port.started = clock_.now();
    port.startedUtc = QDateTime::currentDateTimeUtc();
    // Set by the first job of this process and kept, as perHour() measures from it.
    if (!firstJob_)
        firstJob_ = port.started;
    // Counted before a worker is asked for, so a job that could not be started still counts as
    // one, and jobEnded() adds it to the failed.
    ++port.jobs;
    ++jobsStarted_;
    // The worker of the last job goes: it has ended, and this is not its callback.
    port.worker.reset();
    each([&](StationFollower& f) { f.jobStarted(port); });

    QString error;
    // On failure the followers hear jobStarted, workerNotStarted and jobEnded in that order, all
    // before startJob() returns.
    std::unique_ptr<Worker> worker = startWorker_(port, &error);
    if (!worker) {
        port.job.notStartedBecause(error);
        each([&](StationFollower& f) { f.workerNotStarted(port, error); });
        jobEnded(port);
        return;
    }
    StationPort* p = &port;
    worker->status = [this, p](std::string_view bytes) { statusBytes(*p, bytes); };
    worker->ended = [this, p](int waitStatus) { workerEnded(*p, waitStatus); };
    port.worker = std::move(worker);
}

// Bytes come in arbitrary pieces, and the reader puts the lines together. Three status lines in
// one piece give three statusLine() calls but a single portChanged(); text that does not parse is
// dropped.
void Station::statusBytes(StationPort& port, std::string_view bytes)
{
    bool any = false;
    port.reader.take(bytes, [&](std::string_view text) {
        const std::optional<StatusLine> line = ParseStatusLine(text);
        if (!line)
            return;
        port.job.take(*line);
        any = true;
        each([&](StationFollower& f) { f.statusLine(port, *line); });
    });
    if (any)
        each([&](StationFollower& f) { f.portChanged(port); });
}

void Station::workerEnded(StationPort& port, int waitStatus)
{
    // What the reader still hands over goes into the outcome before exited() does, so that a last
    // line is not lost when the exit is judged.
    port.reader.finish([&](std::string_view text) {
        if (const std::optional<StatusLine> line = ParseStatusLine(text)) {
            port.job.take(*line);
            each([&](StationFollower& f) { f.statusLine(port, *line); });
        }
    });
    port.job.exited(waitStatus);
    jobEnded(port);
}

// The end of every job, whether its worker ran or could not be started. The machine and the counts
// are brought up to date before the followers hear of it, so they read the new state; endIfOver()
// comes last, so that ended() follows the last jobEnded().
void Station::jobEnded(StationPort& port)
{
    port.job.seconds = clock_.now() - port.started;
    PortEvent event{PortEvent::Kind::JobEnded, nowMs()};
    event.succeeded = port.job.succeeded();
    // Versions reported after the result come from the amplifier back from its restart.
    event.returned = !port.job.versionAfter.isEmpty();
    port.machine.step(event);
    (event.succeeded ? counts_.done : counts_.failed)++;
    scheduleTick(port);
    each([&](StationFollower& f) { f.jobEnded(port); });
    each([&](StationFollower& f) { f.portChanged(port); });
    endIfOver();
}

void Station::scheduleTick(StationPort& port)
{
    const std::optional<int64_t> at = port.machine.nextTickMs();
    if (!at)
        return;
    std::weak_ptr<Station*> self = self_;
    StationPort* p = &port;
    // A machine due at 12000 ms, asked at 11500, is posted for 500 ms later; a time already past
    // becomes 0.
    clock_.post(int(std::max<int64_t>(*at - nowMs(), 0)), [self, p] {
        if (auto s = self.lock())
            (*s)->tick(*p);
    });
}

void Station::tick(StationPort& port)
{
    const PortState before = port.state();
    port.machine.step({PortEvent::Kind::Tick, nowMs()});
    // A tick that changes nothing stays silent. A change of state here means that the amplifier is
    // gone for good, and is told as a removal.
    if (port.state() != before) {
        each([&](StationFollower& f) { f.removed(port); });
        each([&](StationFollower& f) { f.portChanged(port); });
    }
}

void Station::stop()
{
    if (stopping_ || over_)
        return;
    stopping_ = true;
    each([&](StationFollower& f) { f.stopping(false); });
    // Ended from the loop, not from inside the caller.
    std::weak_ptr<Station*> self = self_;
    clock_.post(0, [self] {
        if (auto s = self.lock())
            (*s)->endIfOver();
    });
}

// stop() goes first so that no job can start between the request to end and the kill. Followers of
// a station not yet stopping hear stopping(false) and then stopping(true). At the deadline
// running() is asked again, so workers that ended by themselves are not killed.
void Station::abort()
{
    if (over_ || aborting_)
        return;
    stop();
    aborting_ = true;
    each([&](StationFollower& f) { f.stopping(true); });
    for (const auto& p : ports_)
        if (p->running())
            p->worker->terminate();
    // A worker that does not end in good time is ended for it.
    std::weak_ptr<Station*> self = self_;
    clock_.post(kKillAfterMs, [self] {
        if (auto s = self.lock())
            for (const auto& p : (*s)->ports_)
                if (p->running())
                    p->worker->kill();
    });
}

void Station::interrupt(int signal)
{
    const QString name = SignalName(signal);
    if (shift_ == StationShift::PresentAtStart) {
        if (interrupted_ || signalBeforeTheRoster_)
            return;
        // There are no jobs to abort yet, so the signal is held, and takeTheRoster() raises it
        // again once they have begun.
        if (!rosterTaken_) {
            signalBeforeTheRoster_ = signal;
            return;
        }
        interrupted_ = true;
        say(QStringLiteral("Interrupted (%1): aborting every amplifier's job").arg(name));
        abort();
        return;
    }
    interrupted_ = true;
    // The choice rests on stopping_, not on an earlier signal: after a plain stop(), the first
    // signal already aborts.
    if (!stopping_) {
        say(QStringLiteral("Interrupted (%1): stopping").arg(name));
        stop();
    } else {
        say(QStringLiteral("Interrupted again (%1): aborting").arg(name));
        abort();
    }
}

void Station::endIfOver()
{
    if (!stopping_ || over_ || running() > 0)
        return;
    // Set before the followers are told, so that over() is true for them and a second call, such
    // as the one posted by stop(), cannot announce the end again.
    over_ = true;
    each([&](StationFollower& f) { f.ended(); });
}

} // namespace halvo
