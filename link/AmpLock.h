#pragma once
// One program per amplifier. A program locks the amplifier it takes, before any
// exchange with it, twice, each time with flock(2): a flock lasts as long as the
// open file it was taken on, so it ends with its holder however the holder ends,
// and a lock file left by a holder that died holds nothing.
// - The amplifier's USB port, by a lock file in the private runtime folder
//   (RuntimeFolder.h) that names its holder, "PID PROGRAM". A restarting
//   amplifier comes back on the same port under a new node, so the port lock
//   holds it across the restart. It reaches the programs of one user, the ones
//   that share the folder; without a private folder there is none.
// - The amplifier's node, the hidraw node of a real one, which every program of
//   every user that can open the node sees. Its holder is told by the kernel's
//   list of locks. A simulated amplifier has no node.
// A program that meets either lock held by another treats the amplifier as
// absent, and says which process holds it.

#include "link/HidDevice.h"

#include <optional>
#include <string>

namespace halvo {

// The process that holds a lock.
struct LockHolder {
    int pid = 0;            // 0 when it cannot be told
    std::string program;    // its name, when known
};

enum class LockOutcome {
    Held,     // this object holds the lock now
    Busy,     // another open file holds it: holder() says whose
    Failed,   // the file could not be opened or locked: error() says why
};

// One exclusive lock on one file, held from a take until release() or the
// object's end. Two objects are two open files: they exclude each other even
// within one process.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // The lock file at `path`, made when missing and never followed through a
    // link; once held, it names this process and `program`.
    LockOutcome takeFile(const std::string& path, const std::string& program);
    // The device node `node` itself, opened for nothing but the lock.
    LockOutcome takeNode(const std::string& node);
    // A lock file goes with the lock; the next taker makes it anew.
    void release();

    bool held() const { return fd_ >= 0; }
    const LockHolder& holder() const { return holder_; }
    const std::string& error() const { return error_; }

private:
    LockOutcome take(int fd, const std::string& what);

    int fd_ = -1;
    std::string file_;   // a lock file to remove on release; empty for a node
    LockHolder holder_;
    std::string error_;
};

// The locks of the amplifier this program has taken: its port's, held until
// the program ends or takes another amplifier instead (a removal does not end
// it: the amplifier may be restarting), and its node's, held until that node
// leaves.
class AmpLocks {
public:
    // `folder`: where the port locks lie; nullopt: the user's private runtime
    // folder, looked up at each take. `program`: the name a lock file gives.
    explicit AmpLocks(std::optional<std::string> folder = std::nullopt, std::string program = {});

    // Takes `device` for this program: true when it holds the device's port and
    // node now (at once when it held them already). False when another process
    // holds either (holder() says which); nothing held before changes then.
    bool take(const HidDevice& device);
    // A device left the system: the lock of its node ends.
    void left(const HidDevice& device);
    const LockHolder& holder() const { return holder_; }

    // The lock file of a port: "halvo-loader-port-PORT.lock", with any character
    // other than letters, digits and -._ percent-encoded.
    static std::string PortLockName(const std::string& port);

private:
    std::optional<std::string> folder_;
    std::string program_;
    std::string port_;      // the port held, and its lock
    FileLock portLock_;
    std::string node_;      // the node held, and its lock
    FileLock nodeLock_;
    LockHolder holder_;
};

// "The amplifier on port 1-1.4 is in use by process 4242 (halvo-loader)": the
// line that says why an amplifier is left alone.
std::string InUseText(const DeviceStrings& device, const LockHolder& holder);

} // namespace halvo
