#pragma once
// Simulated amplifiers behind emulated hidraw nodes. A umockdev testbed holds,
// for each amplifier, the USB device on its own port, its HID interface and its
// hidraw node; the node's ioctls, reads and writes are answered here from that
// amplifier's SimAmplifier. Any process that runs under libumockdev-preload with
// this testbed's UMOCKDEV_DIR (this one, or a child that inherits the
// environment) reaches the amplifiers through the unmodified libhidapi-hidraw,
// exactly as it would reach real ones.
//
// The creating process must itself run under the preload: the testbed is built
// through the redirected /sys it serves (see RunningUnderPreload).
//
// Requests are served on a thread of the fixture's own, so the test thread may
// block in hidapi calls, or wait for a child, while the amplifiers answer.
//
// Limits of the emulation, per process under the testbed:
// - the preload tracks at most 50 descriptors opened under /dev and aborts the
//   process on the next one. The bench itself holds none, so even the testbed's
//   own process can keep every node of a full bench (kMaxAmplifiers) open.
// - uevents reach a udev monitor through a datagram socket that queues at most
//   net.unix.max_dgram_qlen (10) of them; when one is full, umockdev aborts the
//   testbed's process. A plug sends 4 (USB device, interface, HID device, node),
//   an unplug 1, so every process that watches the bus must keep running its
//   event loop while amplifiers come and go, this one included.

#include "sim/SimAmplifier.h"
#include "sim/SimUsbIdentity.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvo::e2e {

// What a node has been asked, for tests that check the path was used.
struct NodeCounts {
    int opens = 0;
    int featureSets = 0;
    int featureGets = 0;
    int writes = 0;
    int reads = 0;
    int plugs = 0;
    int unplugs = 0;
};

// Several amplifiers in one testbed. Amplifier i hangs off USB port "1-<i+1>"
// (see port()). Node numbers are handed out testbed-wide in the order of
// attachment, starting at /dev/hidraw0, and never repeat: umockdev cannot reuse
// a node name. An amplifier that restarts after programming comes back by
// itself, on its own port, under the next free node.
class EmulatedBench {
public:
    static constexpr uint16_t kVendorId = sim::kUsbVendorId;
    static constexpr uint16_t kProductId = sim::kUsbProductId;
    static constexpr size_t kMaxAmplifiers = 48;

    // Builds the testbed and plugs the amplifiers in, in their order, except
    // those whose options say they are absent. On failure error() says why and
    // the amplifiers from the failing one on are not plugged.
    explicit EmulatedBench(std::vector<std::shared_ptr<sim::SimAmplifier>> amplifiers);
    ~EmulatedBench();
    EmulatedBench(const EmulatedBench&) = delete;
    EmulatedBench& operator=(const EmulatedBench&) = delete;

    size_t size() const;
    std::string error() const;
    // The testbed's root; what a child needs as UMOCKDEV_DIR.
    std::string rootDir() const;

    // The node of amplifier i's current attachment ("/dev/hidraw3"); empty
    // while unplugged.
    std::string node(size_t i) const;
    // The USB port of amplifier i's current (or last) attachment, as Linux
    // names it: "1-<i+1>". Only an attachment made while the amplifier's old
    // node is still listed sits on a spare port after all the others' ("1-5"
    // on a bench of four), as the old port's folder is not free yet.
    std::string port(size_t i) const;

    // Takes amplifier i off the bus: its node disappears, a "remove" uevent
    // goes out, and handles still open on the old node fail from now on.
    void unplug(size_t i);
    // The same in the kernel's order, held half-way: the "remove" uevent goes
    // out and handles fail at once, but the node stays listed under /sys, so an
    // enumeration still finds it, until finishUnplug() takes the /sys entries
    // of every node left so away, on any amplifier (without an event).
    void beginUnplug(size_t i);
    void finishUnplug();
    // Puts it back: a new node and an "add" uevent.
    void plug(size_t i);
    // The same, with the "add" uevent going out before the node is listed
    // under /sys; finishPlug(i) lists it (without an event). The node itself
    // answers from the start.
    void beginPlug(size_t i);
    void finishPlug(size_t i);
    bool plugged(size_t i) const;

    // Runs `fn` with amplifier i while no request is being served, then lets
    // waiting readers see any input reports it queued.
    void withAmplifier(size_t i, const std::function<void(sim::SimAmplifier&)>& fn);
    // A copy of amplifier i's flash as it stands now.
    std::vector<uint8_t> flash(size_t i);

    NodeCounts counts(size_t i) const;

    // The terminal device that stands in for amplifier i's current node; its
    // mode and owner are what an open() of the node is checked against.
    std::string backingPath(size_t i) const;

    // Environment entries a child needs to see the testbed: LD_PRELOAD and
    // UMOCKDEV_DIR (and ASAN_OPTIONS when this process runs sanitised).
    std::vector<std::string> childEnvironment() const;

    // Whether libumockdev-preload is loaded into this process.
    static bool RunningUnderPreload();
    // Starts this program again, same arguments, with the preload loaded, when
    // it is not; returns only if it is loaded already or cannot be. Called
    // before main, so however the test is started it ends up under the preload.
    static void ReexecUnderPreload();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// One amplifier on a bench of its own, on port "1-1".
class EmulatedAmplifier {
public:
    using Counts = NodeCounts;

    static constexpr uint16_t kVendorId = EmulatedBench::kVendorId;
    static constexpr uint16_t kProductId = EmulatedBench::kProductId;

    explicit EmulatedAmplifier(std::shared_ptr<sim::SimAmplifier> amplifier)
        : bench_({std::move(amplifier)})
    {
    }

    std::string error() const { return bench_.error(); }
    std::string rootDir() const { return bench_.rootDir(); }
    // "/dev/hidraw0" first; every plug-in gets the next number.
    std::string node() const { return bench_.node(0); }
    std::string port() const { return bench_.port(0); }
    void unplug() { bench_.unplug(0); }
    void beginUnplug() { bench_.beginUnplug(0); }
    void finishUnplug() { bench_.finishUnplug(); }
    void plug() { bench_.plug(0); }
    void beginPlug() { bench_.beginPlug(0); }
    void finishPlug() { bench_.finishPlug(0); }
    bool plugged() const { return bench_.plugged(0); }
    void withAmplifier(const std::function<void(sim::SimAmplifier&)>& fn)
    {
        bench_.withAmplifier(0, fn);
    }
    Counts counts() const { return bench_.counts(0); }
    std::string backingPath() const { return bench_.backingPath(0); }
    std::vector<std::string> childEnvironment() const { return bench_.childEnvironment(); }

    static bool RunningUnderPreload() { return EmulatedBench::RunningUnderPreload(); }
    static void ReexecUnderPreload() { EmulatedBench::ReexecUnderPreload(); }

private:
    EmulatedBench bench_;
};

} // namespace halvo::e2e
