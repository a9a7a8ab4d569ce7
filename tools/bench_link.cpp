// halvo-bench-link: how fast the link moves messages against the simulated
// amplifier with the program's own pump timer and waits, next to the floor of
// five 1 ms ticks per message.
//
//   halvo-bench-link [MESSAGES] [KNOBS]     (defaults: 1000, "1")

#include "link/Clock.h"
#include "link/Connection.h"
#include "link/LinkPump.h"
#include "link/QtGlue.h"
#include "link/Reports.h"
#include "link/TickTimer.h"
#include "link/Waits.h"
#include "protocol/Message.h"
#include "sim/SimController.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

// User and system time of the whole process, all its threads together, so a measurement takes the
// difference of two readings.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace halvo;
    QCoreApplication app(argc, argv);
    const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::string error;
    auto options = sim::SimOptions::Parse(argc > 2 ? argv[2] : "1", &error);
    if (!options || messages <= 0) {
        std::fprintf(stderr, "usage: halvo-bench-link [MESSAGES] [KNOBS] %s\n", error.c_str());
        return 2;
    }

    RealClock clock(&app);
    sim::SimController controller(*options, clock);
    Connection conn(controller);
    // Set before start, so that a device reported during start is not missed. The device is stored
    // before AmpFound, the flag the wait below looks at.
    controller.setEvents({[&](const HidDevicePtr& d) { conn.AmpDevice = d; conn.AmpFound = true; }, {}, {}});
    controller.start();
    QtEventPump events;
    LinkState link;
    HeaderState header;
    TickTimer pump(std::chrono::milliseconds(1), QThread::HighestPriority,
                   [&] { MainPumpTick(link, conn.AmpDevice.get(), conn.DeviceOpen, {}); });
    // Waits takes the timer in its constructor and the timer's callback needs Waits; this pointer
    // breaks the circle. It must be set before endProg can fire.
    Waits* waitsPtr = nullptr;
    QtTimer endProg(std::chrono::milliseconds(1000), QThread::LowestPriority, [&] { waitsPtr->tmrEndProgTimer(); });
    Waits waits(link, endProg, events);
    waitsPtr = &waits;

    waits.SpinUntil([&] { return conn.AmpFound; });
    conn.OpenConnection();
    ResetLink(link, conn.AmpDevice.get());
    // Enabled only after the connection is opened and the link reset, so that no tick works on a
    // half-prepared link.
    pump.setEnabled(true);

    const std::array<uint8_t, kFlashBlockSize> block{};
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = CpuSeconds();
    const uint64_t ticks0 = pump.ticks();
    for (int i = 0; i < messages; ++i) {
        // Offsets step by 256 and start again after 1024 blocks: i = 1023 gives 261888 and i =
        // 1024 gives 0, which stays inside 256 KiB. Each message is awaited before the next is
        // queued, so the wall time includes every wait.
        link.QueueMessage(BuildFlashBlock(header, link.TxMessage, uint32_t(i % 1024) * 256, block));
        waits.AwaitSent();
    }
    const double wallS = double(wall.nsecsElapsed()) / 1e9;
    const double cpuS = CpuSeconds() - cpu0;
    const uint64_t ticks = pump.ticks() - ticks0;
    pump.setEnabled(false);

    std::printf("%d messages of %zu bytes\n", messages, kFlashBlockLength);
    std::printf("wall      %.3f s  (%.3f ms a message)\n", wallS, 1000 * wallS / messages);
    std::printf("floor     %.3f s  (five 1 ms ticks a message)\n", 0.005 * messages);
    std::printf("ticks     %llu  (%.2f a message, %.0f a second)\n", (unsigned long long)ticks,
                double(ticks) / messages, double(ticks) / wallS);
    // Several threads can use the processor at once, so this share can exceed 100 %.
    std::printf("cpu       %.3f s  (%.0f %% of one core)\n", cpuS, 100 * cpuS / wallS);
    return 0;
}
