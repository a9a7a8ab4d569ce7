#pragma once
// A central history to test and measure against, and rows to fill a history
// with: for the tests and the history benchmark, never for the program.
//
// PostgresServer is a throwaway PostgreSQL 15 server: a cluster in a temporary
// folder of its own (initdb and pg_ctl from /usr/lib/postgresql/15/bin), on a
// free loopback port and a Unix socket in that folder. Run as root, the server
// runs as the user postgres (it refuses to run as root) and the folder is
// handed over to it. Over the socket anyone is trusted; over TCP every role
// needs its password, so a test of what the program does with a password is a
// real one.
//
// The cluster a process starts is stopped and removed when the object goes,
// unless it is left running (Detach) for other processes, which find it
// through the file Describe wrote (Attach): one cluster for a whole test run.
//
// Start and Remove end within HALVO_POSTGRES_START_SECONDS and
// HALVO_POSTGRES_STOP_SECONDS (tools/CMakeLists.txt), done or not: the
// time-outs of the ctest entries that start and stop a run's cluster allow
// for them.

#include <QSqlDatabase>
#include <QString>

#include <chrono>
#include <cstdint>

#include <sys/types.h>

namespace halvo {

inline constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin";

class PostgresServer {
public:
    PostgresServer() = default;
    // Stops the server and removes its folder, if this object made them and
    // was not detached.
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Makes the cluster and starts the server. False, with the reason, when
    // the server binaries are missing (naming the package) or it cannot start.
    bool Start(QString* error);

    // Writes what another process needs to reach this server into `file`,
    // and who leaves it running for others (`owner`, as that one names
    // itself; may be empty).
    bool Describe(const QString& file, QString* error, const QString& owner = {}) const;
    // The server a file written by Describe names, left running at the end.
    // False, with the reason, when the file cannot be read or no server
    // answers there; what the file says is taken all the same, so that a
    // server which no longer runs can still be removed.
    bool Attach(const QString& file, QString* error);
    // The owner the file Attach read names.
    const QString& Owner() const { return owner_; }
    // Leaves the server running and its folder in place at the end.
    void Detach() { owned_ = false; }
    // Stops the server (connections are cut) and removes its folder. A
    // server that pg_ctl does not stop within `stopWaitSeconds` (0: as long
    // as the bound above allows) is killed by its postmaster's pid; one that
    // cannot be stopped even so keeps its folder, and the error says so.
    bool Remove(QString* error, int stopWaitSeconds = 0);

    // Stops the server as an administrator does in the middle of a shift:
    // every connection is cut, what it has committed stays, and so do the
    // cluster and its port. Resume starts it again on the same port, within
    // the start's bound.
    bool Stop(QString* error);
    bool Resume(QString* error);

    int Port() const { return port_; }
    // The folder of the server's Unix socket.
    QString SocketFolder() const { return folder_; }
    // The server's postmaster, as its postmaster.pid names it, while that
    // process runs this cluster; 0 else.
    pid_t Postmaster() const;

    // A role that logs in with `password` and a database it owns, both new.
    bool MakeDatabase(const QString& database, const QString& role, const QString& password, QString* error);
    // postgresql://ROLE:PASSWORD@127.0.0.1:PORT/DATABASE, on the server's port
    // or another that leads to it (a TcpRelay's).
    QString Url(const QString& role, const QString& password, const QString& database, int port = 0) const;

    // A connection as the superuser over the socket, for a test's own looks
    // and changes; the name is the connection's in QSqlDatabase.
    QSqlDatabase Superuser(const QString& database, const QString& connectionName) const;

private:
    // Runs `command` (as the user postgres when this process is root); false
    // when it fails or does not end within `timeoutMs`, when it is killed.
    bool Run(const QStringList& command, QString* output, int timeoutMs) const;
    bool StartServer(std::chrono::steady_clock::time_point deadline, QString* error);
    // Stops the server the data folder's postmaster.pid names, if one runs;
    // by default at once (nothing in a throwaway cluster is worth a
    // checkpoint).
    bool StopServer(int waitSeconds, QString* error, const QString& mode = QStringLiteral("immediate"));
    QString DataFolder() const;

    QString folder_;
    int port_ = 0;
    QString owner_;
    bool owned_ = false;
};

// A process named for good: "PID:START", its number and the moment it
// started (a number is given to another process once this one has gone).
// Empty when no such process runs (a zombie has ended).
QString ProcessIdentity(pid_t pid);

// Generated jobs, written straight into a history whose schema this program
// made (LocalHistory::Open, CentralHistory::Open): row i starts at
// `firstStart` plus i times `spacingSeconds` and takes 10 to 16 s; every 9th
// fails with -3, every 13th with -7, every 50th is unfinished; ports sim-1 to
// sim-4, three firmware files. Rows are marked sent or unsent. One statement in the database itself,
// so that a million rows take seconds, not the hours row-by-row writes would.
struct GeneratedJobs {
    int64_t count = 0;
    QString station = QStringLiteral("bench");
    int64_t firstStart = 1704067200;   // 2024-01-01T00:00:00Z, seconds since 1970
    int64_t spacingSeconds = 60;
    bool sent = false;
};

// On the connection `connectionName`; `central` chooses PostgreSQL's SQL.
bool WriteGeneratedJobs(const QString& connectionName, bool central, const GeneratedJobs& jobs, QString* error);

} // namespace halvo
