// The harness keeps its word: a case that hangs is cut at its time and the
// machine still powers off with the case's status, a machine never outlives
// the test process that started it, however that ends, and the machine
// reaches the checkout whatever its path holds, or says why not.

#include "tests/support/TextFiles.h"
#include "tests/vm/VirtualMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvo::vm {
namespace {

namespace fs = std::filesystem;

// Whether a qemu process whose command line names `folder` runs.
bool QemuRunsFor(const std::string& folder)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = test::ReadFile(entry.path() / "cmdline");
        for (char& c : cmdline)
            if (c == '\0')
                c = ' ';
        if (cmdline.find("qemu-system") != std::string::npos && cmdline.find(folder) != std::string::npos)
            return true;
    }
    return false;
}

TEST(Machine, ACaseThatHangsIsCutAtItsTimeAndTheMachineStillPowersOff)
{
    VirtualMachine vm({.caseSeconds = 3});
    const MachineRun run = vm.run("echo started; sleep 600\n");
    EXPECT_EQ(run.failure, "") << vm.report();
    EXPECT_TRUE(run.poweredOff) << vm.report();
    EXPECT_EQ(run.caseStatus, 124) << vm.report();
    EXPECT_NE(vm.read("machine.log").find("the case ran out of its 3 s"), std::string::npos) << vm.report();
    EXPECT_EQ(vm.read("case.log"), "started\n");
}

// A case stops at its first step that fails, also one in the middle of a
// pipe, with that step's status, and says which step it was.
TEST(Machine, ACaseStopsAtItsFirstFailingStep)
{
    VirtualMachine vm({.caseSeconds = 20});
    const MachineRun run = vm.run(R"SH(
echo one > "$RESULTS/one"
ls /halvo-nowhere | wc -l > "$RESULTS/count"
echo two > "$RESULTS/two"
)SH");
    EXPECT_EQ(run.failure, "") << vm.report();
    EXPECT_TRUE(run.poweredOff) << vm.report();
    EXPECT_EQ(run.caseStatus, 2) << vm.report();
    EXPECT_EQ(vm.read("one"), "one\n");
    EXPECT_EQ(vm.read("two"), "");
    EXPECT_NE(vm.read("case.log").find("failed with status 2 (line 3)"), std::string::npos) << vm.read("case.log");
}

// The checkout reached through links whose names hold blanks, a colon,
// quotes and what a shell or a unit file would expand, in a folder only its
// owner may enter (mktemp -d's, as a CI checkout may lie in, or /root): the
// machine takes its scripts, the rule, the gadget and the program from there,
// and the operator runs the program.
void ReachesTheCheckoutThroughOddNames(bool systemd)
{
    char pattern[] = "/tmp/halvo-vm-trees.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const struct Removed {
        fs::path folder;
        ~Removed()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removed{folder};
    const fs::path source = folder / "the source: 'one' \"two\" $HOME %h \\";
    const fs::path build = folder / "the build: two";
    fs::create_directory_symlink(VirtualMachine::SourceTree(), source);
    fs::create_directory_symlink(VirtualMachine::BuildTree(), build);

    VirtualMachine vm({.systemd = systemd, .sourceTree = source.string(), .buildTree = build.string()});
    // The machine's /tmp is its own: the host's folders there (this test's
    // results among them) are out of sight, the trees put back on it.
    const MachineRun run = vm.run(R"SH(
findmnt -n -o FSTYPE /tmp > "$RESULTS/tmp-type"
if [ -e )SH" + vm.results().string() + R"SH( ]; then echo seen; else echo unseen; fi > "$RESULTS/host-tmp"
echo "$LOADER" > "$RESULTS/loader"
gadget_start 1
gadget_wait_configured 1
operator_loader "$RESULTS/operator" "$LOADER" getversion
gadget_stop
# What the program reads beside itself when an amplifier needs the upgrade.
setpriv --reuid=4242 --regid=4242 --clear-groups -- cat "$(dirname "$LOADER")/KOVUpgrade.up" | wc -c > "$RESULTS/upgrade-file"
)SH");
    ASSERT_EQ(run.failure, "") << vm.report();
    ASSERT_TRUE(run.poweredOff) << vm.report();
    ASSERT_EQ(run.caseStatus, 0) << vm.report();
    EXPECT_EQ(vm.read("tmp-type"), "tmpfs\n");
    EXPECT_EQ(vm.read("host-tmp"), "unseen\n");
    EXPECT_NE(vm.read("machine.log").find(systemd ? " stage2 (systemd)\n" : " stage2 (busybox)\n"), std::string::npos)
        << vm.report();
    EXPECT_EQ(vm.read("loader"), (build / "halvo-loader").string() + "\n");
    EXPECT_EQ(vm.read("upgrade-file"), std::to_string(fs::file_size(build / "KOVUpgrade.up")) + "\n");
    EXPECT_EQ(vm.read("operator/exit"), "0\n") << vm.read("operator/stdout.txt") << vm.read("operator/stderr.txt");
    EXPECT_EQ(vm.read("operator/LdrError.txt"), "0\r\n") << vm.read("operator/stdout.txt");
}

TEST(Machine, ReachesTheCheckoutThroughOddNames)
{
    ReachesTheCheckoutThroughOddNames(false);
}

TEST(Machine, ReachesTheCheckoutThroughOddNamesUnderSystemd)
{
    ReachesTheCheckoutThroughOddNames(true);
}

TEST(Machine, DiesWithTheTestThatStartedIt)
{
    int path[2];
    ASSERT_EQ(pipe(path), 0);
    const pid_t test = fork();
    if (test == 0) {
        // A test of its own, killed in the middle of its machine's case. Its
        // machine's own bounds end it if the case never starts.
        close(path[0]);
        VirtualMachine vm({.caseSeconds = 30});
        const std::string folder = vm.results().string() + "\n";
        (void)!write(path[1], folder.data(), folder.size());
        vm.run("sleep 600\n");
        _exit(0);
    }
    ASSERT_GT(test, 0);
    close(path[1]);
    // However this test ends, its test process is gone and reaped, and so is
    // the machine's folder.
    struct Reaped {
        pid_t test;
        bool reaped = false;
        std::string folder = {};
        ~Reaped()
        {
            if (!reaped) {
                kill(test, SIGKILL);
                waitpid(test, nullptr, 0);
            }
            std::error_code ignored;
            if (!folder.empty())
                fs::remove_all(folder, ignored);
        }
    } child{test};
    char buffer[256] = {};
    const ssize_t n = read(path[0], buffer, sizeof buffer - 1);
    close(path[0]);
    ASSERT_GT(n, 1);
    child.folder.assign(buffer, size_t(n - 1));
    const std::string& folder = child.folder;

    // Killed once its machine runs the case, or not at all if it ends first
    // (its machine powered off or was cut at its bound).
    int status = 0;
    while (test::ReadFile(folder + "/machine.log").find(" set up") == std::string::npos) {
        if (waitpid(test, &status, WNOHANG) == test) {
            child.reaped = true;
            FAIL() << "the test process ended before its machine ran the case:\n"
                   << test::ReadFile(folder + "/machine.log") << test::ReadFile(folder + "/console.log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(QemuRunsFor(folder)) << "the machine runs its case, but no qemu for it:\n"
                                     << test::ReadFile(folder + "/machine.log");
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    child.reaped = true;

    // The kernel sends qemu its signal as the test process dies; a few
    // seconds are room for a loaded machine to deliver it.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (QemuRunsFor(folder) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(QemuRunsFor(folder)) << "qemu outlived its test";
}

// A checkout whose scripts are not there after /tmp became the machine's own
// stops the machine at once, and init's line says what it looked for.
TEST(Machine, AMachineWithoutItsSecondStageSaysWhatItLookedFor)
{
    char pattern[] = "/tmp/halvo-vm-empty.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const struct Removed {
        fs::path folder;
        ~Removed()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removed{pattern};
    VirtualMachine vm({.caseSeconds = 10, .sourceTree = pattern});
    const MachineRun run = vm.run("echo the case ran > \"$RESULTS/ran\"\n");
    EXPECT_TRUE(run.poweredOff) << vm.report();
    EXPECT_EQ(run.caseStatus, -1) << vm.report();
    EXPECT_EQ(vm.read("ran"), "");
    EXPECT_NE(run.failure.find("the machine powered off without running the case; its init said:\n"
                               "halvo-vm init: no stage2 script at " +
                               std::string(pattern) + "/tests/vm/guest/stage2"),
              std::string::npos)
        << run.failure << vm.report();
}

} // namespace
} // namespace halvo::vm
