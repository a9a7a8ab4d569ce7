#pragma once
// The central history of a line with several stations: a PostgreSQL database
// of the same schema as a station's, into which each station forwards its rows
// (store and forward, HistorySync.h). It takes rows, and is read like any
// history; nothing writes a job into it directly.
//
// Qt Core and Qt SQL with the PostgreSQL driver (the plugin package
// libqt6sql6-psql).

#include "history/HistoryReader.h"
#include "history/HistoryRows.h"
#include "history/HistorySetup.h"
#include "history/LineState.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvo {

// The group roles of a central history set up by its owner (CentralHistory::
// SetUp): the stations' and the readers'.
inline constexpr const char* kWriterRole = "halvo_writer";
inline constexpr const char* kReaderRole = "halvo_reader";

// Cuts off a central history's call that outlasts its bound
// (CentralHistoryOptions::callBoundMs), by a thread of its own. Shared by the
// histories a thread opens, so that whoever ends that thread can cut the call
// in flight at once.
class CentralCallWatch {
public:
    CentralCallWatch();
    ~CentralCallWatch();
    CentralCallWatch(const CentralCallWatch&) = delete;
    CentralCallWatch& operator=(const CentralCallWatch&) = delete;

    // Cuts the call in flight now, and every bounded call after it as it
    // starts: the thread that makes them is to end.
    void CutNow();

    // CentralHistory's: a call on the connection whose socket is `fd` begins,
    // and ends (whether the bound cut it off).
    void Arm(int fd, std::chrono::milliseconds bound);
    bool Disarm();

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct CentralHistoryOptions {
    // How long a statement may run (0: no limit), so that a server that holds
    // a lock cannot hold the program. A change of the schema runs without it,
    // and waits this long at most for its locks (MigrateCentralSchema).
    int statementTimeoutMs = 0;
    // How long one call may take in all, seen from here (0: no limit): the
    // statements after the connection is made (Open), a chunk of rows
    // (Receive), a publication (PublishLine). A server or a network that
    // answers late, or that has stopped answering and keeps the connection
    // open (which neither the statement limit, the server's own, nor the
    // keepalives, which a box in between answers, notice), is cut off when
    // the bound passes: the call fails, saying so, and the connection is
    // done for.
    int callBoundMs = 0;
    // The watch of those calls; one of the history's own when none is given.
    std::shared_ptr<CentralCallWatch> watch;
    // The name this station's rows carry. A session whose rows are limited to
    // its role's (a writer's, CentralAccess.h) under another name could send
    // none of them: it is refused at once, the rows staying on the station.
    QString station;
};

// CentralHistory::SetUp's answer.
struct CentralSetupOutcome {
    bool ok = false;
    bool changed = false;   // the schema, a role, a grant or a policy was made
    QString error;
};

class CentralHistory;

// CentralHistory::Open's answer: the open history, or no history and why.
struct OpenedCentralHistory {
    std::unique_ptr<CentralHistory> history;
    QString error;
};

class CentralHistory : public HistoryReader {
public:
    // Connects and brings the schema up to date (one station at a time).
    // Refused, and left as it is: a newer schema, a database with a table
    // "jobs" that is not a job history's.
    static OpenedCentralHistory Open(const CentralHistoryUrl& url, const CentralHistoryOptions& options = {});
    // Connects only to read (--serve): every transaction of the session is
    // read-only (default_transaction_read_only), the schema is read and never
    // changed, so a role that may only SELECT will do.
    static OpenedCentralHistory OpenReadOnly(const CentralHistoryUrl& url, const CentralHistoryOptions& options = {});
    // --history --setup-central, by the database's owner: brings the schema up
    // to date and makes what is missing of the roles, grants and row-level
    // security (CentralAccess.h). Run again, it changes nothing.
    static CentralSetupOutcome SetUp(const CentralHistoryUrl& url);

    // The line's live state of a station, which also notifies kLineChannel.
    bool PublishLine(const LineUpdate& update, QString* error);
    // LISTENs to kLineChannel on this connection: `heard` runs, on the
    // connection's thread and inside its event loop, for each publication.
    bool ListenToLine(std::function<void()> heard);

    // Takes rows from a station, one per UUID. A row already there is replaced
    // only by a later revision, so a row sent twice, or an old send that
    // arrives late, changes nothing. All of them or none. *refused (when
    // given) tells a failure for what a row holds (a time the server cannot
    // read; for a writer, a row of another station's or one whose UUID is
    // another station's row) from every other: sent again, such rows fail
    // again.
    bool Receive(const std::vector<HistoryRow>& rows, QString* error, bool* refused = nullptr);

private:
    explicit CentralHistory(QString display);
    bool Connect(const CentralHistoryUrl& url, const CentralHistoryOptions& options, QString* error);
    bool Prepare(const CentralHistoryUrl& url, const CentralHistoryOptions& options, bool readOnly, QString* error);
    bool PrepareConnection(const CentralHistoryOptions& options, bool readOnly, QString* error);
    bool CheckRole(const CentralHistoryOptions& options, QString* error);

    class BoundedCall;
    std::shared_ptr<CentralCallWatch> watch_;
    int callBoundMs_ = 0;

    // The session may write and row-level security limits it to its own rows:
    // a row it is refused is refused for what the row holds.
    bool ownRowsOnly_ = false;
};

} // namespace halvo
