#pragma once
// A simulated amplifier behind an emulated hidraw node. A umockdev testbed holds
// the USB device, its HID interface and the hidraw node; the node's ioctls, reads
// and writes are answered here from the SimAmplifier's device side. Any process
// that runs under libumockdev-preload with this testbed's UMOCKDEV_DIR (this one,
// or a child that inherits the environment) reaches the amplifier through the
// unmodified libhidapi-hidraw, exactly as it would reach a real one.
//
// The creating process must itself run under the preload: the testbed is built
// through the redirected /sys it serves (see RunningUnderPreload).
//
// Requests are served on a thread of the fixture's own, so the test thread may
// block in hidapi calls, or wait for a child, while the amplifier answers.

#include "sim/SimAmplifier.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvo::e2e {

class EmulatedAmplifier {
public:
    // What the node has been asked, for tests that check the path was used.
    struct Counts {
        int opens = 0;
        int featureSets = 0;
        int featureGets = 0;
        int writes = 0;
        int reads = 0;
        int plugs = 0;
        int unplugs = 0;
    };

    static constexpr uint16_t kVendorId = 0x1209;
    static constexpr uint16_t kProductId = 0x7A11;

    // Builds the testbed and plugs the amplifier in, unless its options say it
    // is absent. On failure error() says why and nothing is plugged.
    explicit EmulatedAmplifier(std::shared_ptr<sim::SimAmplifier> amplifier);
    ~EmulatedAmplifier();
    EmulatedAmplifier(const EmulatedAmplifier&) = delete;
    EmulatedAmplifier& operator=(const EmulatedAmplifier&) = delete;

    std::string error() const;
    // The testbed's root; what a child needs as UMOCKDEV_DIR.
    std::string rootDir() const;
    // The node of the current attachment ("/dev/hidraw0" first; every plug-in
    // gets the next number, as umockdev cannot reuse a node name). Empty while
    // unplugged.
    std::string node() const;

    // Takes the amplifier off the bus: its node disappears, a "remove" uevent
    // goes out, and handles still open on the old node fail from now on.
    void unplug();
    // The same in the kernel's order, held half-way: the "remove" uevent goes
    // out and handles fail at once, but the node stays listed under /sys, so an
    // enumeration still finds it, until finishUnplug() takes the /sys entries
    // of every node left so away (without an event).
    void beginUnplug();
    void finishUnplug();
    // Puts it back: a new node and an "add" uevent. While an old node is still
    // listed the new one sits on the next USB port, as the old port's folder is
    // not free yet.
    void plug();
    // The same, with the "add" uevent going out before the node is listed
    // under /sys; finishPlug() lists it (without an event). The node itself
    // answers from the start.
    void beginPlug();
    void finishPlug();
    bool plugged() const;

    // Runs `fn` with the amplifier while no request is being served, then lets
    // waiting readers see any input reports it queued.
    void withAmplifier(const std::function<void(sim::SimAmplifier&)>& fn);

    Counts counts() const;

    // The terminal device that stands in for the current node; its mode and
    // owner are what an open() of the node is checked against.
    std::string backingPath() const;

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

} // namespace halvo::e2e
