#pragma once
// One simulated amplifier as a USB device: a gadget of its own in configfs
// whose one function is FunctionFS, bound to one dummy UDC. The host's kernel
// (dummy_hcd, usbhid, hidraw) sees a HID device and talks to it as to any;
// this object only moves each request between FunctionFS and the amplifier's
// device side (SimAmplifier's host* calls), which answers it:
//   GET_REPORT / SET_REPORT of feature report 3   the control channel
//   the interrupt OUT endpoint, or SET_REPORT      output report 1
//     of output report 1 when there is none
//   the interrupt IN endpoint                      input report 2, whenever
//                                                  the amplifier offers one
// and answers the requests of enumeration itself (the report descriptor,
// SET_IDLE). Endpoint transfers are asynchronous (AIO, completions on one
// eventfd), so one thread serves every amplifier and no transfer the host does
// not take (a hidraw node nobody holds open is not polled) holds the others.

#include "sim/SimAmplifier.h"

#include <linux/aio_abi.h>
#include <linux/usb/ch9.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace halvo::vm {

class AmplifierGadget;

// The process's one AIO context; every completion wakes its eventfd.
class AsyncIo {
public:
    AsyncIo();
    ~AsyncIo();
    AsyncIo(const AsyncIo&) = delete;
    AsyncIo& operator=(const AsyncIo&) = delete;

    bool ok() const { return eventFd_ >= 0; }
    int eventFd() const { return eventFd_; }

    struct Transfer {
        AmplifierGadget* owner = nullptr;
        bool toHost = false;            // IN (a write to the endpoint) or OUT (a read)
        bool busy = false;
        int failedInARow = 0;           // completions that failed since the last success or ENABLE
        std::array<uint8_t, 64> data{};
        iocb cb{};
    };
    // Queues the transfer on `fd` with `length` bytes; false with errno set.
    bool submit(Transfer& t, int fd, size_t length);
    // Hands every completion to its transfer's owner.
    void reap();
    // Waits at most `ms` for one completion, then hands over what came.
    void waitForOne(int ms);

private:
    aio_context_t context_ = 0;
    int eventFd_ = -1;
};

// What the gadget saw, beside the amplifier's own counters.
struct GadgetCounts {
    int connects = 0;           // bound to its UDC: a plug-in or a return from a restart
    int enumerations = 0;       // the host configured it
    int enabledAgain = 0;       // of those, while configured: a reset whose DISABLE FunctionFS dropped
    int featureGets = 0;        // GET_REPORT of feature report 3
    int featureSets = 0;        // SET_REPORT of feature report 3
    int outputReports = 0;      // output reports on the interrupt OUT endpoint
    int outputSetReports = 0;   // output reports as SET_REPORT
    int inputReports = 0;       // input reports the host took from the IN endpoint
    int stalls = 0;             // requests refused
    int featureSetsHeldBack = 0; // messages' ends that waited for pieces still on their way
    int featureSetsHeldInVain = 0; // of those, ends whose pieces had not come within the bound
    int setupsCancelled = 0;    // requests FunctionFS took back before they were answered
};

class AmplifierGadget {
public:
    // Amplifier K of the set, on UDC `udc`; its gadget is named halvo-sim-K.
    AmplifierGadget(int k, std::string udc, bool outEndpoint, sim::SimAmplifier& amp, AsyncIo& io,
                    std::function<void(const std::string&)> log);
    ~AmplifierGadget();
    AmplifierGadget(const AmplifierGadget&) = delete;
    AmplifierGadget& operator=(const AmplifierGadget&) = delete;

    // The gadget in configfs and its FunctionFS, descriptors written, not yet
    // bound. False with `error`, also when a gadget of its name is there
    // already. What it made goes with the object, whether create() got through
    // or not.
    bool create(const std::string& ffsRoot, std::string* error);
    // Plugs it in: the strings as the amplifier states them now, and the UDC
    // bound, so the host enumerates it anew.
    bool connect(std::string* error);
    // Pulls it out: the UDC unbound; the host sees the device go.
    void disconnect();
    bool connected() const { return connected_; }
    // An input report is on its way to the host: a removal waits for it.
    bool sending() const { return in_.busy; }

    int ep0() const { return ep0_; }
    // The USB port the host names the device by ("2-1"): dummy_hcd's bus of
    // this UDC, port 1.
    std::string usbPort() const;
    const std::string& name() const { return name_; }
    const GadgetCounts& counts() const { return counts_; }
    // Every request and transfer to the log, for a case that needs the wire.
    void setVerbose(bool on) { verbose_ = on; }

    // ep0 has events.
    void serveEp0();
    // Starts the next input report on its way when the amplifier has one.
    void pumpInput();
    void transferDone(AsyncIo::Transfer& t, long result);

private:
    void setup(const usb_ctrlrequest& request);
    void reply(const uint8_t* data, size_t size, uint16_t asked);
    void acknowledge();
    // Reads the data stage of an OUT request.
    bool receive(uint8_t* data, size_t size);
    void stall(const usb_ctrlrequest& request, const char* why);
    // Makes a folder (or, with `linkTo`, a link) that must not be there yet,
    // to be removed with the object.
    bool makeOwn(const std::string& path, std::string* error, const std::string& linkTo = {});
    void startOutRead();
    // Holds a feature report that would end a message back until its pieces are in.
    void awaitPiecesBefore(std::span<const uint8_t> report);
    void enable();
    void trace(const char* what, std::span<const uint8_t> bytes);
    void disable();

    int k_;
    std::string udc_;
    bool outEndpoint_;
    sim::SimAmplifier& amp_;
    AsyncIo& io_;
    std::function<void(const std::string&)> log_;
    std::string name_;          // halvo-sim-K
    std::string gadgetDir_;     // in configfs
    std::string mountPoint_;    // of its FunctionFS
    bool mounted_ = false;
    std::vector<std::string> made_;   // what create() made, in order
    int ep0_ = -1;
    int epIn_ = -1;
    int epOut_ = -1;
    bool connected_ = false;
    bool enabled_ = false;      // configured by the host: the endpoints run
    bool lastSetupIn_ = false;
    bool verbose_ = false;
    AsyncIo::Transfer in_;
    AsyncIo::Transfer out_;
    GadgetCounts counts_;
};

} // namespace halvo::vm
