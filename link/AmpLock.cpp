#include "link/AmpLock.h"

#include "link/RuntimeFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace halvo {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// A process names itself: only printable characters of it reach a log line.
std::string Printable(std::string name)
{
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    return name;
}

// The name of a running process, as the kernel keeps it.
std::string ProgramOf(int pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return Printable(name);
}

// Who holds the flock on the file open at `fd`, from the kernel's list of
// locks: "1: FLOCK  ADVISORY  WRITE 4242 00:19:1234 0 EOF", the file named by
// its file system's device (hexadecimal) and its inode. Lines with "->" are
// waiters, not holders.
LockHolder HolderFromKernel(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind;
        if (kind != "FLOCK")
            continue;
        fields >> mode >> access >> pid >> where;
        if (where != file)
            continue;
        LockHolder holder;
        holder.pid = std::atoi(pid.c_str());
        if (holder.pid > 0)
            holder.program = ProgramOf(holder.pid);
        return holder;
    }
    return {};
}

// The holder a lock file names: "PID PROGRAM".
LockHolder HolderFromFile(int fd)
{
    char text[256] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    LockHolder holder;
    if (n <= 0)
        return holder;
    std::istringstream fields(std::string(text, size_t(n)));
    long pid = 0;
    if (!(fields >> pid) || pid <= 0 || pid > 0x3fffffff)
        return holder;
    holder.pid = int(pid);
    std::getline(fields >> std::ws, holder.program);
    holder.program = Printable(holder.program);
    return holder;
}

bool SameFile(int fd, const std::string& path)
{
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

} // namespace

FileLock::FileLock(FileLock&& other) noexcept { *this = std::move(other); }

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        release();
        fd_ = other.fd_;
        file_ = std::move(other.file_);
        holder_ = std::move(other.holder_);
        error_ = std::move(other.error_);
        other.fd_ = -1;
        other.file_.clear();
    }
    return *this;
}

LockOutcome FileLock::take(int fd, const std::string& what)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return LockOutcome::Held;
    }
    const int err = errno;
    if (err == EWOULDBLOCK)
        return LockOutcome::Busy;
    error_ = "cannot lock " + what + ": " + ErrnoText(err);
    return LockOutcome::Failed;
}

LockOutcome FileLock::takeFile(const std::string& path, const std::string& program)
{
    release();
    holder_ = {};
    error_.clear();
    // The last holder removes the file as it lets go, so a file opened just
    // before that may no longer be the one the name stands for: then again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_ = "cannot open " + path + ": " + ErrnoText(errno);
            return LockOutcome::Failed;
        }
        const LockOutcome outcome = take(fd, path);
        if (outcome == LockOutcome::Busy) {
            // A holder names itself right after it has the lock; one caught in
            // between is found in the kernel's list.
            holder_ = HolderFromFile(fd);
            if (holder_.pid == 0)
                holder_ = HolderFromKernel(fd);
        }
        if (outcome != LockOutcome::Held) {
            ::close(fd);
            return outcome;
        }
        if (!SameFile(fd, path)) {
            fd_ = -1;
            ::close(fd);
            continue;
        }
        file_ = path;
        const std::string text = std::to_string(getpid()) + " " + program + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()))
            error_ = "cannot name the holder in " + path + ": " + ErrnoText(errno);
        return LockOutcome::Held;
    }
    error_ = "cannot lock " + path + ": it is made and removed again and again";
    return LockOutcome::Failed;
}

LockOutcome FileLock::takeNode(const std::string& node)
{
    release();
    holder_ = {};
    error_.clear();
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error_ = "cannot open " + node + ": " + ErrnoText(errno);
        return LockOutcome::Failed;
    }
    const LockOutcome outcome = take(fd, node);
    if (outcome == LockOutcome::Busy)
        holder_ = HolderFromKernel(fd);
    if (outcome != LockOutcome::Held)
        ::close(fd);
    return outcome;
}

void FileLock::release()
{
    if (fd_ < 0)
        return;
    // Removed while still held: whoever opened it meanwhile finds out that it
    // holds a file no name leads to, and tries again.
    if (!file_.empty())
        ::unlink(file_.c_str());
    ::close(fd_);
    fd_ = -1;
    file_.clear();
}

AmpLocks::AmpLocks(std::optional<std::string> folder, std::string program)
    : folder_(std::move(folder)), program_(program.empty() ? std::string(program_invocation_short_name) : program)
{
}

bool AmpLocks::take(const HidDevice& device)
{
    holder_ = {};
    const std::string& port = device.port();
    const std::string node = device.lockNode();
    // A device with no port, or none known, cannot be told apart from the one
    // whose port is held: that lock stays.
    const bool newPort = !port.empty() && port != port_;
    const bool newNode = !node.empty() && node != node_;

    FileLock portLock;
    if (newPort) {
        const std::string folder = folder_ ? *folder_ : PrivateRuntimeFolder().path;
        // Without a private folder there is no port lock to take, only the node's.
        if (!folder.empty() &&
            portLock.takeFile(folder + "/" + PortLockName(port), program_) == LockOutcome::Busy) {
            holder_ = portLock.holder();
            return false;
        }
    }
    FileLock nodeLock;
    // A node this user may not open cannot be used anyway: the open that
    // follows says why.
    if (newNode && nodeLock.takeNode(node) == LockOutcome::Busy) {
        holder_ = nodeLock.holder();
        return false;
    }

    // Another amplifier taken instead lets the one before go. A lock that could
    // not be taken at all is tried again at the next take.
    if (newPort) {
        port_ = portLock.held() ? port : std::string();
        portLock_ = std::move(portLock);
    }
    if (newNode) {
        node_ = nodeLock.held() ? node : std::string();
        nodeLock_ = std::move(nodeLock);
    }
    return true;
}

void AmpLocks::left(const HidDevice& device)
{
    const std::string node = device.lockNode();
    if (!node.empty() && node == node_) {
        nodeLock_.release();
        node_.clear();
    }
}

std::string AmpLocks::PortLockName(const std::string& port)
{
    static const char* digits = "0123456789ABCDEF";
    std::string name = "halvo-loader-port-";
    for (const unsigned char c : port) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (keep) {
            name += char(c);
        } else {
            name += '%';
            name += digits[c >> 4];
            name += digits[c & 15];
        }
    }
    return name + ".lock";
}

std::string InUseText(const DeviceStrings& device, const LockHolder& holder)
{
    std::string text = device.port.empty() ? "The amplifier at " + device.location
                                           : "The amplifier on port " + device.port;
    if (holder.pid <= 0)
        return text + " is in use by another process";
    text += " is in use by process " + std::to_string(holder.pid);
    if (!holder.program.empty())
        text += " (" + holder.program + ")";
    return text;
}

} // namespace halvo
