// halvo-amp-gadget: puts simulated amplifiers on the kernel's dummy USB
// controller, each a USB gadget on its own UDC (dummy_hcd num=N gives N), so
// that the host's own usbhid, hidraw and udev see them as real amplifiers.
//
//   halvo-amp-gadget [--no-out-endpoint K]... [--control FIFO] [--counts FILE] [--verbose] KNOBS
//
// KNOBS are those of HALVO_SIM ("1", "amps=4,3:reject"); amplifier K sits on
// dummy_udc.(K-1). When each is plugged in, restarts (a disconnect and a new
// enumeration `restart-delay` later), leaves and returns follows from its
// knobs, as in the program's simulated bus; the operator's hand is the
// control FIFO, one command a line: "unplug K", "plug K", "quit".
// --no-out-endpoint K gives amplifier K no interrupt OUT endpoint, so the host
// sends its output reports as SET_REPORT.
//
// Standard output gets one line per event, stamped with the machine's
// real-time clock in seconds ("1700000000.123456 sim-1 connected 1-1"); the
// first "ready" line follows the set-up. On SIGTERM, SIGINT or "quit" every
// amplifier is pulled out and the counts go to --counts FILE, one line per
// amplifier: "sim-K key=value ...", the gadget's and the amplifier's. Its
// gadgets (halvo-sim-K) leave configfs at its end, or when it fails to set
// them up; it refuses to start where a gadget of such a name is there already.

#include "tests/vm/AmplifierGadget.h"

#include "sim/SimController.h"
#include "sim/SimOptions.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace halvo;
using Clock = std::chrono::steady_clock;

void Say(const std::string& line)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("%lld.%06ld %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, line.c_str());
    std::fflush(stdout);
}

// The loop of the one thread: timers for the simulated bus, and the
// descriptors of FunctionFS, the transfers, the control FIFO and the signals.
class Loop : public Scheduler {
public:
    void post(int delayMs, std::function<void()> fn) override
    {
        timers_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(fn));
    }

    void watch(int fd, std::function<void()> readable) { watched_.push_back({fd, std::move(readable)}); }

    void stop() { running_ = false; }

    void run()
    {
        while (running_) {
            runDueTimers();
            if (!running_)
                break;
            int timeoutMs = -1;
            if (!timers_.empty()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
                timeoutMs = int(std::max<int64_t>(wait.count(), 0));
            }
            std::vector<pollfd> fds;
            for (const auto& w : watched_)
                fds.push_back({w.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
                Say(std::string("poll failed: ") + std::strerror(errno));
                return;
            }
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLERR | POLLHUP))
                    watched_[i].readable();
        }
    }

private:
    void runDueTimers()
    {
        while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
            auto fn = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            fn();
        }
    }

    struct Watched {
        int fd;
        std::function<void()> readable;
    };
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    std::vector<Watched> watched_;
    bool running_ = true;
};

struct Arguments {
    std::string knobs;
    std::set<int> noOutEndpoint;
    std::string control;
    std::string counts;
    bool verbose = false;
};

int Usage(const std::string& why)
{
    std::fprintf(stderr,
                 "halvo-amp-gadget: %s\n"
                 "usage: halvo-amp-gadget [--no-out-endpoint K]... [--control FIFO] [--counts FILE] [--verbose] KNOBS\n",
                 why.c_str());
    return 2;
}

std::string CountsLine(const std::string& port, const vm::GadgetCounts& g, const sim::SimAmplifier& amp)
{
    const auto& c = amp.counters();
    std::ostringstream line;
    line << port << " connects=" << g.connects << " enumerations=" << g.enumerations
         << " enabled_again=" << g.enabledAgain
         << " feature_gets=" << g.featureGets << " feature_sets=" << g.featureSets
         << " output_reports=" << g.outputReports << " output_set_reports=" << g.outputSetReports
         << " input_reports=" << g.inputReports << " stalls=" << g.stalls
         << " feature_sets_held_back=" << g.featureSetsHeldBack
         << " feature_sets_held_in_vain=" << g.featureSetsHeldInVain << " setups_cancelled=" << g.setupsCancelled
         << " messages=" << c.messages
         << " link_starts=" << c.linkStarts << " busy_answers=" << c.busyAnswers
         << " status_reads=" << c.statusReads << " replies_sent=" << c.repliesSent << " restarts=" << c.restarts
         << " micro=" << amp.microVersion();
    for (const auto& [id, n] : c.byId) {
        char key[16];
        std::snprintf(key, sizeof key, " id_%04X=", id);
        line << key << n;
    }
    return line.str();
}

// Amplifier K's UDC: dummy_hcd's K-th.
std::string UdcOf(int k)
{
    return "dummy_udc." + std::to_string(k - 1);
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--no-out-endpoint" && hasValue)
            args.noOutEndpoint.insert(std::atoi(argv[++i]));
        else if (a == "--control" && hasValue)
            args.control = argv[++i];
        else if (a == "--counts" && hasValue)
            args.counts = argv[++i];
        else if (a == "--verbose")
            args.verbose = true;
        else if (a.rfind("--", 0) == 0)
            return Usage("unknown option " + a);
        else if (args.knobs.empty())
            args.knobs = a;
        else
            return Usage("one set of knobs only");
    }
    if (args.knobs.empty())
        return Usage("no knobs (HALVO_SIM's value, \"1\" for the defaults)");

    std::string error;
    auto set = sim::SimOptions::ParseSet(args.knobs, &error);
    if (!set)
        return Usage(error);
    for (const auto& options : *set) {
        // The operator's unplug-after waits for the programs that took the
        // amplifier to end; on a real bus the device never learns that.
        if (options.unplugAfterMs != sim::SimOptions::kNever)
            return Usage(options.port + ": unplug-after is not for a gadget: pull it out with \"unplug K\"");
    }

    for (int k = 1; k <= int(set->size()); ++k) {
        if (!std::filesystem::exists("/sys/class/udc/" + UdcOf(k))) {
            std::fprintf(stderr, "halvo-amp-gadget: amplifier %d needs %s, which is not there (dummy_hcd num=%zu)\n",
                         k, UdcOf(k).c_str(), set->size());
            return 1;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    Loop loop;
    vm::AsyncIo io;
    if (!io.ok()) {
        std::fprintf(stderr, "halvo-amp-gadget: no AIO context: %s\n", std::strerror(errno));
        return 1;
    }
    sim::SimController controller(*set, loop);

    const std::string ffsRoot = "/run/halvo-amp-gadget";
    std::filesystem::create_directories(ffsRoot);
    // Gone at the end, after the gadgets' own folders in it (unless another
    // gadget's are still there).
    struct RemovedWhenEmpty {
        std::string folder;
        ~RemovedWhenEmpty() { ::rmdir(folder.c_str()); }
    } ffsRootGoes{ffsRoot};
    // Completions first: see AmplifierGadget::serveEp0.
    loop.watch(io.eventFd(), [&io] { io.reap(); });
    std::vector<std::unique_ptr<vm::AmplifierGadget>> gadgets;
    std::map<std::string, vm::AmplifierGadget*> byPort;
    for (int k = 1; k <= controller.amplifierCount(); ++k) {
        const std::string udc = UdcOf(k);
        const std::string port = controller.amplifier(k)->options().port;
        auto gadget = std::make_unique<vm::AmplifierGadget>(k, udc, !args.noOutEndpoint.count(k),
                                                            *controller.amplifier(k), io,
                                                            [](const std::string& line) { Say(line); });
        if (!gadget->create(ffsRoot, &error)) {
            std::fprintf(stderr, "halvo-amp-gadget: %s: %s\n", port.c_str(), error.c_str());
            return 1;
        }
        gadget->setVerbose(args.verbose);
        vm::AmplifierGadget* g = gadget.get();
        loop.watch(g->ep0(), [g] { g->serveEp0(); });
        byPort[port] = g;
        gadgets.push_back(std::move(gadget));
    }

    bool failed = false;
    // Each gadget's plug-ins, so that a removal still waiting is not taken
    // for one of a later plug-in.
    std::map<vm::AmplifierGadget*, int> attachment;
    // A removal waits for an input report on its way: the amplifier left
    // after the host had it.
    std::function<void(vm::AmplifierGadget*, int, int)> pullOut = [&](vm::AmplifierGadget* g, int attached,
                                                                       int triesLeft) {
        if (attachment[g] != attached || !g->connected())
            return;
        if (g->sending() && triesLeft > 0) {
            loop.post(2, [&pullOut, g, attached, triesLeft] { pullOut(g, attached, triesLeft - 1); });
            return;
        }
        g->disconnect();
        Say(g->name() + " disconnected");
    };
    HidController::Events events;
    events.arrival = [&](const HidDevicePtr& device) {
        vm::AmplifierGadget* g = byPort.at(device->port());
        if (g->connected()) {
            // Back before its removal was through: gone first, then here anew.
            g->disconnect();
            Say(g->name() + " disconnected");
        }
        ++attachment[g];
        std::string why;
        if (!g->connect(&why)) {
            Say(device->port() + " cannot be plugged in: " + why);
            failed = true;
            loop.stop();
            return;
        }
        Say(device->port() + " connected " + g->usbPort() + " serial=" + device->serialNumber());
    };
    events.removal = [&](const HidDevicePtr& device) {
        vm::AmplifierGadget* g = byPort.at(device->port());
        pullOut(g, attachment[g], 50);
    };
    controller.setEvents(events);

    int controlFd = -1;
    std::string pending;
    if (!args.control.empty()) {
        // Open for writing too, so that a writer closing it is no end of file.
        controlFd = ::open(args.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (controlFd < 0) {
            std::fprintf(stderr, "halvo-amp-gadget: cannot open the control FIFO %s: %s\n", args.control.c_str(),
                         std::strerror(errno));
            return 1;
        }
        loop.watch(controlFd, [&] {
            char buffer[256];
            const ssize_t n = ::read(controlFd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            pending.append(buffer, size_t(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::istringstream command(pending.substr(0, end));
                pending.erase(0, end + 1);
                std::string verb;
                int k = 0;
                command >> verb >> k;
                if (verb == "quit") {
                    loop.stop();
                } else if ((verb == "unplug" || verb == "plug") && k >= 1 && k <= controller.amplifierCount()) {
                    Say("command " + verb + " " + std::to_string(k));
                    verb == "plug" ? controller.plug(k) : controller.unplug(k);
                } else {
                    Say("command not understood: " + verb);
                }
            }
        });
    }
    loop.watch(signalFd, [&] {
        signalfd_siginfo info;
        (void)!::read(signalFd, &info, sizeof info);
        loop.stop();
    });

    for (const auto& g : gadgets)
        Say(controller.amplifier(int(&g - &gadgets[0]) + 1)->options().port + " on " + g->usbPort() + " ready");
    controller.start();
    Say("ready");
    loop.run();

    for (const auto& g : gadgets)
        g->disconnect();
    if (!args.counts.empty()) {
        std::ofstream out(args.counts + ".new");
        for (int k = 1; k <= controller.amplifierCount(); ++k)
            out << CountsLine(controller.amplifier(k)->options().port, gadgets[size_t(k - 1)]->counts(),
                              *controller.amplifier(k))
                << "\n";
        out.close();
        std::rename((args.counts + ".new").c_str(), args.counts.c_str());
    }
    Say("ended");
    return failed ? 1 : 0;
}
