// The real program with the real hidapi and libudev against simulated
// amplifiers that are real USB devices to the kernel: dummy_hcd, usbhid,
// hidraw and udev with the package's rule, in a virtual machine per test. Each
// test is one boot; the cases a boot carries run on amplifiers of their own,
// so they do not disturb each other.

#include "tests/support/TextFiles.h"
#include "tests/vm/VirtualMachine.h"
#include "tools/SampleFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace halvo::vm {
namespace {

using test::Lines;

constexpr const char* kFirmwareVersion = "1.111";

// The text without its CRs: result files end their lines with CR LF.
std::string Unix(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// What one run of the program in the machine left in its folder.
struct ProgramRun {
    int exitCode = -1;       // -1: it did not end (or never started)
    std::string out, err;
    std::string result;      // LdrError.txt, its lines' CRs taken out
    std::string versions;    // AmpVersion.txt, the same
    double seconds = 0;      // from its start to its end

    static ProgramRun In(const VirtualMachine& vm, const std::string& dir)
    {
        ProgramRun run;
        const std::string exit = vm.read(dir + "/exit");
        if (!exit.empty())
            run.exitCode = std::atoi(exit.c_str());
        run.out = vm.read(dir + "/stdout.txt");
        run.err = vm.read(dir + "/stderr.txt");
        run.result = Unix(vm.read(dir + "/LdrError.txt"));
        run.versions = Unix(vm.read(dir + "/AmpVersion.txt"));
        std::istringstream times(vm.read(dir + "/times"));
        double start = 0, end = 0;
        if (times >> start >> end)
            run.seconds = end - start;
        return run;
    }

    std::string what() const { return "--- stdout\n" + out + "--- stderr\n" + err; }
};

// A sample firmware image naming kFirmwareVersion in the results folder, as
// the machine's /results/fw.s.
std::string WriteFirmware(const VirtualMachine& vm)
{
    SampleFirmwareOptions file;
    file.fileSize = 657000;
    file.version = kFirmwareVersion;
    std::ofstream(vm.results() / "fw.s", std::ios::binary) << MakeSRecordFile(file);
    return VirtualMachine::InMachine("fw.s");
}

// The machine's lines "TIME WHAT" whose WHAT matches `pattern`: their times.
std::vector<double> TimesOf(const std::string& text, const std::string& pattern)
{
    std::vector<double> times;
    const std::regex re(pattern);
    for (const std::string& line : Lines(text)) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos && std::regex_search(line.substr(blank + 1), re))
            times.push_back(std::atof(line.c_str()));
    }
    return times;
}

void Figure(const std::string& name, double value, const char* unit)
{
    std::cout << "figure: " << name << " " << value << " " << unit << std::endl;
    testing::Test::RecordProperty(name, std::to_string(value));
}

// The machine ran the case to its end and powered off.
#define ASSERT_MACHINE_RAN(vm, run)                                                                \
    ASSERT_EQ((run).failure, "") << (vm).report();                                                 \
    ASSERT_TRUE((run).poweredOff) << (vm).report();                                                \
    ASSERT_EQ((run).caseStatus, 0) << (vm).report()

// Root and the operator, each on an amplifier of its own and side by side:
// --list --json, getversion, and a whole programming run with the restart
// after it; the operator reaches its node only through the package's udev
// rule. Then the same programming run on the simulated amplifier in the
// machine, for the figures.
TEST(KernelPath, RootAndTheOperatorGetVersionsAndProgramThroughTheKernel)
{
    VirtualMachine vm({.udcs = 2});
    const std::string firmware = WriteFirmware(vm);
    const MachineRun run = vm.run(R"(
udevadm monitor --kernel --udev --subsystem-match=hidraw | stamp > "$RESULTS/uevents.txt" &
gadget_start "amps=2"
gadget_wait_configured 2
one=$(port_of 1) two=$(port_of 2)
loader "$RESULTS/list" "$LOADER" --list --json
operator_loader "$RESULTS/operator-list" "$LOADER" --list --json
stat -c '%n %U %G %a' /dev/hidraw* > "$RESULTS/nodes-before"
loader "$RESULTS/root-getversion" "$LOADER" --amp "$one" getversion & a=$!
operator_loader "$RESULTS/operator-getversion" "$LOADER" --amp "$two" getversion & b=$!
wait $a $b
loader "$RESULTS/root-program" "$LOADER" --amp "$one" )" + firmware + R"( & a=$!
operator_loader "$RESULTS/operator-program" "$LOADER" --amp "$two" )" + firmware + R"( & b=$!
wait $a $b
udevadm settle
ls /dev/hidraw* > "$RESULTS/nodes-after"
HALVO_SIM=1 loader "$RESULTS/simulated-program" "$LOADER" )" + firmware + R"(
gadget_stop
)");
    ASSERT_MACHINE_RAN(vm, run);

    // Both amplifiers listed, on their USB ports, whoever asks.
    for (const char* dir : {"list", "operator-list"}) {
        const ProgramRun list = ProgramRun::In(vm, dir);
        EXPECT_EQ(list.exitCode, 0) << dir << list.what();
        for (const char* port : {"\"port\": \"1-1\"", "\"port\": \"2-1\""})
            EXPECT_NE(list.out.find(port), std::string::npos) << dir << list.what();
        EXPECT_NE(list.out.find("\"format\": \"halvo-loader-list\""), std::string::npos) << list.what();
        EXPECT_NE(list.out.find("\"usb_version\": \"1.005\""), std::string::npos) << list.what();
    }
    // By owner, group and mode the nodes are root's: the operator's access is
    // the rule's (udev's uaccess, an ACL), nothing else.
    for (const std::string& node : Lines(vm.read("nodes-before")))
        EXPECT_TRUE(std::regex_search(node, std::regex(" root root 6[0-6]0$"))) << node;

    for (const char* dir : {"root-getversion", "operator-getversion"}) {
        const ProgramRun getversion = ProgramRun::In(vm, dir);
        EXPECT_EQ(getversion.exitCode, 0) << dir << getversion.what();
        EXPECT_EQ(getversion.result, "0\n") << dir << getversion.what();
        EXPECT_EQ(getversion.versions, "1.108\n2.001\n1.0.12.255\n") << dir << getversion.what();
    }
    for (const char* dir : {"root-program", "operator-program", "simulated-program"}) {
        const ProgramRun program = ProgramRun::In(vm, dir);
        EXPECT_EQ(program.exitCode, 0) << dir << program.what();
        EXPECT_EQ(program.result, "0\n") << dir << program.what();
        // The version the amplifier reports after its restart is the image's.
        EXPECT_NE(program.out.find(std::string("Micro Ver: ") + kFirmwareVersion), std::string::npos)
            << dir << program.what();
    }

    // Each restart was a disconnect and a new enumeration; the amplifier
    // took the whole image, piece by piece on its OUT endpoint.
    const auto counts = ReadGadgetCounts(vm.read("gadget-counts.txt"));
    for (const char* port : {"sim-1", "sim-2"}) {
        EXPECT_EQ(Count(counts, port, "restarts"), 1) << port << vm.read("gadget-counts.txt");
        EXPECT_EQ(Count(counts, port, "connects"), 2) << port;
        EXPECT_EQ(Count(counts, port, "enumerations"), 2) << port;
        EXPECT_EQ(Count(counts, port, "id_0130"), 1024) << port;   // the flash blocks
        EXPECT_EQ(Count(counts, port, "output_set_reports"), 0) << port;
        EXPECT_GE(Count(counts, port, "output_reports"), 1024 * 5) << port;
        EXPECT_EQ(Count(counts, port, "stalls"), 0) << port;
    }
    // After both restarts the kernel gave the lowest free numbers again.
    EXPECT_EQ(vm.read("nodes-after"), "/dev/hidraw0\n/dev/hidraw1\n");

    // Figures: enumeration (a plug-in to the kernel's node, and to udev's
    // end with it), and programming on the kernel against the same run on
    // the simulated amplifier.
    const std::string gadget = vm.read("gadget.log");
    const std::string uevents = vm.read("uevents.txt");
    const auto connected = TimesOf(gadget, "^sim-1 connected");
    const auto kernelNode = TimesOf(uevents, "^KERNEL.* add .*hidraw");
    const auto udevNode = TimesOf(uevents, "^UDEV.* add .*hidraw");
    if (!connected.empty() && !kernelNode.empty() && !udevNode.empty()) {
        Figure("enumeration_to_node_seconds", kernelNode.front() - connected.front(), "s");
        Figure("udev_after_node_seconds", udevNode.front() - kernelNode.front(), "s");
    }
    Figure("programming_on_the_kernel_seconds", ProgramRun::In(vm, "root-program").seconds, "s");
    Figure("programming_on_the_simulated_amplifier_seconds", ProgramRun::In(vm, "simulated-program").seconds, "s");
    Figure("machine_seconds", run.seconds, "s");
}

} // namespace
} // namespace halvo::vm
