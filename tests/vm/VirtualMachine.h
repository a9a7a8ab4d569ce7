#pragma once
// A virtual machine for one test: Debian's kernel on qemu (TCG), booted from
// a small initramfs into the host's own root, read-only over virtio-9p under a
// tmpfs overlay, so the build tree's program, Qt, hidapi, udev and systemd are
// there as they are on the host. The machine loads dummy_hcd and the gadget
// modules, runs udevd with the package's rule, makes an ordinary user (the
// operator, at the seat) and runs the case: a bash script that uses
// guest/case-lib.sh and leaves what the test reads in the results folder,
// /results in the machine.
//
// Every run is bounded: the case by its time inside, the machine by that and
// a margin outside, after which qemu is killed; qemu also dies with the test
// process (PR_SET_PDEATHSIG), however that ends. The machine never outlives
// its test.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace halvo::vm {

struct MachineOptions {
    bool systemd = false;       // systemd as init, the case one of its services
    int udcs = 1;               // dummy UDCs: one per amplifier
    // The case's time inside the machine: a bound against a case that hangs,
    // with room for a machine shared with the rest of the suite.
    int caseSeconds = 150;
    bool installRule = true;    // the package's udev rule in /etc/udev/rules.d
    // The checkout's trees as the machine is to reach them: its scripts, the
    // rule, the program and the gadget are taken from there. Empty: this
    // checkout's own (VirtualMachine::SourceTree(), BuildTree()); a test names
    // another way to them (a link with blanks in its name, a closed folder).
    std::string sourceTree = {};
    std::string buildTree = {};
};

struct MachineRun {
    std::string failure;        // why the machine did not run the case; empty when it did
    bool poweredOff = false;    // qemu ended by itself: the machine powered off
    int caseStatus = -1;        // the case script's exit status; -1 when it has none
    double seconds = 0;         // from qemu's start to its end
    double bootSeconds = 0;     // from the kernel's start to the case's (the machine's uptime then)
};

class VirtualMachine {
public:
    explicit VirtualMachine(MachineOptions options);
    // Removes the results folder, unless HALVO_VM_KEEP is set (the test's
    // output then names it).
    ~VirtualMachine();
    VirtualMachine(const VirtualMachine&) = delete;
    VirtualMachine& operator=(const VirtualMachine&) = delete;

    // The results folder on the host; a test puts the files its case needs
    // here before run(). What it puts in machine-root/ is laid on the
    // machine's root before the machine boots (etc/fstab: a host's own).
    const std::filesystem::path& results() const { return results_; }
    // The same file as the machine names it.
    static std::string InMachine(const std::string& name) { return "/results/" + name; }

    // Boots the machine, runs `caseScript` and waits for the machine to power
    // off, at most the case's time and a margin for booting.
    MachineRun run(const std::string& caseScript);

    // A file of the results folder, empty when it is not there.
    std::string read(const std::string& name) const;
    // What to look at when a case went wrong: the machine's and the case's
    // output, the gadget's errors, the console's end.
    std::string report() const;

    // The kernel the machine boots; empty when there is none to boot.
    static std::string Kernel();
    // This checkout's source and build trees.
    static std::string SourceTree();
    static std::string BuildTree();

private:
    MachineOptions options_;
    std::filesystem::path results_;
};

// The gadget's counts, one map per port ("sim-2" -> "restarts" -> 1), read
// from its counts file.
std::map<std::string, std::map<std::string, std::string>> ReadGadgetCounts(const std::string& text);
// One count as a number (-1 when there is none), or as the text it is.
int Count(const std::map<std::string, std::map<std::string, std::string>>& counts, const std::string& port,
          const std::string& key);
std::string Value(const std::map<std::string, std::map<std::string, std::string>>& counts, const std::string& port,
                  const std::string& key);

} // namespace halvo::vm
