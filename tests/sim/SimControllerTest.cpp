// The controller's side of the amplifier's life: found at start, handed out once,
// gone and back again after a restart, with every event through the scheduler.

#include "protocol/Crc16.h"
#include "sim/SampleImage.h"
#include "sim/SimController.h"
#include "SimTestHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace halvo::sim::test {
namespace {

struct Bus {
    explicit Bus(const std::string& knobs)
        : controller(Knobs(knobs), scheduler)
    {
        controller.setEvents({
            [this](const HidDevicePtr& d) { arrivals.push_back(d); },
            [this](const HidDevicePtr& d) { removals.push_back(d); },
        });
    }
    ManualScheduler scheduler;
    SimController controller;
    std::vector<HidDevicePtr> arrivals;
    std::vector<HidDevicePtr> removals;
};

std::vector<uint8_t> TaggedImage(SampleKind kind, const std::string& version)
{
    std::vector<uint8_t> image(kImageSize);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 31 + (i >> 8));
    std::copy(kSampleMagic.begin(), kSampleMagic.end(), image.begin());
    image[kSampleKindOffset] = uint8_t(kind);
    std::fill_n(image.begin() + kSampleVersionOffset, kSampleVersionSize, 0);
    std::copy(version.begin(), version.end(), image.begin() + kSampleVersionOffset);
    return image;
}

// The programming road: begin, every block, verify, finish.
void Program(TestHost& host, const std::vector<uint8_t>& image)
{
    ASSERT_TRUE(host.send(FlashBegin(1)));
    for (uint32_t a = 0; a < kImageSize; a += kFlashBlockSize)
        ASSERT_TRUE(host.send(FlashBlock(1, a, image.data() + a))) << "block " << a;
    auto verdict = host.ask(FlashVerify(1, Crc16(image)));
    ASSERT_TRUE(verdict);
    ASSERT_EQ((*verdict)[26], 1);
    ASSERT_TRUE(host.send(FlashFinish(1)));
}

TEST(SimControllerBus, StartAnnouncesThroughTheScheduler)
{
    Bus bus("product=Ver 1.005");
    bus.controller.start();
    EXPECT_TRUE(bus.arrivals.empty()) << "delivered only from the event loop";
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 1u);
    EXPECT_EQ(bus.arrivals[0]->product(), "Ver 1.005");

    EXPECT_FALSE(bus.controller.checkOutByProductName("Ver 1.00"));
    HidDevicePtr first = bus.controller.checkOutByProductName("Ver 1.005");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, bus.arrivals[0]);
    EXPECT_FALSE(bus.controller.checkOutByProductName("Ver 1.005")) << "handed out once";
    ASSERT_TRUE(first->open());
    bus.controller.checkIn(first);
    EXPECT_FALSE(first);
    EXPECT_FALSE(bus.arrivals[0]->isOpen()) << "check-in closes the handle";
    EXPECT_TRUE(bus.controller.checkOutByProductName("Ver 1.005"));
}

TEST(SimControllerBus, AbsentAmplifierArrivesOnlyWhenPlugged)
{
    Bus bus("absent");
    bus.controller.start();
    bus.scheduler.runDue();
    EXPECT_TRUE(bus.arrivals.empty());
    EXPECT_FALSE(bus.controller.checkOutByProductName(bus.controller.amplifier()->product()));

    bus.controller.plug();
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 1u);
    EXPECT_TRUE(bus.controller.checkOutByProductName(bus.controller.amplifier()->product()));
}

TEST(SimControllerBus, UnplugRemovesAndPlugBringsANewDevice)
{
    Bus bus("1");
    bus.controller.start();
    bus.scheduler.runDue();
    HidDevicePtr held = bus.controller.checkOutByProductName(bus.arrivals[0]->product());
    ASSERT_TRUE(held && held->open());

    bus.controller.unplug();
    std::array<uint8_t, 8> status{3};
    EXPECT_FALSE(held->getFeature(status)) << "gone at once";
    EXPECT_TRUE(bus.removals.empty());
    bus.scheduler.runDue();
    ASSERT_EQ(bus.removals.size(), 1u);
    EXPECT_EQ(bus.removals[0], held);
    bus.scheduler.advance(60000);
    EXPECT_EQ(bus.arrivals.size(), 1u) << "an unplugged amplifier stays away";

    bus.controller.plug();
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 2u);
    EXPECT_NE(bus.arrivals[1], held);
    EXPECT_FALSE(held->open()) << "the old object stands for the old attachment";
    bus.controller.checkIn(held);
    auto fresh = bus.controller.checkOutByProductName(bus.arrivals[1]->product());
    ASSERT_TRUE(fresh && fresh->open());
    EXPECT_TRUE(fresh->getFeature(status));
}

TEST(SimControllerBus, UnplugKnobTakesTheAmplifierAwayMidRun)
{
    Bus bus("unplug=2");
    bus.controller.start();
    bus.scheduler.runDue();
    auto dev = bus.controller.checkOutByProductName(bus.arrivals[0]->product());
    ASSERT_TRUE(dev && dev->open());
    TestHost host(*dev);
    host.reset();
    ASSERT_TRUE(host.send(FlashBegin(1)));
    EXPECT_FALSE(host.send(FlashBegin(1)));
    bus.scheduler.advance(60000);
    EXPECT_EQ(bus.removals.size(), 1u);
    EXPECT_EQ(bus.arrivals.size(), 1u);
}

TEST(SimControllerBus, RestartAfterFinishComesBackWithTheNewFirmware)
{
    auto out = std::filesystem::temp_directory_path() /
        ("halvo-sim-flash-" + std::to_string(::getpid()) + ".bin");
    std::filesystem::remove(out);
    Bus bus("micro=1.108,flash=54321,restart-delay=1500,flash-out=" + out.string());
    bus.controller.start();
    bus.scheduler.runDue();
    auto old = bus.controller.checkOutByProductName(bus.arrivals[0]->product());
    ASSERT_TRUE(old && old->open());

    TestHost host(*old);
    host.reset();
    auto image = TaggedImage(SampleKind::Firmware, "1.210");
    Program(host, image);

    // The host has read the finish's acknowledgement; the amplifier is gone.
    EXPECT_TRUE(bus.controller.amplifier()->unplugged());
    EXPECT_EQ(bus.controller.amplifier()->counters().restarts, 1);
    std::array<uint8_t, 8> status{3};
    EXPECT_FALSE(old->getFeature(status));
    bus.scheduler.runDue();
    ASSERT_EQ(bus.removals.size(), 1u);
    EXPECT_EQ(bus.removals[0], old);
    EXPECT_EQ(bus.arrivals.size(), 1u);

    bus.scheduler.advance(1499);
    EXPECT_EQ(bus.arrivals.size(), 1u) << "not before the restart delay";
    bus.scheduler.advance(1);
    ASSERT_EQ(bus.arrivals.size(), 2u);
    EXPECT_NE(bus.arrivals[1], old);
    EXPECT_EQ(bus.controller.amplifier()->microVersion(), "1.210");

    std::ifstream in(out, std::ios::binary);
    std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(out);
    EXPECT_EQ(written, image);

    bus.controller.checkIn(old);
    auto fresh = bus.controller.checkOutByProductName(bus.arrivals[1]->product());
    ASSERT_TRUE(fresh && fresh->open());
    TestHost again(*fresh);
    again.reset();
    auto r = again.ask(VersionRequest(false));
    ASSERT_TRUE(r);
    std::vector<uint8_t> tail(r->begin() + 32, r->end());
    auto text = Text16("1.210");
    text.insert(text.end(), {'5', '4', '3', '2', '1'});
    EXPECT_EQ(tail, text) << "1.210 reports the five-character flash form";
}

TEST(SimControllerBus, RestartTakesTheMicroVersionFromTheImageTag)
{
    struct Case {
        const char* micro;
        std::optional<SampleKind> kind;   // none: an untagged image
        const char* tagVersion;
        const char* expected;
    };
    const Case cases[] = {
        {"1.003", SampleKind::BootUpgrade, "", "1.004"},
        {"1.200", SampleKind::BootUpgrade, "", "1.200"},
        {"1.003", SampleKind::Firmware, "1.150", "1.150"},
        {"1.108", std::nullopt, "", "1.108"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.micro);
        Bus bus(std::string("restart-delay=0,micro=") + c.micro);
        bus.controller.start();
        bus.scheduler.runDue();
        auto dev = bus.controller.checkOutByProductName(bus.arrivals[0]->product());
        ASSERT_TRUE(dev && dev->open());
        TestHost host(*dev);
        host.reset();

        std::vector<uint8_t> first(kFlashBlockSize, 0x5A);
        if (c.kind)
            first = TaggedImage(*c.kind, c.tagVersion);
        ASSERT_TRUE(host.send(FlashBegin(1)));
        ASSERT_TRUE(host.send(FlashBlock(1, 0, first.data())));
        ASSERT_TRUE(host.send(FlashFinish(1)));
        bus.scheduler.runDue();
        ASSERT_EQ(bus.arrivals.size(), 2u);
        EXPECT_EQ(bus.controller.amplifier()->microVersion(), c.expected);
    }
}

} // namespace
} // namespace halvo::sim::test
