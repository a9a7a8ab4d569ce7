#include "line/WorkerProcess.h"

#include "core/NativePath.h"
#include "core/SafeFiles.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace halvo {

namespace {

int OpenProcessDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void CloseAll(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

} // namespace

QString WorkerFolderName(const QString& port)
{
    QString name = port;
    for (QChar& c : name) {
        const bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                          c == u'.' || c == u'-' || c == u'_';
        if (!keep)
            c = u'_';
    }
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name.prepend(u'_');
    return name;
}

std::unique_ptr<WorkerProcess> WorkerProcess::Start(const QString& folderName, const QByteArray& program,
                                                    const QList<QByteArray>& arguments, QString* error)
{
    // Everything the child needs is made before the fork: after it, the child
    // calls only what is safe there. The folder is opened once and entered by
    // its descriptor: what was checked is what the worker works in, whatever
    // the name points to later.
    const int folder = OpenOwnFolder(folderName, error);
    if (folder < 0)
        return nullptr;
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        *error = QStringLiteral("no pipe: %1").arg(ErrorText(errno));
        ::close(folder);
        return nullptr;
    }
    FileError logError;
    const int log = CreateReplacing(folder, QString::fromLatin1(kWorkerLogName), &logError);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) {
        *error = log < 0 ? logError.text() : QStringLiteral("cannot open /dev/null: %1").arg(ErrorText(errno));
        CloseAll({status[0], status[1], log, null, folder});
        return nullptr;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.constData()));
    for (const QByteArray& a : arguments)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0);
        // The worker starts with no signal held: it holds what it needs itself.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::fchdir(folder) != 0)
            ::_exit(127);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        if (status[1] == kStatusFd)
            ::fcntl(kStatusFd, F_SETFD, 0);
        else
            ::dup2(status[1], kStatusFd);
        // Nothing else the supervisor holds open goes along (a caller's
        // status descriptor, say, whose reader would wait for the workers too).
#ifdef SYS_close_range
        ::syscall(SYS_close_range, kStatusFd + 1, ~0U, 0);
#endif
        ::execv(program.constData(), argv.data());
        ::_exit(127);
    }
    const int forkErrno = errno;
    CloseAll({status[1], log, null, folder});
    if (pid < 0) {
        ::close(status[0]);
        *error = QStringLiteral("cannot start a worker: %1").arg(ErrorText(forkErrno));
        return nullptr;
    }
    ::fcntl(status[0], F_SETFL, ::fcntl(status[0], F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<WorkerProcess>(new WorkerProcess(pid, status[0]));
}

WorkerProcess::WorkerProcess(pid_t pid, int statusFd) : pid_(pid), statusFd_(statusFd)
{
    statusNotifier_ = std::make_unique<QSocketNotifier>(statusFd_, QSocketNotifier::Read);
    QObject::connect(statusNotifier_.get(), &QSocketNotifier::activated, [this] { readStatus(); });
    // A process descriptor turns readable when the process ends, even one that
    // ended before it was opened.
    pidFd_ = OpenProcessDescriptor(pid_);
    if (pidFd_ >= 0) {
        endNotifier_ = std::make_unique<QSocketNotifier>(pidFd_, QSocketNotifier::Read);
        QObject::connect(endNotifier_.get(), &QSocketNotifier::activated, [this] { reap(); });
    } else {
        endTimer_ = std::make_unique<QTimer>();
        QObject::connect(endTimer_.get(), &QTimer::timeout, [this] { reap(); });
        endTimer_->start(kLookForTheEndMs);
    }
}

WorkerProcess::~WorkerProcess()
{
    if (running_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    statusNotifier_.reset();
    endNotifier_.reset();
    endTimer_.reset();
    CloseAll({statusFd_, pidFd_});
}

void WorkerProcess::terminate()
{
    if (running_)
        ::kill(pid_, SIGTERM);
}

void WorkerProcess::kill()
{
    if (running_)
        ::kill(pid_, SIGKILL);
}

void WorkerProcess::readStatus()
{
    if (statusFd_ < 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(statusFd_, buffer, sizeof buffer);
        if (n > 0) {
            if (status)
                status(std::string_view(buffer, size_t(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            // The worker has closed its end: it is ending. The descriptor
            // stays readable from now on; its end is heard through the process.
            statusNotifier_->setEnabled(false);
            return;
        }
        break;
    }
    // A worker writes a line per block, a thousand a run: the supervisor looks
    // again after a pause, and takes what came meanwhile in one read, rather
    // than waking for every line. The pipe holds far more than a pause brings.
    if (running_ && statusNotifier_->isEnabled()) {
        statusNotifier_->setEnabled(false);
        QTimer::singleShot(kStatusPauseMs, statusNotifier_.get(), [this] {
            if (running_)
                statusNotifier_->setEnabled(true);
        });
    }
}

void WorkerProcess::reap()
{
    if (!running_)
        return;
    int waitStatus = 0;
    const pid_t done = ::waitpid(pid_, &waitStatus, WNOHANG);
    if (done != pid_)
        return;
    running_ = false;
    if (endNotifier_)
        endNotifier_->setEnabled(false);
    if (endTimer_)
        endTimer_->stop();
    // What it wrote before it ended, to the last line.
    readStatus();
    statusNotifier_->setEnabled(false);
    if (ended)
        ended(waitStatus);
}

} // namespace halvo
