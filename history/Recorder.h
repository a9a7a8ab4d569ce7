#pragma once
// The job history as the jobs and their supervisors see it: a program that
// must never stop for its history. The rows are written, and forwarded to the
// central history, on a thread of the recorder's own.

#include "history/HistoryRows.h"
#include "history/HistorySetup.h"
#include "history/LineState.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace halvo {

// How long the end of a process waits for its history writes (and a sync
// already under way) before it says what was not written and goes.
inline constexpr int kHistoryCloseBoundMs = 2000;

class RecorderThread;

// What a job calls: the history seen from a program that must never stop for it.
// A call only queues the write: a thread of the recorder's own writes the local
// history (opened on the first Start, and again on a later Start while it
// cannot be), and after each job forwards the unsent rows to the central
// history when one is set and this process forwards its own. A database that
// is busy holds up the writes, not the job: they wait on that thread and land
// once it is free.
//
// Everything said comes to `report` as a whole log line, on the thread that
// made the recorder, from its event loop (or from Flush and Close): the first
// failure ("The job history is not kept: ..."), then nothing until a write
// works again, so a broken history costs one log line, not one per job; the
// central history falling behind, and catching up, once each.
class JobRecorder {
public:
    using Report = std::function<void(const QString& line)>;
    // Just the local file `path`.
    JobRecorder(QString path, Report report);
    JobRecorder(HistorySetup setup, Report report);
    // Closes with kHistoryCloseBoundMs.
    ~JobRecorder();
    JobRecorder(JobRecorder&&) noexcept;

    // Writes the row of a job that starts now. A row started before and never
    // finished stays unfinished.
    void Start(const JobStart& start);
    // Completes the row the last Start wrote; nothing when it wrote none.
    void Finish(const JobEnd& end);
    // Sets the version after of the row the last Finish completed.
    void AmendVersionAfter(const QString& version);
    // Forwards the unsent rows now (a station's start).
    void Sync();

    // Waits until everything asked so far is done, at most `ms`, and delivers
    // what there is to say. Whether everything was done.
    bool Flush(int ms = 30000);
    // The end: waits at most `boundMs` for the writes and a sync under way,
    // then stops the thread. What was not written by then is said in one line.
    // Later calls do nothing.
    void Close(int boundMs = kHistoryCloseBoundMs);

private:
    std::unique_ptr<RecorderThread> thread_;
    std::optional<int64_t> row_;
    std::optional<int64_t> finished_;
    int64_t nextJob_ = 0;
};

// The supervisor of workers that write their rows locally only (a gang, a
// station): it forwards them to the central history and says, once for all
// its workers, when the central history falls behind and when it catches up.
// Sync() only asks; the sending happens on a thread of its own.
class HistoryForwarder {
public:
    using Report = JobRecorder::Report;
    explicit HistoryForwarder(Report say);
    HistoryForwarder(HistorySetup setup, Report say);
    ~HistoryForwarder();

    // Whether there is a central history to forward to.
    bool Forwards() const { return forwards_; }
    // Sends the unsent rows now: at the station's start, when a worker ends.
    void Sync();
    // Publishes the line's live state into the history the line's page reads
    // (the central one when it is set, else this station's), after the rows
    // queued before it. Only asks: while the thread is busy or the database
    // away, each port's latest state waits, and a failure waits 5 s before
    // the next try; the first failure is said, and the first success after
    // it. The station's name is this station's when the update leaves it
    // empty. Until an update says the shift ended, the station's row is
    // written again every 2 s: its heartbeat.
    void Publish(LineUpdate update);
    bool Flush(int ms = 30000);
    void Close(int boundMs = kHistoryCloseBoundMs);

private:
    std::unique_ptr<RecorderThread> thread_;
    bool forwards_ = false;
};

} // namespace halvo
