// The real program with the real hidapi and libudev against simulated
// amplifiers that are real USB devices to the kernel: dummy_hcd, usbhid,
// hidraw and udev with the package's rule, in a virtual machine per test. Each
// test is one boot; the cases a boot carries run on amplifiers of their own,
// so they do not disturb each other.

#include "tests/support/RunTool.h"
#include "tests/support/TextFiles.h"
#include "tests/vm/VirtualMachine.h"
#include "tools/SampleFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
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

// The versions every amplifier of the set starts with, as AmpVersion.txt has them.
constexpr const char* kShippedVersions = "1.108\n2.001\n1.0.12.255\n";

// A run in `dir` did what was asked: exit status 0 and result code 0; for a
// getversion, AmpVersion.txt begins with `versions`.
void ExpectDone(const VirtualMachine& vm, const std::string& dir, const std::string& versions = {})
{
    const ProgramRun run = ProgramRun::In(vm, dir);
    EXPECT_EQ(run.exitCode, 0) << dir << run.what();
    EXPECT_EQ(run.result, "0\n") << dir << run.what();
    EXPECT_EQ(run.versions.substr(0, versions.size()), versions) << dir << run.what();
}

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

// The package as cpack makes it, into the results folder, where the machine
// finds it as /results/package/halvo-loader_*.deb.
test::RunResult BuildPackage(const VirtualMachine& vm)
{
    return test::RunTool(
        {HALVO_CPACK, "-G", "DEB", "-B", (vm.results() / "package").string(), "--config", HALVO_CPACK_CONFIG});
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
    const MachineRun run = vm.run(R"SH(
udevadm monitor --kernel --udev --subsystem-match=hidraw | stamp > "$RESULTS/uevents.txt" &
gadget_start "amps=2"
gadget_wait_configured 2
one=$(port_of 1) two=$(port_of 2)
loader "$RESULTS/list" "$LOADER" --list --json
operator_loader "$RESULTS/operator-list" "$LOADER" --list --json
stat -c '%n %U %G %a' /dev/hidraw* > "$RESULTS/nodes-before"
ls /dev/usb/hiddev* > "$RESULTS/hiddev-nodes"
loader "$RESULTS/root-getversion" "$LOADER" --amp "$one" getversion & a=$!
operator_loader "$RESULTS/operator-getversion" "$LOADER" --amp "$two" getversion & b=$!
wait_all $a $b
loader "$RESULTS/root-program" "$LOADER" --amp "$one" )SH" + firmware + R"SH( & a=$!
operator_loader "$RESULTS/operator-program" "$LOADER" --amp "$two" )SH" + firmware + R"SH( & b=$!
wait_all $a $b
# Back from their restarts as new devices: the versions the images brought.
gadget_wait_configured 4
loader "$RESULTS/root-getversion-after" "$LOADER" --amp "$one" getversion & a=$!
operator_loader "$RESULTS/operator-getversion-after" "$LOADER" --amp "$two" getversion & b=$!
wait_all $a $b
ls /dev/hidraw* > "$RESULTS/nodes-after"
# For the figures, each alone: a run through the kernel, and the same run on
# the simulated amplifier in the program.
loader "$RESULTS/root-program-alone" "$LOADER" --amp "$one" )SH" + firmware + R"SH(
HALVO_SIM=1 loader "$RESULTS/simulated-program" "$LOADER" )SH" + firmware + R"SH(
gadget_stop
)SH");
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
    const std::vector<std::string> nodes = Lines(vm.read("nodes-before"));
    EXPECT_EQ(nodes.size(), 2u) << vm.read("nodes-before");
    for (const std::string& node : nodes)
        EXPECT_TRUE(std::regex_match(node, std::regex("/dev/hidraw[01] root root 660"))) << node;
    // usbhid gives each amplifier a hiddev node too.
    EXPECT_EQ(vm.read("hiddev-nodes"), "/dev/usb/hiddev0\n/dev/usb/hiddev1\n");

    for (const char* dir : {"root-getversion", "operator-getversion"})
        ExpectDone(vm, dir, kShippedVersions);
    for (const char* dir : {"root-program", "operator-program", "root-program-alone", "simulated-program"})
        ExpectDone(vm, dir);
    // Restarted, the amplifiers run the image they were given.
    for (const char* dir : {"root-getversion-after", "operator-getversion-after"})
        ExpectDone(vm, dir, std::string(kFirmwareVersion) + "\n");

    // Each restart was a disconnect and a new enumeration; the amplifier
    // took the whole image, piece by piece on its OUT endpoint.
    const auto counts = ReadGadgetCounts(vm.read("gadget-counts.txt"));
    for (const char* port : {"sim-1", "sim-2"}) {
        const int runs = port == std::string("sim-1") ? 2 : 1;
        EXPECT_EQ(Count(counts, port, "restarts"), runs) << port << vm.read("gadget-counts.txt");
        EXPECT_EQ(Count(counts, port, "connects"), runs + 1) << port;
        EXPECT_EQ(Count(counts, port, "enumerations"), runs + 1) << port;
        EXPECT_EQ(Count(counts, port, "id_0130"), runs * 1024) << port;   // the flash blocks
        EXPECT_EQ(Count(counts, port, "output_set_reports"), 0) << port;
        EXPECT_GE(Count(counts, port, "output_reports"), runs * 1024 * 5) << port;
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
    Figure("programming_on_the_kernel_seconds", ProgramRun::In(vm, "root-program-alone").seconds, "s");
    Figure("programming_on_the_simulated_amplifier_seconds", ProgramRun::In(vm, "simulated-program").seconds, "s");
    Figure("boot_to_case_seconds", run.bootSeconds, "s");
    Figure("machine_seconds", run.seconds, "s");
}

// Faults, each on an amplifier of its own: an image the amplifier rejects
// (-7) after answering busy three times; an amplifier pulled out in the middle
// of programming (-3), whose port is free again once it is back; a host's
// reset of an amplifier, and programming on it after that; an amplifier absent
// until plugged in, which leaves in the middle of its reply (-3). Then, alone,
// an amplifier without an interrupt OUT endpoint, to which the kernel sends
// the output reports as SET_REPORT.
TEST(KernelPath, FaultsAndAHostResetEachOnAnAmplifierOfItsOwn)
{
    VirtualMachine vm({.udcs = 5});
    const std::string firmware = WriteFirmware(vm);
    const MachineRun run = vm.run(R"SH(
gadget_start --no-out-endpoint 3 "amps=5,1:reject,1:busy=3,2:unplug=500,2:replug-after=1000,4:absent,4:leave-in-reply=2"
gadget_wait_configured 4
if [ -e "/sys/bus/usb/devices/$(port_of 4)" ]; then echo there; else echo absent; fi > "$RESULTS/sim-4-at-start"
# The host resets amplifier 5 while the gadget holds still, so FunctionFS puts
# the reset's ENABLE in the place of its DISABLE, as when the gadget is slow
# to read them; the read the reset failed on its OUT endpoint must go on.
kill -STOP "$GADGET_PID"
usb_reset "$(port_of 5)" & reset=$!
sleep 1
kill -CONT "$GADGET_PID"
wait "$reset"
gadget_wait_configured 5
loader "$RESULTS/rejected" "$LOADER" --amp "$(port_of 1)" )SH" + firmware + R"SH( & a=$!
loader "$RESULTS/unplugged" "$LOADER" --amp "$(port_of 2)" )SH" + firmware + R"SH( & b=$!
loader "$RESULTS/after-reset" "$LOADER" --amp "$(port_of 5)" )SH" + firmware + R"SH( & c=$!
wait_all $a $b $c
# Back after its re-plug, and amplifier 5 after its restart: another program
# takes the port at once.
gadget_wait_configured 7
loader "$RESULTS/unplugged-back" "$LOADER" --amp "$(port_of 2)" getversion
gadget plug 4
gadget_wait_configured 8
loader "$RESULTS/left-in-reply" "$LOADER" --amp "$(port_of 4)" )SH" + firmware + R"SH(
# Alone, for its figure against a run with an OUT endpoint.
loader "$RESULTS/no-out-endpoint" "$LOADER" --amp "$(port_of 3)" )SH" + firmware + R"SH(
gadget_stop
)SH");
    ASSERT_MACHINE_RAN(vm, run);

    struct Case {
        const char* dir;
        int exitCode;
        const char* result;
    };
    for (const Case& c : {Case{"rejected", 1, "-7\n"}, Case{"unplugged", 1, "-3\n"}, Case{"after-reset", 0, "0\n"},
                          Case{"left-in-reply", 1, "-3\n"}, Case{"no-out-endpoint", 0, "0\n"},
                          Case{"unplugged-back", 0, "0\n"}}) {
        const ProgramRun program = ProgramRun::In(vm, c.dir);
        EXPECT_EQ(program.exitCode, c.exitCode) << c.dir << program.what();
        EXPECT_EQ(program.result, c.result) << c.dir << program.what();
    }
    EXPECT_EQ(ProgramRun::In(vm, "unplugged-back").versions, kShippedVersions);

    const std::string countsText = vm.read("gadget-counts.txt");
    const auto counts = ReadGadgetCounts(countsText);
    // Rejected: programmed to the end after three busy answers, then not
    // restarted. A start retried after a busy answer is no message's end: it
    // waited for no pieces.
    EXPECT_EQ(Count(counts, "sim-1", "busy_answers"), 3) << countsText;
    EXPECT_EQ(Count(counts, "sim-1", "id_0130"), 1024);
    EXPECT_EQ(Count(counts, "sim-1", "restarts"), 0);
    // Pulled out at its 500th message, back once by its re-plug.
    EXPECT_EQ(Count(counts, "sim-2", "connects"), 2);
    EXPECT_GT(Count(counts, "sim-2", "id_0130"), 0);
    EXPECT_LT(Count(counts, "sim-2", "id_0130"), 500);
    // Without an OUT endpoint every piece came as SET_REPORT.
    EXPECT_EQ(Count(counts, "sim-3", "output_reports"), 0);
    EXPECT_GE(Count(counts, "sim-3", "output_set_reports"), 1024 * 5);
    EXPECT_EQ(Count(counts, "sim-3", "restarts"), 1);
    // Absent until plugged in; gone in the middle of its reply to the
    // second message, and not back.
    EXPECT_EQ(vm.read("sim-4-at-start"), "absent\n");
    EXPECT_EQ(Count(counts, "sim-4", "connects"), 1);
    EXPECT_EQ(Count(counts, "sim-4", "messages"), 2);
    // The reset came as an ENABLE alone, and the whole image came after it.
    EXPECT_EQ(Count(counts, "sim-5", "enabled_again"), 1);
    EXPECT_EQ(Count(counts, "sim-5", "id_0130"), 1024);
    EXPECT_EQ(Count(counts, "sim-5", "restarts"), 1);
    for (int k = 1; k <= 5; ++k)
        EXPECT_EQ(Count(counts, "sim-" + std::to_string(k), "feature_sets_held_in_vain"), 0) << k << countsText;
    Figure("programming_without_out_endpoint_seconds", ProgramRun::In(vm, "no-out-endpoint").seconds, "s");
}

// --all on four amplifiers: a worker each, every one programmed and back
// after its restart, GangResult.csv with a row each; the amplifiers' traces.
// The gadget itself: a second one refuses the names the first holds and
// leaves its amplifiers alone, and the first leaves nothing in configfs.
TEST(KernelPath, AllOnFourAmplifiers)
{
    VirtualMachine vm({.udcs = 4});
    const std::string firmware = WriteFirmware(vm);
    const MachineRun run = vm.run(R"SH(
gadget_start "amps=4,trace=/tmp/trace"
gadget_wait_configured 4
second=0
"$GADGET" "amps=2" > "$RESULTS/second-gadget.log" 2>&1 || second=$?
echo "$second" > "$RESULTS/second-gadget.exit"
loader "$RESULTS/gang" "$LOADER" --all )SH" + firmware + R"SH(
gadget_stop
cp /tmp/trace.* "$RESULTS/"
ls -A /sys/kernel/config/usb_gadget > "$RESULTS/configfs-after"
if [ -e /run/halvo-amp-gadget ]; then echo there; else echo gone; fi > "$RESULTS/mount-folder-after"
)SH");
    ASSERT_MACHINE_RAN(vm, run);

    EXPECT_EQ(vm.read("second-gadget.exit"), "1\n") << vm.read("second-gadget.log");
    EXPECT_NE(vm.read("second-gadget.log").find("/usb_gadget/halvo-sim-1 is already there"), std::string::npos)
        << vm.read("second-gadget.log");
    EXPECT_EQ(vm.read("configfs-after"), "");
    EXPECT_EQ(vm.read("mount-folder-after"), "gone\n");

    const ProgramRun gang = ProgramRun::In(vm, "gang");
    EXPECT_EQ(gang.exitCode, 0) << gang.what();
    const std::vector<std::string> rows = Lines(Unix(vm.read("gang/GangResult.csv")));
    ASSERT_EQ(rows.size(), 5u) << vm.read("gang/GangResult.csv") << gang.what();
    for (int k = 1; k <= 4; ++k) {
        const std::string port = std::to_string(k) + "-1";
        const std::string serial = "SIM000" + std::to_string(k);
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const std::string& r) { return r.rfind(port + ",", 0) == 0; });
        ASSERT_NE(row, rows.end()) << port << "\n" << vm.read("gang/GangResult.csv");
        EXPECT_TRUE(std::regex_search(*row, std::regex("^" + port + ",0,done," + serial + ",[0-9A-F]{32},1\\.108," +
                                                       kFirmwareVersion + ",")))
            << *row;
        EXPECT_EQ(Unix(vm.read("gang/" + port + "/LdrError.txt")), "0\n") << port;
    }
    const auto counts = ReadGadgetCounts(vm.read("gadget-counts.txt"));
    for (int k = 1; k <= 4; ++k) {
        const std::string port = "sim-" + std::to_string(k);
        EXPECT_EQ(Count(counts, port, "restarts"), 1) << port;
        EXPECT_EQ(Count(counts, port, "connects"), 2) << port;
        EXPECT_EQ(Value(counts, port, "micro"), kFirmwareVersion) << port;
        // The trace has a line per message the amplifier received, as the
        // simulated amplifier writes it.
        const std::vector<std::string> trace = Lines(vm.read("trace." + std::to_string(k)));
        EXPECT_EQ(int(trace.size()), Count(counts, port, "messages")) << port;
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                [](const std::string& line) { return line.rfind("id=0130 ", 0) == 0; }),
                  1024)
            << port;
    }
    Figure("all_on_four_seconds", gang.seconds, "s");
}

// The station on a line: one amplifier there at its start, one plugged in
// later, one whose image is rejected and which the operator takes off and
// plugs in again. One job per plug-in: an amplifier's restart after
// programming is never a job of its own.
TEST(KernelPath, AStationTakesLatePlugInsAndAReplugOfAFailedAmplifier)
{
    VirtualMachine vm({.udcs = 3, .caseSeconds = 240});
    const std::string firmware = WriteFirmware(vm);
    const MachineRun run = vm.run(R"SH(
gadget_start "amps=3,2:arrive=6000,3:reject"
gadget_wait_configured 2
STAMP_OUTPUT=1 loader_background "$RESULTS/station" root "$LOADER" --station )SH" + firmware + R"SH(
wait_started "$RESULTS/station"
three=$(port_of 3)
wait_line "$RESULTS/station/stdout.txt" "^[0-9.]* $three failed" 1 120
gadget unplug 3
wait_line "$RESULTS/station/stdout.txt" "^[0-9.]* $three empty" 1 20
gadget plug 3
wait_line "$RESULTS/station/stdout.txt" "^[0-9.]* $three failed" 2 120
# Every amplifier's job has ended, their restarts included.
wait_line "$RESULTS/station/StationLog.csv" "," 5 60
kill -TERM "$(cat "$RESULTS/station/pid")"
wait_line "$RESULTS/station/exit" . 1 30
gadget_stop
)SH");
    ASSERT_MACHINE_RAN(vm, run);

    const ProgramRun station = ProgramRun::In(vm, "station");
    // Two of the four jobs failed.
    EXPECT_EQ(station.exitCode, 1) << station.what();
    std::vector<std::string> jobs = Lines(Unix(vm.read("station/StationLog.csv")));
    ASSERT_FALSE(jobs.empty()) << station.what();
    jobs.erase(jobs.begin());   // the header
    std::map<std::string, std::vector<std::string>> results;
    for (const std::string& job : jobs)
        results[job.substr(0, job.find(','))].push_back(job.substr(job.find(',') + 1, 2));
    EXPECT_EQ(results["1-1"], std::vector<std::string>({"0,"})) << vm.read("station/StationLog.csv");
    EXPECT_EQ(results["2-1"], std::vector<std::string>({"0,"})) << vm.read("station/StationLog.csv");
    EXPECT_EQ(results["3-1"], std::vector<std::string>({"-7", "-7"})) << vm.read("station/StationLog.csv");

    // A worker started once per plug-in, the late one too.
    const std::string out = station.out;
    for (const auto& [port, jobsWanted] : std::map<std::string, size_t>{{"1-1", 1}, {"2-1", 1}, {"3-1", 2}})
        EXPECT_EQ(TimesOf(out, "^" + port + " working SIM").size(), jobsWanted) << port << "\n" << out;

    // Figure: from the late plug-in to the station's job on it.
    const auto plugged = TimesOf(vm.read("gadget.log"), "^sim-2 connected");
    const auto working = TimesOf(out, "^2-1 working SIM0002");
    if (!plugged.empty() && !working.empty())
        Figure("plug_in_to_job_start_seconds", working.front() - plugged.front(), "s");
    const auto replugged = TimesOf(vm.read("gadget.log"), "^sim-3 connected");
    const auto reworking = TimesOf(out, "^3-1 working SIM0003");
    if (replugged.size() == 2 && reworking.size() == 2)
        Figure("replug_to_job_start_seconds", reworking[1] - replugged[1], "s");
}

// The package as cpack makes it, installed into the machine with dpkg: its
// rule gives the operator the amplifier that was plugged in before it came
// (its postinst replays the nodes), and the installed program works from its
// installed paths. Once the package is removed, the amplifier still plugged
// in keeps the ACL udev gave it; plugged in again, it is root's alone.
TEST(KernelPath, TheInstalledPackageGivesTheOperatorTheAmplifier)
{
    VirtualMachine vm({.udcs = 1, .caseSeconds = 280, .installRule = false});
    const std::string firmware = WriteFirmware(vm);
    const test::RunResult cpack = BuildPackage(vm);
    ASSERT_EQ(cpack.exitCode, 0) << cpack.output;
    const MachineRun run = vm.run(R"SH(
gadget_start "1"
gadget_wait_configured 1
operator_loader "$RESULTS/before" "$LOADER" getversion
# man-db's trigger would index every manual page of the host's root over 9p.
rm -f /var/lib/man-db/auto-update
logged "$RESULTS/install.log" dpkg -i /results/package/halvo-loader_*.deb
udevadm settle
ls /usr/lib/udev/rules.d/70-halvo-amplifier.rules > "$RESULTS/installed-rule"
operator_loader "$RESULTS/installed-getversion" /usr/bin/halvo-loader getversion
operator_loader "$RESULTS/installed-program" /usr/bin/halvo-loader )SH" + firmware + R"SH(
logged "$RESULTS/remove.log" dpkg -r halvo-loader
udevadm settle
operator_loader "$RESULTS/removed-still-plugged" "$LOADER" getversion
gadget unplug 1
gadget plug 1
gadget_wait_configured 3
operator_loader "$RESULTS/removed-replugged" "$LOADER" getversion
gadget_stop
)SH");
    ASSERT_MACHINE_RAN(vm, run);

    // Without the rule the operator may not open the node, and is told which.
    for (const char* dir : {"before", "removed-replugged"}) {
        const ProgramRun denied = ProgramRun::In(vm, dir);
        EXPECT_EQ(denied.exitCode, 1) << dir << denied.what();
        EXPECT_NE((denied.out + denied.err).find("/dev/hidraw0"), std::string::npos) << dir << denied.what();
    }
    EXPECT_EQ(vm.read("installed-rule"), "/usr/lib/udev/rules.d/70-halvo-amplifier.rules\n");

    ExpectDone(vm, "installed-getversion", kShippedVersions);
    ExpectDone(vm, "installed-program");
    // Programmed by the installed program, the amplifier came back with the
    // image's version.
    ExpectDone(vm, "removed-still-plugged", std::string(kFirmwareVersion) + "\n");
}

// The station as the package's service, under systemd: the package makes its
// account and gives that group the amplifier's node; the service, started,
// runs as that account behind its hardening, says it is ready and what it
// has done, programs the amplifier plugged in, and its job is one journal
// entry that journalctl finds by the amplifier's serial; killed, it is started
// again and goes on with its shift, the amplifier done before left alone;
// held (SIGSTOP), its watchdog runs out and systemd starts it again; stopped,
// it ends cleanly.
TEST(KernelPath, TheStationsServiceProgramsAnAmplifierAndTheJournalFindsItsJob)
{
    VirtualMachine vm({.systemd = true, .udcs = 1, .caseSeconds = 280, .installRule = false});
    WriteFirmware(vm);
    const test::RunResult cpack = BuildPackage(vm);
    ASSERT_EQ(cpack.exitCode, 0) << cpack.output;
    const MachineRun run = vm.run(R"SH(
rm -f /var/lib/man-db/auto-update
logged "$RESULTS/install.log" dpkg -i /results/package/halvo-loader_*.deb
udevadm settle
getent passwd halvo | cut -d: -f3 > "$RESULTS/uid"
# Installed disabled: is-enabled says so, with status 1.
systemctl is-enabled halvo-station > "$RESULTS/enabled" 2>&1 || true
install -m 0644 /results/fw.s /etc/halvo-loader/fw.s
printf 'image = fw.s\nstation = vm-line\n' > /etc/halvo-loader/station.conf
# A watchdog of a few seconds: shorter than a job, which the loop still feeds,
# and soon out once the loop is held.
mkdir -p /etc/systemd/system/halvo-station.service.d
printf '[Service]\nWatchdogSec=4s\nTimeoutAbortSec=2s\n' > /etc/systemd/system/halvo-station.service.d/watchdog.conf
systemctl daemon-reload
gadget_start "amps=1"
gadget_wait_configured 1
stat -c '%G %a' /dev/hidraw0 > "$RESULTS/node"
systemctl start halvo-station; echo $? > "$RESULTS/start.exit"
id=27281f92b0404908a8eebfb74b7bfada
for i in $(seq 1 900); do
  journalctl -u halvo-station MESSAGE_ID=$id -o json --no-pager > "$RESULTS/entry.json" 2>/dev/null
  [ -s "$RESULTS/entry.json" ] && break
  sleep 0.2
done
sleep 1
systemctl show -p StatusText --value halvo-station > "$RESULTS/status"
serial=$(sed -n 's/.*"HALVO_AMP_SERIAL":"\([0-9A-F]*\)".*/\1/p' "$RESULTS/entry.json" | head -1)
echo "$serial" > "$RESULTS/serial"
journalctl -u halvo-station HALVO_AMP_SERIAL="$serial" -o cat --no-pager > "$RESULTS/by-serial.txt"
# Killed, it is started again, and goes on with its shift.
kill -KILL "$(systemctl show -p MainPID --value halvo-station)"
for i in $(seq 1 300); do
  journalctl -u halvo-station -o cat --no-pager | grep -q 'ended before the station started again' && break
  sleep 0.2
done
sleep 1
systemctl show -p NRestarts --value halvo-station > "$RESULTS/restarts"
systemctl show -p StatusText --value halvo-station > "$RESULTS/status-after-restart"
# Held, its loop feeds no watchdog: systemd ends it and starts it again.
kill -STOP "$(systemctl show -p MainPID --value halvo-station)"
for i in $(seq 1 300); do
  [ "$(systemctl show -p NRestarts --value halvo-station)" = 2 ] && \
    [ "$(systemctl show -p ActiveState --value halvo-station)" = active ] && break
  sleep 0.2
done
systemctl show -p NRestarts --value halvo-station > "$RESULTS/restarts-after-watchdog"
systemctl stop halvo-station; echo $? > "$RESULTS/stop.exit"
systemctl show -p ActiveState -p Result -p ExecMainStatus halvo-station > "$RESULTS/after-stop"
journalctl -u halvo-station -o cat --no-pager > "$RESULTS/journal.txt"
journalctl -u halvo-station MESSAGE_ID=$id -o cat --no-pager | wc -l > "$RESULTS/entries"
cp /var/lib/halvo-station/StationLog.csv "$RESULTS/StationLog.csv"
stat -c '%U %a' /var/lib/halvo-station > "$RESULTS/state-folder"
gadget_stop
)SH");
    ASSERT_MACHINE_RAN(vm, run);
    EXPECT_EQ(vm.read("enabled"), "disabled\n");
    EXPECT_EQ(vm.read("node"), "halvo 660\n");
    EXPECT_EQ(vm.read("start.exit"), "0\n") << vm.read("journal.txt");
    const std::string entry = vm.read("entry.json");
    ASSERT_FALSE(entry.empty()) << vm.read("journal.txt") << vm.report();
    const std::string uid = vm.read("uid").substr(0, vm.read("uid").find('\n'));
    ASSERT_FALSE(uid.empty());
    for (const std::string& field : {"\"_UID\":\"" + uid + "\"", std::string("\"HALVO_PORT\":\"1-1\""),
                                     std::string("\"HALVO_USB_SERIAL\":\"SIM0001\""), std::string("\"HALVO_RESULT\":\"0\""),
                                     std::string("\"HALVO_STATION\":\"vm-line\""), std::string("\"PRIORITY\":\"6\"")})
        EXPECT_NE(entry.find(field), std::string::npos) << field << "\n" << entry;
    EXPECT_TRUE(std::regex_search(entry, std::regex("\"HALVO_FILE_CRC\":\"[0-9A-F]{4}\""))) << entry;
    EXPECT_TRUE(std::regex_search(entry, std::regex("\"HALVO_SECONDS\":\"[0-9]+\\.[0-9]\""))) << entry;
    const std::string serial = vm.read("serial").substr(0, vm.read("serial").find('\n'));
    EXPECT_EQ(serial.size(), 32u) << entry;
    EXPECT_EQ(vm.read("by-serial.txt").rfind("1-1 done 0 ", 0), 0u) << vm.read("by-serial.txt");
    EXPECT_EQ(vm.read("status"), "0 working, 1 done, 0 failed, yield 100.0 %\n") << vm.read("journal.txt");
    EXPECT_EQ(vm.read("restarts"), "1\n") << vm.read("journal.txt");
    EXPECT_EQ(vm.read("restarts-after-watchdog"), "2\n") << vm.read("journal.txt");
    EXPECT_NE(vm.read("journal.txt").find("halvo-station.service: Watchdog timeout"), std::string::npos)
        << vm.read("journal.txt");
    // The job ran longer than the watchdog's time: the loop fed it all along.
    EXPECT_EQ(vm.read("journal.txt").find("Watchdog timeout"), vm.read("journal.txt").rfind("Watchdog timeout"))
        << vm.read("journal.txt");
    EXPECT_EQ(vm.read("status-after-restart"), "0 working, 1 done, 0 failed, yield 100.0 %\n") << vm.read("journal.txt");
    const std::string journal = vm.read("journal.txt");
    EXPECT_NE(journal.find("Going on with the shift an earlier start of the station began: done 1, failed 0, yield "
                           "100.0 %"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("1-1: the job on this amplifier (USB serial SIM0001) ended before the station started "
                           "again: left alone until it is taken off"),
              std::string::npos)
        << journal;
    EXPECT_EQ(vm.read("stop.exit"), "0\n");
    EXPECT_EQ(vm.read("after-stop"), "Result=success\nExecMainStatus=0\nActiveState=inactive\n")
        << vm.read("journal.txt");
    // One job in both lives: one entry, one line of the record.
    EXPECT_EQ(vm.read("entries"), "1\n") << vm.read("journal.txt");
    EXPECT_EQ(Lines(Unix(vm.read("StationLog.csv"))).size(), 2u) << vm.read("StationLog.csv");
    EXPECT_EQ(vm.read("state-folder"), "halvo 750\n");
    EXPECT_NE(vm.read("journal.txt").find("Interrupted (TERM): stopping"), std::string::npos) << vm.read("journal.txt");
}

// Two stations on one PC, instances of the package's template, each taking
// the port its configuration names: each programs the amplifier on its own
// port, their jobs are told apart by their station and unit in the journal,
// and the runtime folder they share (their port locks) stays while one runs.
// A third whose configuration is at fault does not start, says why in one
// line of the journal, an error, and is not started again.
TEST(KernelPath, TwoStationsOnOnePcEachTakeTheirOwnPort)
{
    VirtualMachine vm({.systemd = true, .udcs = 2, .caseSeconds = 280, .installRule = false});
    WriteFirmware(vm);
    const test::RunResult cpack = BuildPackage(vm);
    ASSERT_EQ(cpack.exitCode, 0) << cpack.output;
    const MachineRun run = vm.run(R"SH(
rm -f /var/lib/man-db/auto-update
logged "$RESULTS/install.log" dpkg -i /results/package/halvo-loader_*.deb
udevadm settle
gadget_start "amps=2"
gadget_wait_configured 2
install -m 0644 /results/fw.s /etc/halvo-loader/fw.s
for k in 1 2; do
  printf 'image = fw.s\nports = %s\nstation = bench-%s\n' "$(port_of $k)" "$k" > /etc/halvo-loader/station-bench$k.conf
done
port_of 1 > "$RESULTS/port1"; port_of 2 > "$RESULTS/port2"
systemctl start halvo-station@bench1 halvo-station@bench2; echo $? > "$RESULTS/start.exit"
id=27281f92b0404908a8eebfb74b7bfada
for i in $(seq 1 900); do
  journalctl MESSAGE_ID=$id -o json --no-pager > "$RESULTS/entries.json" 2>/dev/null
  [ "$(wc -l < "$RESULTS/entries.json")" -ge 2 ] && break
  sleep 0.2
done
sleep 1
systemctl stop halvo-station@bench1
systemctl is-active halvo-station@bench2 > "$RESULTS/other-active"
stat -c '%U %a' /run/halvo-station > "$RESULTS/runtime"
systemctl stop halvo-station@bench2
systemctl show -p Result halvo-station@bench1 halvo-station@bench2 > "$RESULTS/results"
# A configuration at fault: the start stops at its check, with one line an
# error, and no restart mends it.
printf 'image = fw.s\ncolour = red\n' > /etc/halvo-loader/station-broken.conf
status=0; systemctl start halvo-station@broken || status=$?; echo $status > "$RESULTS/broken.exit"
sleep 7
systemctl show -p NRestarts -p ActiveState halvo-station@broken > "$RESULTS/broken-state"
journalctl -u halvo-station@broken -p err _COMM=halvo-loader -o cat --no-pager > "$RESULTS/broken-errors"
journalctl -u 'halvo-station@*' -o cat --no-pager > "$RESULTS/journal.txt"
for k in 1 2; do cp /var/lib/halvo-station-bench$k/StationLog.csv "$RESULTS/StationLog$k.csv"; done
gadget_stop
)SH");
    ASSERT_MACHINE_RAN(vm, run);
    EXPECT_EQ(vm.read("start.exit"), "0\n") << vm.read("journal.txt");
    const std::vector<std::string> entries = Lines(vm.read("entries.json"));
    ASSERT_EQ(entries.size(), 2u) << vm.read("journal.txt") << vm.report();
    std::set<std::string> seen;
    for (int k : {1, 2}) {
        const std::string port = vm.read("port" + std::to_string(k)).substr(0, vm.read("port" + std::to_string(k)).find('\n'));
        const std::string station = "bench-" + std::to_string(k);
        for (const std::string& entry : entries)
            if (entry.find("\"HALVO_STATION\":\"" + station + "\"") != std::string::npos) {
                seen.insert(station);
                EXPECT_NE(entry.find("\"HALVO_PORT\":\"" + port + "\""), std::string::npos) << entry;
                EXPECT_NE(entry.find("\"_SYSTEMD_UNIT\":\"halvo-station@bench" + std::to_string(k) + ".service\""),
                          std::string::npos)
                    << entry;
                EXPECT_NE(entry.find("\"HALVO_RESULT\":\"0\""), std::string::npos) << entry;
            }
        const std::vector<std::string> record = Lines(Unix(vm.read("StationLog" + std::to_string(k) + ".csv")));
        ASSERT_EQ(record.size(), 2u) << vm.read("journal.txt");
        EXPECT_EQ(record[1].substr(0, port.size() + 3), port + ",0,") << record[1];
    }
    EXPECT_EQ(seen.size(), 2u) << vm.read("entries.json");
    EXPECT_EQ(vm.read("other-active"), "active\n");
    EXPECT_EQ(vm.read("runtime"), "halvo 700\n");
    EXPECT_EQ(vm.read("results"), "Result=success\n\nResult=success\n") << vm.read("journal.txt");
    EXPECT_NE(vm.read("broken.exit"), "0\n");
    EXPECT_EQ(vm.read("broken-state"), "NRestarts=0\nActiveState=failed\n");
    EXPECT_EQ(vm.read("broken-errors"), "/etc/halvo-loader/station-broken.conf line 2: unknown key \"colour\"\n");
}

// systemd as the machine's init: a unit of the test's own is started and its
// line read back from the journal, and udevd under systemd hands the operator
// an amplifier as it does without. The host's disks stay out of it: a host
// whose fstab and crypttab name an EFI partition, a swap and a LUKS volume by
// UUID (none of them in the machine) boots as well, without waiting for
// them, and no timer of the host's runs in the machine, even once basic.target
// is reached.
TEST(KernelPath, SystemdBootsStartsAUnitAndKeepsItsJournal)
{
    VirtualMachine vm({.systemd = true, .udcs = 1});
    std::filesystem::create_directories(vm.results() / "machine-root/etc");
    std::ofstream(vm.results() / "machine-root/etc/fstab")
        << "UUID=6a0d7f4e-0000-4000-8000-000000000001 / ext4 errors=remount-ro 0 1\n"
           "UUID=6a0d7f4e-0000-4000-8000-000000000002 /boot/efi vfat umask=0077 0 1\n"
           "UUID=6a0d7f4e-0000-4000-8000-000000000003 none swap sw 0 0\n";
    std::ofstream(vm.results() / "machine-root/etc/crypttab")
        << "halvo_crypt UUID=6a0d7f4e-0000-4000-8000-000000000004 none luks\n";
    // A timer of the host's own, enabled as a package enables one.
    const auto units = vm.results() / "machine-root/etc/systemd/system";
    std::filesystem::create_directories(units / "timers.target.wants");
    std::ofstream(units / "halvo-vm-host.timer") << "[Timer]\nOnActiveSec=1min\n[Install]\nWantedBy=timers.target\n";
    std::ofstream(units / "halvo-vm-host.service") << "[Service]\nType=oneshot\nExecStart=/bin/true\n";
    std::filesystem::create_symlink("../halvo-vm-host.timer", units / "timers.target.wants/halvo-vm-host.timer");
    const MachineRun run = vm.run(R"SH(
cmp /etc/fstab "$RESULTS/machine-root/etc/fstab"
systemctl show -p LoadState --value halvo-vm-host.timer > "$RESULTS/host-timer"
systemctl --failed --no-legend --plain > "$RESULTS/failed-units"
systemctl list-units --all --no-legend --plain '*.swap' 'boot-efi.mount' 'systemd-cryptsetup@*' > "$RESULTS/host-disk-units"
# What a service with the usual dependencies pulls in, timers.target among them.
systemctl start basic.target
systemctl list-units --type=timer --state=active --no-legend --plain > "$RESULTS/active-timers"
readlink /proc/1/exe > "$RESULTS/init"
cat > /etc/systemd/system/halvo-vm-probe.service <<'UNIT'
[Unit]
Description=A unit of the vm tier's own
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo "the probe ran as $(id -un) under $(readlink /proc/1/exe)"'
UNIT
systemctl daemon-reload
systemctl start halvo-vm-probe.service
journalctl --sync
journalctl -u halvo-vm-probe.service -o cat --no-pager > "$RESULTS/journal.txt"
gadget_start "1"
gadget_wait_configured 1
operator_loader "$RESULTS/getversion" "$LOADER" getversion
gadget_stop
)SH");
    ASSERT_MACHINE_RAN(vm, run);
    EXPECT_EQ(vm.read("failed-units"), "");
    EXPECT_EQ(vm.read("host-disk-units"), "");
    EXPECT_EQ(vm.read("host-timer"), "loaded\n");
    EXPECT_EQ(vm.read("active-timers"), "");
    EXPECT_EQ(vm.read("init"), "/usr/lib/systemd/systemd\n");
    EXPECT_NE(vm.read("journal.txt").find("the probe ran as root under /usr/lib/systemd/systemd"), std::string::npos)
        << vm.read("journal.txt") << vm.report();
    ExpectDone(vm, "getversion", kShippedVersions);
    Figure("systemd_boot_to_case_seconds", run.bootSeconds, "s");
    Figure("systemd_machine_seconds", run.seconds, "s");
}

} // namespace
} // namespace halvo::vm
