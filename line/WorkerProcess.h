#pragma once
// The worker processes of a supervisor (a gang, a station): each is this same
// program, run on one amplifier, in its own result folder, with its standard
// output and standard error in that folder's log and its status lines on a
// pipe to the supervisor.
//
// A worker stands on its own: its own process group (a Ctrl-C at the terminal
// reaches the supervisor alone, which then ends each worker once), ended with
// its supervisor however the supervisor ends (the parent-death signal). Its end
// is heard through a process descriptor (pidfd) the event loop watches, so a
// supervisor that waits for its workers wakes for nothing else.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <string_view>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace halvo {

inline constexpr const char* kWorkerLogName = "halvo-loader.log";

// A port as a folder name: letters, digits, '.', '-' and '_' stay, anything
// else becomes '_'; never empty, "." or "..".
QString WorkerFolderName(const QString& port);

// A worker as its supervisor drives it: the real process, or a test's stand-in.
class Worker {
public:
    virtual ~Worker() = default;
    // Asks it to end: it aborts its job (-4), writes its result file and ends.
    virtual void terminate() = 0;
    // Ends it at once.
    virtual void kill() = 0;
    virtual bool running() const = 0;

    // What its status descriptor brought, as it came.
    std::function<void(std::string_view bytes)> status;
    // It has ended, with the status waitpid(2) gave; everything it wrote to
    // its status descriptor has been handed to `status` before. A worker is
    // not destroyed from inside its own callbacks.
    std::function<void(int waitStatus)> ended;
};

class WorkerProcess : public Worker {
public:
    // The worker's status descriptor.
    static constexpr int kStatusFd = 3;

    // Starts `program` with `arguments` (after its name) in the folder `folder`
    // of the working folder, made when missing and refused when it is a link,
    // no folder or another user's (OpenOwnFolder); its log kWorkerLogName there
    // is made anew (CreateReplacing), standard input is /dev/null. Null, with
    // *error saying why, when it cannot be started.
    static std::unique_ptr<WorkerProcess> Start(const QString& folder, const QByteArray& program,
                                                const QList<QByteArray>& arguments, QString* error);
    // A worker still running is killed and reaped.
    ~WorkerProcess() override;
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    void terminate() override;
    void kill() override;
    bool running() const override { return running_; }

    // Without a process descriptor (a kernel before 5.3) the end is looked for
    // this often instead.
    static constexpr int kLookForTheEndMs = 250;

    // How long the supervisor waits after a read before it looks at the
    // worker's status again.
    static constexpr int kStatusPauseMs = 100;

private:
    WorkerProcess(pid_t pid, int statusFd);
    void readStatus();
    void reap();

    pid_t pid_;
    int statusFd_;
    int pidFd_ = -1;
    bool running_ = true;
    std::unique_ptr<QSocketNotifier> statusNotifier_;
    std::unique_ptr<QSocketNotifier> endNotifier_;
    std::unique_ptr<QTimer> endTimer_;
};

} // namespace halvo
