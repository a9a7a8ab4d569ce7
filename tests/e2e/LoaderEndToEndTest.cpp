// The real program, started as a child without HALVO_SIM, so that it takes its
// hidapi backend, against the simulated amplifier on an emulated hidraw node.
// The child inherits the preload and the testbed; this process answers the
// node from the fixture's thread while it waits for the child to end.

#include "protocol/SRecord.h"
#include "tests/e2e/EmulatedAmplifier.h"
#include "tests/support/TextFiles.h"
#include "tools/SampleFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;
using e2e::EmulatedAmplifier;
using e2e::EmulatedBench;

// Before main: the process must have the preload before anything reads /sys.
const bool kPreloadChecked = (EmulatedAmplifier::ReexecUnderPreload(), true);

constexpr const char* kProduct = "Ver 1.005";

using test::Lines;
using test::ReadFile;

// `wanted` appear in `lines` in this order, others in between allowed.
::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& wanted)
{
    auto at = lines.begin();
    for (const auto& w : wanted) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end())
            return ::testing::AssertionFailure() << "no line \"" << w << "\" in its place";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

struct LoaderRun {
    bool ended = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A program started in its folder, its output going to files there.
struct StartedLoader {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
};

// Starts halvo-loader in `dir`, which is its runtime folder too.
StartedLoader StartLoader(const std::vector<std::string>& testbed, const fs::path& dir,
                          const std::vector<std::string>& args)
{
    // Everything the child needs is made before fork: the test process has
    // threads, so the child may only exec.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "HALVO_SIM" || name == "LD_PRELOAD" || name == "UMOCKDEV_DIR" ||
            name == "ASAN_OPTIONS" || name == "QT_QPA_PLATFORM" || name == "XDG_RUNTIME_DIR" ||
            name.rfind("HALVO_HISTORY", 0) == 0 || name == "HALVO_STATION" || name.rfind("XDG_CONFIG_", 0) == 0)
            continue;
        env.push_back(entry);
    }
    for (const auto& entry : testbed)
        env.push_back(entry);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    // A runtime folder of its own keeps the child's start-message socket apart
    // from any other copy of the program running on this machine.
    env.push_back("XDG_RUNTIME_DIR=" + dir.string());
    // Its jobs go into a history there too, never the user's.
    env.push_back("HALVO_HISTORY=" + (dir / "history.sqlite").string());
    // And no configuration file of the machine's sends them elsewhere.
    for (const char* name : {"XDG_CONFIG_HOME=", "XDG_CONFIG_DIRS="})
        env.push_back(name + (dir / "no-config").string());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStore{HALVO_LOADER_PATH};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string outPath = (dir / "stdout.txt").string();
    const std::string errPath = (dir / "stderr.txt").string();
    const std::string dirPath = dir.string();

    const pid_t child = fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(dirPath.c_str()) != 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return {child, outPath, errPath};
}

// Waits for a started program to end by itself. The bound only keeps a hung
// child from hanging the test run.
LoaderRun WaitLoader(const StartedLoader& started, std::chrono::seconds bound = std::chrono::seconds(240))
{
    LoaderRun run;
    const pid_t child = started.pid;
    if (child < 0)
        return run;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (true) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            run.ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (run.ended && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    run.out = ReadFile(started.outPath);
    run.err = ReadFile(started.errPath);
    return run;
}

// Runs halvo-loader in `dir` and waits for it to end by itself.
LoaderRun RunLoader(const std::vector<std::string>& testbed, const fs::path& dir, const std::vector<std::string>& args,
                    std::chrono::seconds bound = std::chrono::seconds(240))
{
    return WaitLoader(StartLoader(testbed, dir, args), bound);
}

class LoaderOnEmulatedNode : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EmulatedAmplifier::RunningUnderPreload())
            << "libumockdev-preload could not be loaded; is umockdev installed?";
        char pattern[] = "/tmp/halvo-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }

    void TearDown() override
    {
        emu.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void Attach(sim::SimOptions options)
    {
        options.product = kProduct;
        amp = std::make_shared<sim::SimAmplifier>(options);
        emu = std::make_unique<EmulatedAmplifier>(amp);
        ASSERT_EQ(emu->error(), "");
    }

    // Writes `firmware.s` into `folder` (the test's folder unless given),
    // holding a sample image that names `file`'s version; returns the image the
    // amplifier should end up with.
    FirmwareImage WriteFirmware(const SampleFirmwareOptions& file, const fs::path& folder = {}) const
    {
        std::ofstream out((folder.empty() ? dir : folder) / "firmware.s", std::ios::binary);
        out << MakeSRecordFile(file);
        return SampleImage(file);
    }

    // Three amplifiers AMP-A, AMP-B and AMP-C that restart in a second; `adjust`
    // sets each one's own faults by its index.
    static std::vector<std::shared_ptr<sim::SimAmplifier>> ThreeAmplifiers(
        const std::function<void(size_t, sim::SimOptions&)>& adjust)
    {
        std::vector<std::shared_ptr<sim::SimAmplifier>> amps;
        for (const char* serial : {"AMP-A", "AMP-B", "AMP-C"}) {
            sim::SimOptions options;
            options.product = kProduct;
            options.usbSerial = serial;
            options.restartDelayMs = 1000;
            adjust(amps.size(), options);
            amps.push_back(std::make_shared<sim::SimAmplifier>(options));
        }
        return amps;
    }

    fs::path dir;
    std::shared_ptr<sim::SimAmplifier> amp;
    std::unique_ptr<EmulatedAmplifier> emu;
};

TEST_F(LoaderOnEmulatedNode, GetVersionLogsTheArrivalAndWritesTheVersionFile)
{
    Attach({});
    const LoaderRun run = RunLoader(emu->childEnvironment(), dir, {"getversion"});
    ASSERT_TRUE(run.ended) << "still running; output so far:\n" << run.out;
    EXPECT_EQ(run.exitCode, 0);

    // The arrival, and the version query it starts, on standard output.
    EXPECT_TRUE(InOrder(Lines(run.out), {"Halvo USB Amplifier", std::string("USB Driver ") + kProduct,
                                         "Micro Ver: 1.108", "Flash Ver: 1.0.12.255"}))
        << run.out << run.err;
    EXPECT_EQ(ReadFile(dir / "LdrError.txt"), "0\r\n") << run.out << run.err;
    EXPECT_EQ(ReadFile(dir / "AmpVersion.txt"), "1.108\r\n2.001\r\n1.0.12.255\r\n");
    EXPECT_GT(emu->counts().opens, 0) << "the program reached the node";
}

// A whole batch run through the real hidapi, to its result code: the image
// goes into the flash, the amplifier restarts after the finish message and
// arrives again under a new node, running what it was given. Meanwhile a second
// program of another user (a runtime folder of its own, so no port lock of one
// reaches the other) tries the same amplifier: the lock on the hidraw node keeps
// it off while the first programs it. The second says which process holds it
// and ends as without an amplifier; the first's run is untouched. (A removal
// during programming through the real hidapi: the gang below.)
TEST_F(LoaderOnEmulatedNode, ABatchRunProgramsTheNodeWhileASecondProgramIsKeptOff)
{
    SampleFirmwareOptions file;
    file.fileSize = 657000;
    file.version = "1.110";
    sim::SimOptions options;
    options.restartDelayMs = 1000;
    Attach(options);
    const fs::path first = dir / "first";
    const fs::path second = dir / "second";
    for (const fs::path& folder : {first, second})
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const FirmwareImage image = WriteFirmware(file, first);

    const StartedLoader programming = StartLoader(emu->childEnvironment(), first, {"firmware.s"});
    ASSERT_GT(programming.pid, 0);
    // It has taken the amplifier once it has read its versions.
    bool taken = false;
    for (int i = 0; i < 3000 && !taken; ++i) {
        taken = ReadFile(programming.outPath).find("Micro Ver: 1.108") != std::string::npos;
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(taken) << ReadFile(programming.outPath);

    const LoaderRun refused = RunLoader(emu->childEnvironment(), second, {"getversion"});
    ASSERT_TRUE(refused.ended);
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_EQ(ReadFile(second / "AmpVersion.txt"), "-1\r\n");
    EXPECT_TRUE(InOrder(Lines(refused.out),
                        {"Halvo USB Amplifier",
                         "The amplifier on port " + emu->port() + " is in use by process " +
                             std::to_string(programming.pid) + " (halvo-loader): left alone",
                         std::string("USB Driver ") + kProduct}))
        << refused.out;
    EXPECT_EQ(refused.out.find("Micro Ver:"), std::string::npos) << "it asked the amplifier nothing";

    const LoaderRun run = WaitLoader(programming);
    ASSERT_TRUE(run.ended) << "still running; output so far:\n" << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(ReadFile(first / "LdrError.txt"), "0\r\n") << run.out << run.err;
    EXPECT_FALSE(fs::exists(first / "AmpVersion.txt"));
    bool flashed = false;
    emu->withAmplifier([&](sim::SimAmplifier& a) { flashed = std::equal(image.begin(), image.end(), a.flash().begin()); });
    EXPECT_TRUE(flashed);
    // The restart brings a second attachment, and the program hears it arrive.
    EXPECT_EQ(emu->counts().plugs, 2);
    const auto lines = Lines(run.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Halvo USB Amplifier"), 2) << run.out;
    // The restarted amplifier runs what it was given, and says so when the
    // program asks on its arrival.
    EXPECT_TRUE(InOrder(lines, {"Micro Ver: 1.108", "Halvo USB Amplifier", "Micro Ver: 1.110"})) << run.out;
}

// A bench of three amplifiers on three USB ports: --list shows them, --all
// programs them at once with one worker each, and the one removed in the
// middle of its run ends only its own job.
TEST_F(LoaderOnEmulatedNode, ListAndAllTakeEveryAmplifierAndARemovalEndsOnlyItsOwnJob)
{
    SampleFirmwareOptions file;
    file.version = "1.110";
    const FirmwareImage image = WriteFirmware(file);
    const auto amps = ThreeAmplifiers([](size_t i, sim::SimOptions& options) {
        if (i == 2)
            options.unplugAt = 40;   // leaves in the middle of programming
    });
    EmulatedBench bench(amps);
    ASSERT_EQ(bench.error(), "");

    const LoaderRun list = RunLoader(bench.childEnvironment(), dir, {"--list", "--csv"});
    ASSERT_TRUE(list.ended);
    EXPECT_EQ(list.exitCode, 0) << list.err;
    const std::vector<std::string> listed = Lines(list.out);
    ASSERT_EQ(listed.size(), 4u) << list.out;
    EXPECT_EQ(listed[0], "port,node,manufacturer,product,usb_serial,usb_version\r");
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(listed[i + 1], bench.port(i) + "," + bench.node(i) + ",HALVO Audio Systems," + kProduct + "," +
                                     amps[i]->options().usbSerial + ",1.005\r");

    const LoaderRun gang = RunLoader(bench.childEnvironment(), dir, {"--all", "firmware.s"});
    ASSERT_TRUE(gang.ended) << "still running; output so far:\n" << gang.out;
    EXPECT_EQ(gang.exitCode, 1) << gang.out << gang.err;
    const std::vector<std::string> summary = Lines(ReadFile(dir / "GangResult.csv"));
    ASSERT_EQ(summary.size(), 4u) << ReadFile(dir / "GangResult.csv");
    const std::string expected[] = {"1-1,0,done,AMP-A,", "1-2,0,done,AMP-B,", "1-3,-3,USB error or amplifier gone,AMP-C,"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(summary[i + 1].rfind(expected[i], 0), 0u) << summary[i + 1];
    EXPECT_NE(summary[1].find(",1.108,1.110,"), std::string::npos) << summary[1];
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> flash = bench.flash(i);
        EXPECT_EQ(std::equal(image.begin(), image.end(), flash.begin()), i < 2) << bench.port(i);
    }
    // The removal ends its job as it ends a single batch run: -3, no version
    // file, no restart; the two programmed ones restarted.
    EXPECT_EQ(ReadFile(dir / "1-3" / "LdrError.txt"), "-3\r\n");
    EXPECT_FALSE(fs::exists(dir / "1-3" / "AmpVersion.txt"));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(bench.counts(i).plugs, i < 2 ? 2 : 1) << bench.port(i);
    const std::vector<std::string> removedLog = Lines(ReadFile(dir / "1-3" / "halvo-loader.log"));
    EXPECT_EQ(std::count(removedLog.begin(), removedLog.end(), "Halvo USB Amplifier"), 1)
        << ReadFile(dir / "1-3" / "halvo-loader.log");
    EXPECT_TRUE(InOrder(removedLog, {"Halvo USB Amplifier", "Programming....", "USB Error, Programming terminated"}))
        << ReadFile(dir / "1-3" / "halvo-loader.log");

    // Three workers wrote into one history at once.
    const LoaderRun history = RunLoader(bench.childEnvironment(), dir, {"--history", "--csv"});
    ASSERT_TRUE(history.ended);
    const std::vector<std::string> rows = Lines(history.out);
    ASSERT_EQ(rows.size(), 4u) << history.out;
    std::vector<std::string> seen;
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_NE(rows[i].find(",gang,program,"), std::string::npos) << rows[i];
        for (const char* port : {",1-1,AMP-A,", ",1-2,AMP-B,", ",1-3,AMP-C,"})
            if (rows[i].find(port) != std::string::npos)
                seen.push_back(port);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{",1-1,AMP-A,", ",1-2,AMP-B,", ",1-3,AMP-C,"}));
}

// Waits until the file at `path` holds `text` at least `count` times.
bool WaitForText(const std::string& path, const std::string& text, int count = 1,
                 std::chrono::seconds bound = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string content = ReadFile(path);
        int found = 0;
        for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
            ++found;
        if (found >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The station with the real hidapi on a bench whose amplifiers an operator
// handles: plugged in, programmed, restarting under a new node on the same
// port, taken off; one whose image is rejected is left alone until it is
// taken off and plugged in again, and then tried again; one plugged in later
// gets its job. One job per plug-in, the restarts none; the record and the
// history agree.
TEST_F(LoaderOnEmulatedNode, AStationProgramsEachPlugInOnceAndAReplugTriesAFailedOneAgain)
{
    SampleFirmwareOptions file;
    file.version = "1.110";
    const FirmwareImage image = WriteFirmware(file);
    const auto amps = ThreeAmplifiers([](size_t i, sim::SimOptions& options) {
        options.reject = i == 1;
        options.absent = i == 2;   // plugged in by hand later
    });
    EmulatedBench bench(amps);
    ASSERT_EQ(bench.error(), "");

    const StartedLoader station = StartLoader(bench.childEnvironment(), dir, {"--station", "firmware.s"});
    ASSERT_GT(station.pid, 0);
    ASSERT_TRUE(WaitForText(station.outPath, "1-2 failed -7 (image rejected)")) << ReadFile(station.outPath);
    ASSERT_TRUE(WaitForText(station.outPath, "1-1 done 0 ")) << ReadFile(station.outPath);
    // Both stay plugged in: nothing more happens to them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Count(ReadFile(station.outPath), " working AMP-"), 2) << ReadFile(station.outPath);

    // The operator takes both off, reseats the rejected one (which now takes
    // its image) and plugs in a third.
    bench.unplug(0);
    bench.unplug(1);
    ASSERT_TRUE(WaitForText(station.outPath, "1-2 empty: removed")) << ReadFile(station.outPath);
    bench.withAmplifier(1, [](sim::SimAmplifier& a) { a.clearFaults(); });
    bench.plug(1);
    bench.plug(2);
    ASSERT_TRUE(WaitForText(station.outPath, "1-2 done 0 ")) << ReadFile(station.outPath);
    ASSERT_TRUE(WaitForText(station.outPath, "1-3 done 0 "))
        << ReadFile(station.outPath) << "\n1-3's log:\n" << ReadFile(dir / "1-3" / "halvo-loader.log");

    kill(station.pid, SIGTERM);
    const LoaderRun run = WaitLoader(station);
    ASSERT_TRUE(run.ended) << run.out;
    EXPECT_EQ(run.exitCode, 1) << "one job failed\n" << run.out << run.err;
    EXPECT_EQ(Count(run.out, "1-1 working AMP-A"), 1) << run.out;
    EXPECT_EQ(Count(run.out, "1-2 working AMP-B"), 2) << run.out;
    EXPECT_EQ(Count(run.out, "1-3 working AMP-C"), 1) << run.out;
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> flash = bench.flash(i);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << bench.port(i);
    }

    const std::vector<std::string> record = Lines(ReadFile(dir / "StationLog.csv"));
    ASSERT_EQ(record.size(), 5u) << ReadFile(dir / "StationLog.csv");
    const LoaderRun history = RunLoader(bench.childEnvironment(), dir, {"--history", "--csv"});
    ASSERT_TRUE(history.ended);
    const std::vector<std::string> rows = Lines(history.out);
    ASSERT_EQ(rows.size(), record.size()) << history.out;
    // port and result of each record line and each history row.
    auto fields = [](const std::string& line) {
        std::vector<std::string> out;
        std::stringstream in(line);
        for (std::string f; std::getline(in, f, ',');)
            out.push_back(f);
        return out;
    };
    auto column = [&fields](const std::string& header, const char* name) {
        const std::vector<std::string> names = fields(header);
        return size_t(std::find(names.begin(), names.end(), name) - names.begin());
    };
    std::multiset<std::string> fromRecord, fromHistory;
    for (size_t i = 1; i < record.size(); ++i) {
        const std::vector<std::string> f = fields(record[i]);
        fromRecord.insert(f.at(column(record[0], "port")) + "," + f.at(column(record[0], "result")));
    }
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = fields(rows[i]);
        EXPECT_EQ(f.at(column(rows[0], "mode")), "station") << rows[i];
        fromHistory.insert(f.at(column(rows[0], "port")) + "," + f.at(column(rows[0], "result")));
    }
    EXPECT_EQ(fromRecord, (std::multiset<std::string>{"1-1,0", "1-2,-7", "1-2,0", "1-3,0"}));
    EXPECT_EQ(fromHistory, fromRecord) << history.out;
}

} // namespace
} // namespace halvo
