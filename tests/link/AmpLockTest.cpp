// One program per amplifier: the lock on one file, the locks of the amplifier a
// program takes (its port's and its node's), and the connection that meets an
// amplifier another program holds. Two holders in one process stand for two
// programs: each lock is an open file of its own.

#include "link/AmpLock.h"
#include "link/Connection.h"
#include "tests/support/FakeHidDevice.h"
#include "tests/support/TextFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::FakeHidDevice;
using test::ReadFile;

// The name the kernel gives this process.
std::string OwnName()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

class LockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/halvo-lock-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A file that stands in for a hidraw node: flock treats both alike.
    std::string Node(const std::string& name)
    {
        const fs::path path = dir / name;
        std::ofstream(path) << "node";
        return path.string();
    }

    // An amplifier as a controller announces it, on `port` at `node` (empty:
    // a simulated one, which has none).
    std::shared_ptr<FakeHidDevice> Amp(const std::string& port, const std::string& node)
    {
        auto amp = std::make_shared<FakeHidDevice>(false, DeviceStrings{"HALVO", "Ver 1.005", "", node, port});
        amp->node = node;
        return amp;
    }

    fs::path dir;
};

TEST_F(LockTest, TwoOpenFilesExcludeEachOtherAndTheHolderNamesItself)
{
    const std::string path = (dir / "port.lock").string();
    FileLock first, second;
    ASSERT_EQ(first.takeFile(path, "first"), LockOutcome::Held);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(ReadFile(path), std::to_string(getpid()) + " first\n");

    EXPECT_EQ(second.takeFile(path, "second"), LockOutcome::Busy);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.holder().pid, getpid());
    EXPECT_EQ(second.holder().program, "first");

    // The file goes with its lock; the next holder makes it anew.
    first.release();
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(second.takeFile(path, "second"), LockOutcome::Held);
    EXPECT_EQ(ReadFile(path), std::to_string(getpid()) + " second\n");

    // A lock moved to another object is still the one lock.
    FileLock moved = std::move(second);
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(first.takeFile(path, "first"), LockOutcome::Busy);

    // A link where the lock file should be is not followed.
    moved.release();
    fs::create_symlink(dir / "elsewhere", path);
    EXPECT_EQ(first.takeFile(path, "first"), LockOutcome::Failed);
    EXPECT_NE(first.error().find(path), std::string::npos) << first.error();
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A flock ends with the process that held it, however it ended: the file it
// leaves behind, whatever it says, holds nothing. A holder caught before it has
// named itself in its file is found in the kernel's list of locks.
TEST_F(LockTest, ALockEndsWithItsHolderAndAFileLeftBehindHoldsNothing)
{
    const std::string path = (dir / "port.lock").string();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // Only system calls here: the test process has threads.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            _exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;)
            pause();
    }
    ASSERT_GT(holder, 0);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    FileLock lock;
    EXPECT_EQ(lock.takeFile(path, "second"), LockOutcome::Busy);
    EXPECT_EQ(lock.holder().pid, holder) << "from the kernel's list: the file names nobody";
    EXPECT_EQ(lock.holder().program, OwnName()) << "a forked holder keeps its parent's name";

    kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    { std::ofstream(path) << holder << " ghost\n"; }
    ASSERT_EQ(lock.takeFile(path, "second"), LockOutcome::Held);
    EXPECT_EQ(ReadFile(path), std::to_string(getpid()) + " second\n");
}

TEST_F(LockTest, ANodeIsLockedAsItStandsAndItsHolderFoundInTheKernelList)
{
    const std::string node = Node("hidraw0");
    FileLock first, second;
    ASSERT_EQ(first.takeNode(node), LockOutcome::Held);
    EXPECT_EQ(second.takeNode(node), LockOutcome::Busy);
    EXPECT_EQ(second.holder().pid, getpid());
    EXPECT_EQ(second.holder().program, OwnName());
    // Nothing is written to a node, and it stays when its lock ends.
    first.release();
    EXPECT_EQ(ReadFile(node), "node");
    EXPECT_EQ(second.takeNode(node), LockOutcome::Held);

    const std::string missing = (dir / "hidraw9").string();
    EXPECT_EQ(first.takeNode(missing), LockOutcome::Failed);
    EXPECT_NE(first.error().find(missing), std::string::npos) << first.error();
}

// Two programs of one user share a runtime folder: the port lock keeps the
// second off the amplifier, across its restart under a new node. The node lock
// keeps off a program with another folder (another user's). Taking another
// amplifier lets the first go.
TEST_F(LockTest, AnAmplifierIsHeldByPortAndNodeAcrossItsRestart)
{
    const std::string folder = (dir / "runtime").string();
    const std::string otherFolder = (dir / "other").string();
    fs::create_directory(folder);
    fs::create_directory(otherFolder);
    AmpLocks first(folder, "first");
    AmpLocks second(folder, "second");
    AmpLocks otherUser(otherFolder, "other");

    const auto before = Amp("1-1", Node("hidraw0"));
    ASSERT_TRUE(first.take(*before));
    EXPECT_TRUE(first.take(*before)) << "held already";
    EXPECT_TRUE(fs::exists(fs::path(folder) / "halvo-loader-port-1-1.lock"));
    EXPECT_FALSE(second.take(*before));
    EXPECT_EQ(second.holder().pid, getpid());
    EXPECT_EQ(second.holder().program, "first");
    EXPECT_FALSE(otherUser.take(*before)) << "the node is held";
    EXPECT_EQ(otherUser.holder().pid, getpid());

    // The restart: the old node goes, a new one comes on the same port.
    first.left(*before);
    EXPECT_TRUE(otherUser.take(*before)) << "the old node is free";
    otherUser.left(*before);
    const auto after = Amp("1-1", Node("hidraw1"));
    EXPECT_FALSE(second.take(*after)) << "the port is still held";
    ASSERT_TRUE(first.take(*after));
    EXPECT_FALSE(otherUser.take(*after));

    // Another amplifier instead: the first one's port and node are free.
    const auto another = Amp("1-2", Node("hidraw2"));
    ASSERT_TRUE(first.take(*another));
    EXPECT_TRUE(second.take(*after));
    EXPECT_FALSE(second.take(*another));
}

// A simulated amplifier has no node: its port is all there is to lock, and
// without a private runtime folder nothing is.
TEST_F(LockTest, ASimulatedAmplifierIsHeldByItsPortAlone)
{
    const std::string folder = (dir / "runtime").string();
    fs::create_directory(folder);
    const auto sim = Amp("sim-1", "");
    AmpLocks first(folder, "first"), second(folder, "second");
    ASSERT_TRUE(first.take(*sim));
    EXPECT_FALSE(second.take(*sim));
    EXPECT_TRUE(second.take(*Amp("sim-2", "")));

    AmpLocks noFolder(std::string(), "third"), noFolderEither(std::string(), "fourth");
    EXPECT_TRUE(noFolder.take(*Amp("sim-3", "")));
    EXPECT_TRUE(noFolderEither.take(*Amp("sim-3", "")));
}

TEST(AmpLockTextTest, PortLockNamesStayInTheFolderAndTheLineNamesTheHolder)
{
    const std::pair<const char*, const char*> names[] = {
        {"1-1.4", "halvo-loader-port-1-1.4.lock"},
        {"sim-2", "halvo-loader-port-sim-2.lock"},
        {"../x", "halvo-loader-port-..%2Fx.lock"},
        {"a b\x1b", "halvo-loader-port-a%20b%1B.lock"},
    };
    for (const auto& [port, name] : names)
        EXPECT_EQ(AmpLocks::PortLockName(port), name) << port;

    DeviceStrings onPort{"HALVO", "Ver 1.005", "", "/dev/hidraw3", "1-1.4"};
    DeviceStrings noPort{"HALVO", "Ver 1.005", "", "/dev/hidraw3", ""};
    EXPECT_EQ(InUseText(onPort, {4242, "halvo-loader"}),
              "The amplifier on port 1-1.4 is in use by process 4242 (halvo-loader)");
    EXPECT_EQ(InUseText(noPort, {4242, ""}), "The amplifier at /dev/hidraw3 is in use by process 4242");
    EXPECT_EQ(InUseText(onPort, {}), "The amplifier on port 1-1.4 is in use by another process");
}

// A program's connection takes the amplifier before it opens it: a second one
// on the same amplifier never opens it, says who holds it, and may try again
// once the first is gone.
TEST_F(LockTest, ASecondConnectionLeavesAHeldAmplifierUnopened)
{
    const std::string folder = (dir / "runtime").string();
    fs::create_directory(folder);
    const std::string node = Node("hidraw0");

    class OneAmp : public HidController {
    public:
        explicit OneAmp(HidDevicePtr d) : device(std::move(d)) {}
        HidDevicePtr device;
        bool out = false;
        void setEvents(Events) override {}
        void start() override {}
        HidDevicePtr checkOut(const std::function<bool(const HidDevice&)>& accept) override
        {
            if (out || !accept(*device))
                return nullptr;
            out = true;
            return device;
        }
        void checkIn(HidDevicePtr& d) override
        {
            out = false;
            d = nullptr;
        }
        std::vector<HidDevicePtr> devices() const override { return {device}; }
    };
    // Two programs, each with its own device object for the one amplifier.
    const auto mine = Amp("1-1", node);
    const auto theirs = Amp("1-1", node);
    OneAmp myBus(mine), theirBus(theirs);
    LinkState link;
    auto holder = std::make_unique<Connection>(theirBus, AmpLocks(folder, "holder"));
    holder->AmpDevice = theirs;
    ASSERT_EQ(holder->OpenConnection(), Connection::OpenOutcome::Opened);

    Connection conn(myBus, AmpLocks(folder, "second"));
    conn.AmpDevice = mine;
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::OpenFailed);
    EXPECT_EQ(conn.OpenFailureText(),
              "The amplifier on port 1-1 is in use by process " + std::to_string(getpid()) + " (holder)");
    EXPECT_EQ(mine->opens, 0);
    EXPECT_FALSE(conn.DeviceOpen);
    EXPECT_FALSE(myBus.out) << "handed back";
    EXPECT_EQ(conn.AmpDevice, mine) << "still known, for a later try";

    holder->CloseConnection(link);
    holder.reset();
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::Opened);
    EXPECT_EQ(mine->opens, 1);
}

} // namespace
} // namespace halvo
