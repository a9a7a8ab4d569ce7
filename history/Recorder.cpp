// JobRecorder and HistoryForwarder: the history written and forwarded on a
// thread of its own, so that no job ever waits for a database.

#include "history/Recorder.h"

#include "history/CentralHistory.h"
#include "history/HistorySync.h"
#include "history/LocalHistory.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace halvo {

namespace {

using Clock = std::chrono::steady_clock;

// How long one attempt at a locked local database waits before the thread
// lets go and tries again: short, so that the end of the process is never
// held longer than its bound.
constexpr int kAttemptBusyMs = 200;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// A statement on the central history that takes longer is given up: a server
// that holds a lock must not hold the end of a run.
constexpr int kCentralStatementMs = 5000;
// And one call on it, seen from here, whatever the server or the network in
// between does (CentralHistoryOptions::callBoundMs).
constexpr int kCentralCallMs = 5000;
// After a publication of the line's state failed, the next try waits this
// long, the state meanwhile kept (the latest of each port): a database that
// is away is not asked again every second.
constexpr auto kPublishRetryPause = std::chrono::milliseconds(5000);
// This station's file held by another writer (a worker's row) is tried again
// soon, and said to nobody.
constexpr auto kPublishBusyPause = std::chrono::milliseconds(250);
// While a shift goes on its station's row is written again this often, the
// heartbeat by which the line's page tells a station that stopped publishing
// (killed, cut off from the network) from one with nothing new to say.
constexpr auto kHeartbeatEvery = std::chrono::milliseconds(2000);

// `later` on top of `update`: the station as it is now, each port's latest.
// A new shift starts again from what it says.
void MergeLine(LineUpdate& update, LineUpdate later)
{
    if (later.newShift) {
        update = std::move(later);
        return;
    }
    update.station = std::move(later.station);
    for (LivePort& port : later.ports) {
        auto same = std::find_if(update.ports.begin(), update.ports.end(),
                                 [&](const LivePort& p) { return p.port == port.port; });
        if (same == update.ports.end())
            update.ports.push_back(std::move(port));
        else
            *same = std::move(port);
    }
}

} // namespace

// The queue of history work and the thread that does it. Everything the
// thread says is queued for the thread that made it and delivered there.
class RecorderThread {
public:
    enum class Kind { Start, Finish, Amend };
    struct Write {
        Kind kind = Kind::Start;
        int64_t job = 0;      // the recorder's number for the job
        JobStart start;
        JobEnd end;
        QString version;
    };

    // `writes`: jobs write through it (a recorder), else it only forwards.
    RecorderThread(HistorySetup setup, JobRecorder::Report report, bool writes, bool forwards)
        : setup_(std::move(setup)), report_(std::move(report)), recording_(writes),
          forwards_(forwards && setup_.central.has_value()), context_(std::make_unique<QObject>())
    {
        if (!setup_.error.isEmpty())
            Say(QStringLiteral("The job history is kept on this station only: ") + setup_.error);
        if (setup_.central)
            watch_ = std::make_shared<CentralCallWatch>();
        thread_ = std::thread([this] { Run(); });
    }

    ~RecorderThread() { Close(kHistoryCloseBoundMs); }

    bool Forwards() const { return forwards_; }

    void Post(Write write)
    {
        std::lock_guard lock(mutex_);
        if (stop_)
            return;
        writes_.push_back(std::move(write));
        changed_.notify_all();
    }

    void RequestSync()
    {
        if (!forwards_)
            return;
        std::lock_guard lock(mutex_);
        syncWanted_ = true;
        changed_.notify_all();
    }

    // The latest of each port waits for the thread: what a slow database
    // holds up is one row per port, however often the ports change.
    void Publish(LineUpdate update)
    {
        std::lock_guard lock(mutex_);
        if (stop_)
            return;
        if (update.station.station.isEmpty())
            update.station.station = setup_.station.isEmpty() ? StationName() : setup_.station;
        if (line_)
            MergeLine(*line_, std::move(update));
        else
            line_ = std::move(update);
        changed_.notify_all();
    }

    bool Flush(int ms)
    {
        bool drained;
        {
            std::unique_lock lock(mutex_);
            drained = changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Idle(); });
        }
        Deliver();
        return drained;
    }

    void Close(int boundMs)
    {
        if (closed_)
            return;
        closed_ = true;
        {
            std::unique_lock lock(mutex_);
            deadline_ = Clock::now() + std::chrono::milliseconds(boundMs);
            changed_.notify_all();
            changed_.wait_until(lock, *deadline_, [this] { return Idle(); });
            stop_ = true;
            changed_.notify_all();
        }
        // A central history's call in flight (a link that has stopped
        // answering) does not hold the end past its bound.
        if (watch_)
            watch_->CutNow();
        thread_.join();
        Deliver();
        // Never silently: the jobs whose rows are missing or incomplete.
        if (!writes_.empty() && report_) {
            std::set<int64_t> jobs;
            for (const Write& w : writes_)
                jobs.insert(w.job);
            report_(QStringLiteral("The job history is not kept: the rows of %1 job(s) could not be written "
                                   "before the program ended (%2)")
                        .arg(jobs.size())
                        .arg(lastError_.isEmpty() ? QStringLiteral("no time left") : lastError_));
        }
    }

private:
    enum class Outcome { Done, Dropped, Busy };

    // A publication waiting out its pause after a failure holds up nobody.
    bool Idle() const { return writes_.empty() && !syncWanted_ && !working_ && !LineDue(); }
    bool LineDue() const { return line_.has_value() && !lineRetryAt_; }
    bool LineWaiting() const { return line_.has_value() && lineRetryAt_.has_value(); }

    bool Late()
    {
        std::lock_guard lock(mutex_);
        return stop_ || (deadline_ && Clock::now() > *deadline_);
    }

    void Run()
    {
        // Opened before the first job, so that its row is one short write
        // away when it starts: a process killed early in its job still
        // leaves the row behind.
        bool busy = false;
        if (recording_ || forwards_)
            OpenLocal(&busy);
        std::unique_lock lock(mutex_);
        working_ = false;
        changed_.notify_all();
        for (;;) {
            const auto ready = [this] { return stop_ || !writes_.empty() || syncWanted_ || LineDue(); };
            if (LineWaiting()) {
                if (!changed_.wait_until(lock, *lineRetryAt_, ready))
                    lineRetryAt_.reset();
            } else if (nextBeat_) {
                if (!changed_.wait_until(lock, *nextBeat_, ready) && !line_)
                    line_ = LineUpdate{lastStation_, {}, false};
            } else {
                changed_.wait(lock, ready);
            }
            if (stop_)
                break;
            if (!writes_.empty()) {
                const Write write = writes_.front();
                working_ = true;
                lock.unlock();
                const Outcome outcome = Do(write);
                lock.lock();
                working_ = false;
                if (outcome == Outcome::Busy) {
                    // It stays first in line: the rows keep their order.
                    changed_.wait_for(lock, kRetryPause, [this] { return stop_; });
                } else {
                    writes_.pop_front();
                }
                changed_.notify_all();
                continue;
            }
            if (LineDue()) {
                // After the rows: a job's row never waits for a tile.
                LineUpdate update = std::move(*line_);
                line_.reset();
                working_ = true;
                lock.unlock();
                const LineOutcome outcome = PublishLine(update);
                lock.lock();
                working_ = false;
                if (outcome == LineOutcome::Published) {
                    lastStation_ = update.station;
                    if (update.station.ended)
                        nextBeat_.reset();
                    else
                        nextBeat_ = Clock::now() + kHeartbeatEvery;
                } else {
                    // What came meanwhile is newer than what failed.
                    if (line_)
                        MergeLine(update, std::move(*line_));
                    line_ = std::move(update);
                    lineRetryAt_ = Clock::now() + (outcome == LineOutcome::Busy ? kPublishBusyPause : kPublishRetryPause);
                }
                changed_.notify_all();
                continue;
            }
            if (!syncWanted_)
                continue;
            syncWanted_ = false;
            working_ = true;
            lock.unlock();
            Sync();
            lock.lock();
            working_ = false;
            changed_.notify_all();
        }
        lock.unlock();
        // The connections belong to this thread: they are closed on it.
        local_.reset();
        central_.reset();
    }

    bool OpenLocal(bool* busy)
    {
        LocalHistoryOptions options;
        options.busyTimeoutMs = kAttemptBusyMs;
        options.station = setup_.station;
        OpenedLocalHistory opened = LocalHistory::Open(setup_.localPath, options);
        if (!opened.history) {
            *busy = opened.busy;
            Failed(opened.error, opened.busy);
            return false;
        }
        local_ = std::move(opened.history);
        return true;
    }

    Outcome Do(const Write& write)
    {
        QString error;
        bool done = false;
        switch (write.kind) {
        case Kind::Start: {
            // A history that cannot be opened is tried again at the next job.
            bool busy = false;
            if (!local_ && !OpenLocal(&busy))
                return busy ? Outcome::Busy : Outcome::Dropped;
            const std::optional<int64_t> id = local_->RecordStart(write.start, &error);
            if (id) {
                // Only the last two jobs can still be written to.
                rows_.erase(rows_.begin(), rows_.lower_bound(write.job - 1));
                rows_[write.job] = *id;
            }
            done = id.has_value();
            break;
        }
        case Kind::Finish:
        case Kind::Amend: {
            const auto row = rows_.find(write.job);
            // Its start was never written: there is nothing to complete.
            if (!local_ || row == rows_.end())
                return Outcome::Dropped;
            done = write.kind == Kind::Finish ? local_->Complete(row->second, write.end, &error)
                                              : local_->SetVersionAfter(row->second, write.version, &error);
            break;
        }
        }
        if (done) {
            reported_ = false;
            return Outcome::Done;
        }
        const bool busy = local_->LastFailureWasBusy();
        Failed(error, busy);
        return busy ? Outcome::Busy : Outcome::Dropped;
    }

    // The first failure is said; then nothing until a write works again.
    void Failed(const QString& error, bool busy)
    {
        {
            std::lock_guard lock(mutex_);
            lastError_ = error;
        }
        if (reported_)
            return;
        reported_ = true;
        Say(busy ? QStringLiteral("The job history is held up: %1; the job's row waits until it can be written")
                       .arg(error)
                 : QStringLiteral("The job history is not kept: ") + error);
    }

    // How the station's calls to the central history are bounded and watched.
    CentralHistoryOptions CentralOptions() const
    {
        CentralHistoryOptions options;
        options.statementTimeoutMs = kCentralStatementMs;
        options.callBoundMs = kCentralCallMs;
        options.watch = watch_;
        options.station = setup_.station;
        return options;
    }

    void Sync()
    {
        if (!forwards_)
            return;
        bool busy = false;
        if (!local_ && !OpenLocal(&busy))
            return;
        if (!central_) {
            OpenedCentralHistory opened = CentralHistory::Open(*setup_.central, CentralOptions());
            if (!opened.history) {
                QString why;
                if (const auto line = notices_.Failed(local_->CountUnsent(&why), opened.error))
                    Say(*line);
                return;
            }
            central_ = std::move(opened.history);
        }
        const SyncOutcome outcome = SendUnsentRows(*local_, *central_, [this] { return !Late(); });
        // Each said by the sync that marked it, and by no other.
        for (const QString& line : outcome.refused)
            Say(line);
        if (outcome.centralFailed) {
            // The connection may be gone: the next sync makes a new one.
            central_.reset();
            if (const auto line = notices_.Failed(outcome.kept, outcome.error))
                Say(*line);
            return;
        }
        // A local failure (a lock while marking) leaves the rows unsent, to be
        // sent again: nothing to say.
        if (!outcome.stopped)
            if (const auto line = notices_.Succeeded(central_->Path(), outcome.sent))
                Say(*line);
    }

    enum class LineOutcome { Published, Busy, Failed };

    // Into the history the line's page reads: the central one when it is
    // set, else this station's. The first failure is said, and the first
    // success after it; this station's file held by a worker's write is no
    // failure, only a moment's wait.
    LineOutcome PublishLine(const LineUpdate& update)
    {
        QString error;
        bool published = false;
        if (setup_.central) {
            if (!central_) {
                OpenedCentralHistory opened = CentralHistory::Open(*setup_.central, CentralOptions());
                central_ = std::move(opened.history);
                error = opened.error;
            }
            if (central_) {
                published = central_->PublishLine(update, &error);
                if (!published)
                    central_.reset();   // the connection may be gone: the next try makes a new one
            }
        } else {
            if (!local_) {
                LocalHistoryOptions options;
                options.busyTimeoutMs = kAttemptBusyMs;
                options.station = setup_.station;
                OpenedLocalHistory opened = LocalHistory::Open(setup_.localPath, options);
                local_ = std::move(opened.history);
                error = opened.error;
            }
            if (local_)
                published = local_->PublishLine(update, &error);
            if (!published && local_ && local_->LastFailureWasBusy())
                return LineOutcome::Busy;
        }
        if (published && lineFailed_) {
            lineFailed_ = false;
            Say(QStringLiteral("The line's live state is published again"));
        } else if (!published && !lineFailed_) {
            lineFailed_ = true;
            Say(QStringLiteral("The line's live state is not published: %1; the jobs go on").arg(error));
        }
        return published ? LineOutcome::Published : LineOutcome::Failed;
    }

    // From any thread: the line goes to the report on the recorder's thread.
    void Say(const QString& line)
    {
        {
            std::lock_guard lock(mutex_);
            lines_ << line;
        }
        QMetaObject::invokeMethod(context_.get(), [this] { Deliver(); }, Qt::QueuedConnection);
    }

    void Deliver()
    {
        QStringList lines;
        {
            std::lock_guard lock(mutex_);
            lines.swap(lines_);
        }
        if (report_)
            for (const QString& line : lines)
                report_(line);
    }

    const HistorySetup setup_;
    const JobRecorder::Report report_;
    const bool recording_;
    const bool forwards_;

    // Shared between the threads, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Write> writes_;
    bool syncWanted_ = false;
    bool working_ = true;   // from the start: the thread opens the local history first
    bool stop_ = false;
    std::optional<Clock::time_point> deadline_;
    std::optional<LineUpdate> line_;               // the line's state still to publish
    std::optional<Clock::time_point> lineRetryAt_; // after a failure: not before then
    std::optional<Clock::time_point> nextBeat_;    // the station's next heartbeat, while its shift goes on
    LiveStation lastStation_;                      // the station's row as last published
    QStringList lines_;
    QString lastError_;

    // The writing thread's own.
    std::unique_ptr<LocalHistory> local_;
    std::unique_ptr<CentralHistory> central_;
    std::map<int64_t, int64_t> rows_;   // job -> row id
    bool reported_ = false;
    bool lineFailed_ = false;
    ForwardingNotices notices_;

    // The recorder's thread's own: the reports are delivered through it.
    std::unique_ptr<QObject> context_;
    // The central history's calls, cut off at their bound or at the end.
    std::shared_ptr<CentralCallWatch> watch_;
    bool closed_ = false;
    std::thread thread_;
};

JobRecorder::JobRecorder(QString path, Report report) : JobRecorder(HistorySetup::Local(path), std::move(report)) {}

JobRecorder::JobRecorder(HistorySetup setup, Report report)
{
    const bool forwards = setup.forwardsItself;
    thread_ = std::make_unique<RecorderThread>(std::move(setup), std::move(report), true, forwards);
}

JobRecorder::~JobRecorder() = default;
JobRecorder::JobRecorder(JobRecorder&&) noexcept = default;

void JobRecorder::Start(const JobStart& start)
{
    finished_.reset();
    row_ = ++nextJob_;
    RecorderThread::Write write;
    write.kind = RecorderThread::Kind::Start;
    write.job = *row_;
    write.start = start;
    // The moment the job started, not the moment its row is written.
    if (!write.start.started.isValid())
        write.start.started = QDateTime::currentDateTimeUtc();
    thread_->Post(std::move(write));
}

void JobRecorder::Finish(const JobEnd& end)
{
    if (!row_)
        return;
    RecorderThread::Write write;
    write.kind = RecorderThread::Kind::Finish;
    write.job = *row_;
    write.end = end;
    if (!write.end.ended.isValid())
        write.end.ended = QDateTime::currentDateTimeUtc();
    thread_->Post(std::move(write));
    finished_ = row_;
    row_.reset();
    thread_->RequestSync();
}

void JobRecorder::AmendVersionAfter(const QString& version)
{
    if (!finished_)
        return;
    RecorderThread::Write write;
    write.kind = RecorderThread::Kind::Amend;
    write.job = *finished_;
    write.version = version;
    thread_->Post(std::move(write));
    finished_.reset();
    thread_->RequestSync();
}

void JobRecorder::Sync()
{
    thread_->RequestSync();
}

bool JobRecorder::Flush(int ms)
{
    return thread_->Flush(ms);
}

void JobRecorder::Close(int boundMs)
{
    thread_->Close(boundMs);
}

HistoryForwarder::HistoryForwarder(Report say) : HistoryForwarder(HistorySetup::FromEnvironment(), std::move(say)) {}

HistoryForwarder::HistoryForwarder(HistorySetup setup, Report say)
{
    // Forwarding is what it is for, whatever its own environment says.
    thread_ = std::make_unique<RecorderThread>(std::move(setup), std::move(say), false, true);
    forwards_ = thread_->Forwards();
}

HistoryForwarder::~HistoryForwarder() = default;

void HistoryForwarder::Publish(LineUpdate update)
{
    thread_->Publish(std::move(update));
}

void HistoryForwarder::Sync()
{
    thread_->RequestSync();
}

bool HistoryForwarder::Flush(int ms)
{
    return thread_->Flush(ms);
}

void HistoryForwarder::Close(int boundMs)
{
    thread_->Close(boundMs);
}

} // namespace halvo
