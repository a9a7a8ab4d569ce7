/*
 * Boots a throwaway qemu machine for one test case and reports how it went. The constructor makes
 * a temporary results folder, and run() writes the case script, its settings and the list of /tmp
 * folders there, starts qemu as a child process and polls it until it ends or the deadline passes.
 * The outcome comes from qemu's exit status and from files left in that same folder, so read() and
 * report() are of use only while the object lives. The free functions at the end parse the
 * gadget's counts text and look up single values in it.
 */
#include "tests/vm/VirtualMachine.h"

#include "tests/support/TextFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvo::vm {

namespace fs = std::filesystem;

namespace {

// Booting to the case takes about 3 s on TCG; the margin covers a loaded
// machine, and powering off.
constexpr int kBootMarginSeconds = 60;

void WriteWhole(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Steps back one line break at a time, `lines` + 1 of them, because the last line's own break
// counts as the first. The break it stops at stays in the result: Tail("a\nb\nc\n", 1) gives
// "\nc\n". A text that does not end in a break yields one line more, and a text with too few lines
// comes back whole.
std::string Tail(const std::string& text, size_t lines)
{
    size_t at = text.size();
    // `at` > 0 keeps `at - 1` from wrapping round when the text is empty or starts with a line
    // break.
    for (size_t n = 0; n <= lines && at > 0; ++n) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) {
            at = 0;
            break;
        }
    }
    return text.substr(at);
}

// `text` as one word of the shell, whatever it holds.
std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// `path`, a file of this checkout, as reached through `tree` instead of the
// checkout's own `root`.
std::string Through(const std::string& path, const std::string& root, const std::string& tree)
{
    // The slash in the comparison keeps a sibling folder out: with root /src/halvo,
    // /src/halvo/a.sh is moved to the other tree, while /src/halvo-old/a.sh stays as it is.
    return path.compare(0, root.size() + 1, root + "/") == 0 ? tree + path.substr(root.size()) : path;
}

// The folders right below /tmp that a path goes through, as named and once
// resolved: the machine's /tmp is its own, so they are put back on top of it.
void AddKept(std::vector<std::string>& kept, const std::string& path)
{
    std::error_code ec;
    // canonical() gives an empty path when it fails, and the /tmp/ test below then skips it. A
    // link elsewhere that leads into /tmp is caught by its resolved name.
    for (const std::string& name : {path, fs::canonical(path, ec).string()}) {
        if (name.compare(0, 5, "/tmp/") != 0)
            continue;
        // The search starts behind "/tmp/", so /tmp/work/build gives /tmp/work. A path with no
        // further slash is taken whole.
        const std::string top = name.substr(0, name.find('/', 5));
        if (std::find(kept.begin(), kept.end(), top) == kept.end())
            kept.push_back(top);
    }
}

// The lines the initramfs's init wrote on the console: why a machine that
// never reached its case stopped.
std::string InitLines(const std::string& console)
{
    std::string lines;
    for (const std::string& line : test::Lines(console)) {
        const size_t at = line.find("halvo-vm init: ");
        if (at == std::string::npos)
            continue;
        // Cuts off whatever the console printed before the marker on the same line; the carriage
        // returns of a serial console go next.
        std::string said = line.substr(at);
        said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());
        lines += said + "\n";
    }
    return lines;
}

} // namespace

std::string VirtualMachine::Kernel()
{
    return HALVO_VM_KERNEL;
}

std::string VirtualMachine::SourceTree()
{
    return HALVO_VM_SOURCE_TREE;
}

std::string VirtualMachine::BuildTree()
{
    return HALVO_VM_BUILD_TREE;
}

// mkdtemp fills in the X's of `pattern` in place and makes the folder for its owner alone, hence
// the wider permissions afterwards. If it fails, results_ stays empty, which run() reports as a
// failure and the destructor takes as nothing to remove.
VirtualMachine::VirtualMachine(MachineOptions options)
    : options_(options)
{
    char pattern[] = "/tmp/halvo-vm.XXXXXX";
    if (mkdtemp(pattern)) {
        results_ = pattern;
        // The operator in the machine works in folders of its own in here.
        fs::permissions(results_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }
}

VirtualMachine::~VirtualMachine()
{
    if (results_.empty())
        return;
    if (std::getenv("HALVO_VM_KEEP")) {
        std::cerr << "HALVO_VM_KEEP: the machine's results stay in " << results_ << "\n";
        return;
    }
    // The overload with an error code does not throw when a file cannot be removed, which matters
    // in a destructor.
    std::error_code ignored;
    fs::remove_all(results_, ignored);
}

// Gives every problem back in MachineRun::failure. The checks before the fork return early with
// caseStatus at -1. After it, a failure and a case status can both be set, as when the case
// finished but the machine did not power off in time.
MachineRun VirtualMachine::run(const std::string& caseScript)
{
    MachineRun run;
    if (results_.empty()) {
        run.failure = "no results folder under /tmp";
        return run;
    }
    if (Kernel().empty()) {
        run.failure = "no kernel to boot: the build found no /boot/vmlinuz-VERSION with modules in "
                      "/lib/modules/VERSION (tools/install-deps installs linux-image-amd64)";
        return run;
    }
    if (!fs::exists(HALVO_VM_INITRAMFS)) {
        run.failure = "no initramfs at " HALVO_VM_INITRAMFS " (the build makes it; busybox-static missing?)";
        return run;
    }
    const std::string sourceTree = options_.sourceTree.empty() ? SourceTree() : options_.sourceTree;
    const std::string buildTree = options_.buildTree.empty() ? BuildTree() : options_.buildTree;
    // The machine takes every path from the results folder, never from the
    // kernel's command line, which splits on blanks; a line break it cannot
    // take (the kept list and a unit's command line have one path a line).
    for (const std::string& tree : {sourceTree, buildTree}) {
        if (tree.find('\n') != std::string::npos) {
            run.failure = "the machine cannot reach a tree whose path has a line break in it: " + tree;
            return run;
        }
    }
    // The paths built into the test name this checkout's own trees; these two rewrite them to go
    // through the trees the options ask for. With no such option the path comes out unchanged.
    const auto inSource = [&](const std::string& path) { return Through(path, SourceTree(), sourceTree); };
    const auto inBuild = [&](const std::string& path) { return Through(path, BuildTree(), buildTree); };
    WriteWhole(results_ / "case.sh", caseScript);
    // One shell assignment a line. Paths are quoted because they may hold blanks or quotes, and a
    // rule that is not to be installed becomes an empty word.
    std::ostringstream env;
    env << "HALVO_VM_UDCS=" << options_.udcs << "\n"
        << "HALVO_VM_SECONDS=" << options_.caseSeconds << "\n"
        << "HALVO_VM_STAGE2=" << ShellQuoted(inSource(HALVO_VM_STAGE2)) << "\n"
        << "HALVO_VM_RULE=" << ShellQuoted(options_.installRule ? inSource(HALVO_VM_RULE) : "") << "\n"
        << "HALVO_VM_LIB=" << ShellQuoted(inSource(HALVO_VM_CASE_LIB)) << "\n"
        << "LOADER=" << ShellQuoted(inBuild(HALVO_LOADER_PATH)) << "\n"
        << "GADGET=" << ShellQuoted(inBuild(HALVO_GADGET_PATH)) << "\n";
    WriteWhole(results_ / "machine.env", env.str());
    std::vector<std::string> kept;
    for (const std::string& tree : {sourceTree, buildTree})
        AddKept(kept, tree);
    std::ostringstream keep;
    for (const std::string& folder : kept)
        keep << folder << "\n";
    WriteWhole(results_ / "machine.keep", keep.str());

    // systemd as init keeps off the host's disks: its fstab, crypttab and
    // partitions name devices the machine has not, and waiting for them ends
    // in emergency mode (swap and /boot/efi by UUID, a LUKS volume).
    const std::string kernelLine =
        std::string("console=ttyS0 panic=-1 quiet loglevel=4") +
        (options_.systemd ? " halvo.init=systemd fstab=no luks=no systemd.gpt_auto=no systemd.verity=no noresume" : "");
    const std::string results = results_.string();
    // panic=-1 makes the kernel reboot at once on a panic, and -no-reboot turns that into qemu's
    // exit, so a panic does not sit until the deadline. The host's root is shared read-only; the
    // results folder is the one share the machine can write to. multidevs=remap keeps inode
    // numbers apart where the host's root spans several file systems.
    std::vector<std::string> args{
        "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-machine", "q35",
        "-accel", "tcg,thread=multi", "-cpu", "max", "-smp", "2", "-m", "1536",
        "-kernel", Kernel(), "-initrd", HALVO_VM_INITRAMFS, "-append", kernelLine,
        "-no-reboot", "-display", "none", "-serial", "file:" + results + "/console.log",
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", "local,id=results,path=" + results + ",security_model=none",
        "-device", "virtio-9p-pci,fsdev=results,mount_tag=results",
    };
    // These pointers go into the strings of `args`, which must not change or go away before the
    // exec. This and the log's name are made before the fork, so the child has only system calls
    // left to make.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string qemuLog = results + "/qemu.log";

    const auto started = std::chrono::steady_clock::now();
    // Taken before the fork so that the child can compare it with its own parent.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The machine goes with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that ends after the prctl call. If the parent was
        // gone before that, the child has a new parent by now and leaves by itself.
        if (getppid() != parent)
            _exit(127);
        const int log = ::open(qemuLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (log < 0 || null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
            _exit(127);
        // Returns only when it fails. Status 127, also used for the failed steps above, is what
        // the parent reads below as qemu not having started.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (child < 0) {
        run.failure = std::string("cannot start qemu: ") + std::strerror(errno);
        return run;
    }
    // With the default 150 s for the case this is 210 s from the start.
    const auto deadline = started + std::chrono::seconds(options_.caseSeconds + kBootMarginSeconds);
    int status = 0;
    bool ended = false;
    while (!ended) {
        // Returns 0 while qemu still runs, so the loop goes on to check the deadline and sleeps 50
        // ms between looks.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The second waitpid blocks until the killed child is reaped, so no zombie is left.
            // `ended` stays false, which is how the code below tells a kill from an exit.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.poweredOff = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The order matters: after a kill the status says nothing about the machine, and 127 has to be
    // picked out before the general case. There, -1 stands for a qemu ended by a signal.
    if (!ended)
        run.failure = "the machine did not power off within " +
                      std::to_string(options_.caseSeconds + kBootMarginSeconds) + " s: qemu was killed";
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        run.failure = "qemu-system-x86_64 could not be started (tools/install-deps installs qemu-system-x86)";
    else if (!run.poweredOff)
        run.failure = "qemu ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                      ": " + Tail(read("qemu.log"), 5);
    // Looks for lines that end in " set up" and reads the number they begin with, so "3.2 set up"
    // gives 3.2. The last such line counts; with none, bootSeconds stays 0.
    for (const std::string& line : test::Lines(read("machine.log")))
        if (line.size() > 7 && line.compare(line.size() - 7, 7, " set up") == 0)
            run.bootSeconds = std::atof(line.c_str());
    // The file's presence, not its value, shows that the case ran to its end. Without it, an
    // earlier failure is kept as the more exact reason.
    const std::string caseStatus = read("case.status");
    if (!caseStatus.empty())
        run.caseStatus = std::atoi(caseStatus.c_str());
    else if (run.failure.empty())
        run.failure = "the machine powered off without running the case";
    if (caseStatus.empty()) {
        const std::string init = InitLines(read("console.log"));
        if (!init.empty())
            run.failure += "; its init said:\n" + init;
    }
    return run;
}

std::string VirtualMachine::read(const std::string& name) const
{
    return test::ReadFile(results_ / name);
}

// Short logs go in whole, the case's log and the console only by their ends. Call it before the
// object goes, since the files go with it.
std::string VirtualMachine::report() const
{
    std::ostringstream out;
    out << "--- results in " << results_ << (std::getenv("HALVO_VM_KEEP") ? "" : " (HALVO_VM_KEEP=1 keeps them)")
        << "\n--- machine.log\n" << read("machine.log")
        << "--- case.log\n" << Tail(read("case.log"), 40)
        << "--- gadget.err\n" << read("gadget.err")
        << "--- console (last lines)\n" << Tail(read("console.log"), 25);
    return out.str();
}

// The first word of a line is the port, and the others are split at their first "=": "sim-2
// restarts=1" gives counts["sim-2"]["restarts"] = "1". Words without "=" are passed over, a
// repeated key keeps its last value, and a port with no pairs gets no entry.
std::map<std::string, std::map<std::string, std::string>> ReadGadgetCounts(const std::string& text)
{
    std::map<std::string, std::map<std::string, std::string>> counts;
    for (const std::string& line : test::Lines(text)) {
        std::istringstream fields(line);
        std::string port, field;
        fields >> port;
        while (fields >> field) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                counts[port][field.substr(0, eq)] = field.substr(eq + 1);
        }
    }
    return counts;
}

// A missing port, a missing key and an empty value all give an empty string. It uses find()
// because operator[] would add entries and does not work on a const map.
std::string Value(const std::map<std::string, std::map<std::string, std::string>>& counts, const std::string& port,
                  const std::string& key)
{
    const auto p = counts.find(port);
    if (p == counts.end())
        return {};
    const auto k = p->second.find(key);
    return k == p->second.end() ? std::string() : k->second;
}

// -1 tells a missing count from a real 0. The gadget writes id_ keys only for the ids in its
// amplifier's map, so an id absent there gives -1 and not 0. A value that does not start with a
// number gives 0.
int Count(const std::map<std::string, std::map<std::string, std::string>>& counts, const std::string& port,
          const std::string& key)
{
    const std::string value = Value(counts, port, key);
    return value.empty() ? -1 : std::atoi(value.c_str());
}

} // namespace halvo::vm
