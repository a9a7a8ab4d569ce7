// The controller's side of the amplifier's life: found at start, handed out once,
// gone and back again after a restart, with every event through the scheduler.

#include "protocol/Crc16.h"
#include "protocol/SampleImage.h"
#include "sim/SimController.h"
#include "SimTestHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::sim::test {
namespace {

// A controller on its own hand-driven clock, with its events collected in the order they come. The
// scheduler is declared before the controller because the controller is built from it and must be
// destroyed first.
struct Bus {
    explicit Bus(const std::string& knobs)
        : controller(KnobSet(knobs), scheduler, scheduler.clock())
    {
        HidController::Events events;
        // The handlers hold the address of this object, so a Bus must stay where it was built and
        // not be copied or moved.
        events.arrival = [this](const HidDevicePtr& d) { arrivals.push_back(d); };
        events.removal = [this](const HidDevicePtr& d) { removals.push_back(d); };
        controller.setEvents(events);
    }
    ManualScheduler scheduler;
    SimController controller;
    std::vector<HidDevicePtr> arrivals;
    std::vector<HidDevicePtr> removals;
};

// Builds a full image with the magic, the kind byte and the version text laid over a pattern. The
// version must fit into kSampleVersionSize, because it is copied without a check of its length.
std::vector<uint8_t> TaggedImage(SampleKind kind, const std::string& version)
{
    std::vector<uint8_t> image(kImageSize);
    // The shifted index keeps the pattern from repeating every 256 bytes: byte 1 is 31, while byte
    // 257 is 31 + 1 = 32. A block written to the wrong address would therefore show in a
    // comparison.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 31 + (i >> 8));
    std::copy(kSampleMagic.begin(), kSampleMagic.end(), image.begin());
    image[kSampleKindOffset] = uint8_t(kind);
    // The whole field is cleared first, or the pattern would follow a version shorter than the
    // field.
    std::fill_n(image.begin() + kSampleVersionOffset, kSampleVersionSize, 0);
    std::copy(version.begin(), version.end(), image.begin() + kSampleVersionOffset);
    return image;
}

// The programming road: begin, every block, verify, finish.
void Program(TestHost& host, const std::vector<uint8_t>& image)
{
    ASSERT_TRUE(host.send(FlashBegin(1)));
    // Every pass hands over a full block from the image, so the image size has to be a multiple of
    // the block size.
    for (uint32_t a = 0; a < kImageSize; a += kFlashBlockSize)
        ASSERT_TRUE(host.send(FlashBlock(1, a, image.data() + a))) << "block " << a;
    auto verdict = host.ask(FlashVerify(1, Crc16(image)));
    ASSERT_TRUE(verdict);
    // The verdict must be 1 before the finish goes out. A failed assertion here leaves only this
    // function; the caller runs on with the failure recorded.
    ASSERT_EQ((*verdict)[26], 1);
    ASSERT_TRUE(host.send(FlashFinish(1)));
}

// The port is captured by value, so the returned predicate does not depend on the caller's string,
// which is often a temporary.
std::function<bool(const HidDevice&)> OnPort(const std::string& port)
{
    return [port](const HidDevice& d) { return d.port() == port; };
}

// Begin, one block, finish: enough for the amplifier to write its flash out and
// restart.
void ProgramOneBlock(HidDevice& device, uint8_t fill)
{
    // The device must be open already. No verify is sent, so a finish is accepted without one, and
    // the flash after the first block keeps its earlier content.
    TestHost host(device);
    host.reset();
    std::vector<uint8_t> block(kFlashBlockSize, fill);
    ASSERT_TRUE(host.send(FlashBegin(1)));
    ASSERT_TRUE(host.send(FlashBlock(1, 0, block.data())));
    ASSERT_TRUE(host.send(FlashFinish(1)));
}

// The last byte of the serial number the amplifier behind `device` reports.
std::optional<uint8_t> ReportedSerialEnd(HidDevice& device)
{
    TestHost host(device);
    host.reset();
    auto r = host.ask(DeviceInfoRequest());
    // A missing or short reply gives no value, which compares unequal to any byte, so a caller's
    // check fails instead of reading past the reply. The end is exclusive, hence the minus one
    // below.
    if (!r || r->size() < deviceinfo::Serial.end())
        return std::nullopt;
    return (*r)[deviceinfo::Serial.end() - 1];
}

TEST(SimControllerBus, StartAnnouncesThroughTheScheduler)
{
    Bus bus("product=Ver 1.005");
    bus.controller.start();
    EXPECT_TRUE(bus.arrivals.empty()) << "delivered only from the event loop";
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 1u);
    EXPECT_EQ(bus.arrivals[0]->product(), "Ver 1.005");

    // The whole name has to match: "Ver 1.00" is only the beginning of "Ver 1.005" and finds
    // nothing.
    EXPECT_FALSE(bus.controller.checkOutByProductName("Ver 1.00"));
    HidDevicePtr first = bus.controller.checkOutByProductName("Ver 1.005");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, bus.arrivals[0]);
    EXPECT_FALSE(bus.controller.checkOutByProductName("Ver 1.005")) << "handed out once";
    ASSERT_TRUE(first->open());
    // Check-in takes the caller's pointer and empties it. The list of arrivals still holds the
    // same object, which is how the closed handle can be looked at afterwards.
    bus.controller.checkIn(first);
    EXPECT_FALSE(first);
    EXPECT_FALSE(bus.arrivals[0]->isOpen()) << "check-in closes the handle";
    EXPECT_TRUE(bus.controller.checkOutByProductName("Ver 1.005"));
}

TEST(SimControllerBus, StartedAgainAnnouncesWhatIsThere)
{
    // A program that starts anew on the same bus hears of every amplifier there.
    Bus bus("amps=3,2:absent,3:arrive=100");
    bus.controller.start();
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 1u);
    bus.scheduler.advance(100);
    ASSERT_EQ(bus.arrivals.size(), 2u);
    bus.controller.start();
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 4u);
    EXPECT_EQ(bus.arrivals[2], bus.arrivals[0]) << "the same attachment, in port order";
    EXPECT_EQ(bus.arrivals[3], bus.arrivals[1]);
    EXPECT_EQ(bus.controller.devices(), (std::vector<HidDevicePtr>{bus.arrivals[0], bus.arrivals[1]}));
}

TEST(SimControllerBus, AbsentAmplifierArrivesOnlyWhenPlugged)
{
    Bus bus("absent");
    bus.controller.start();
    bus.scheduler.runDue();
    EXPECT_TRUE(bus.arrivals.empty());
    // The amplifier object exists and has a product name even while it is off the bus, but a name
    // alone does not make it available.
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

    // Two things happen at different times: the open device fails from this call on, while the
    // removal event waits for the scheduler to run.
    bus.controller.unplug();
    std::array<uint8_t, 8> status{3};
    EXPECT_FALSE(held->getFeature(status)) << "gone at once";
    EXPECT_TRUE(bus.removals.empty());
    bus.scheduler.runDue();
    ASSERT_EQ(bus.removals.size(), 1u);
    EXPECT_EQ(bus.removals[0], held);
    // A restart brings an amplifier back by itself after its delay; an unplug does not, even after
    // a minute.
    bus.scheduler.advance(60000);
    EXPECT_EQ(bus.arrivals.size(), 1u) << "an unplugged amplifier stays away";

    bus.controller.plug();
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 2u);
    EXPECT_NE(bus.arrivals[1], held);
    EXPECT_FALSE(held->open()) << "the old object stands for the old attachment";
    // Both attachments carry the same product name. The old object is handed back first, and the
    // checkout that follows has to give out the new one, which opens and answers.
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
    // With the knob at 2 the first begin still goes through and the second fails, because the
    // amplifier has left by then. The minute that follows brings one removal and no return.
    ASSERT_TRUE(host.send(FlashBegin(1)));
    EXPECT_FALSE(host.send(FlashBegin(1)));
    bus.scheduler.advance(60000);
    EXPECT_EQ(bus.removals.size(), 1u);
    EXPECT_EQ(bus.arrivals.size(), 1u);
}

TEST(SimControllerBus, RestartAfterFinishComesBackWithTheNewFirmware)
{
    // The process number keeps test programs that run side by side apart. A file left from an
    // earlier run is removed, so the comparison below can only see what this run wrote.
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

    // The delay is tested at its edge: 1499 ms bring nothing, and one more makes the 1500 of the
    // knob. The new version can be read from the amplifier then.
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
    // Everything from byte 32 to the end of the reply is compared, so missing or additional bytes
    // fail the test as well as wrong ones.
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
    // A boot upgrade lifts 1.003 to 1.004 but leaves the later 1.200 alone. A firmware image
    // brings the version in its tag, here 1.150. An image without a tag changes nothing, so 1.108
    // stays.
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

        // Only the first block is sent, even when a whole tagged image was built. That is enough
        // because the tag lies within the first block.
        std::vector<uint8_t> first(kFlashBlockSize, 0x5A);
        if (c.kind)
            first = TaggedImage(*c.kind, c.tagVersion);
        ASSERT_TRUE(host.send(FlashBegin(1)));
        ASSERT_TRUE(host.send(FlashBlock(1, 0, first.data())));
        ASSERT_TRUE(host.send(FlashFinish(1)));
        // With a restart delay of 0, the removal and the new arrival both come due in this one
        // run, which makes the second arrival.
        bus.scheduler.runDue();
        ASSERT_EQ(bus.arrivals.size(), 2u);
        EXPECT_EQ(bus.controller.amplifier()->microVersion(), c.expected);
    }
}

TEST(SimControllerSet, OneAmplifierRestartsTheOthersKeepTheirDevices)
{
    Bus bus("amps=3,restart-delay=500");
    bus.controller.start();
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The list counts from 0 and the ports from 1, so entry 0 is sim-1 with serial number
        // SIM0001.
        EXPECT_EQ(bus.arrivals[i]->port(), "sim-" + std::to_string(i + 1)) << "announced in port order";
        EXPECT_EQ(bus.arrivals[i]->serialNumber(), "SIM000" + std::to_string(i + 1));
    }
    EXPECT_EQ(bus.controller.devices(), bus.arrivals);

    HidDevicePtr first = bus.controller.checkOut(OnPort("sim-1"));
    HidDevicePtr second = bus.controller.checkOut(OnPort("sim-2"));
    ASSERT_TRUE(first && first->open());
    ASSERT_TRUE(second && second->open());
    EXPECT_EQ(ReportedSerialEnd(*first), 0x44);
    EXPECT_EQ(ReportedSerialEnd(*second), 0x45) << "each amplifier has its own identity";

    // The amplifier goes as soon as the finish is through, before the scheduler runs. Only the
    // device on sim-2 is gone; its neighbour keeps its open handle.
    ProgramOneBlock(*second, 0x5A);
    EXPECT_TRUE(second->gone());
    EXPECT_FALSE(first->gone());
    bus.scheduler.runDue();
    ASSERT_EQ(bus.removals.size(), 1u);
    EXPECT_EQ(bus.removals[0], second);
    EXPECT_EQ(bus.controller.devices(), (std::vector<HidDevicePtr>{bus.arrivals[0], bus.arrivals[2]}));
    EXPECT_FALSE(bus.controller.checkOut(OnPort("sim-1"))) << "still handed out";
    EXPECT_FALSE(bus.controller.checkOut(OnPort("sim-2"))) << "away while restarting";

    bus.scheduler.advance(500);
    ASSERT_EQ(bus.arrivals.size(), 4u);
    HidDevicePtr back = bus.arrivals[3];
    EXPECT_EQ(back->port(), "sim-2") << "back on its own port";
    EXPECT_EQ(back->serialNumber(), "SIM0002");
    EXPECT_NE(back, second);
    // The list follows arrival and not port number: sim-2 came back last, so it now stands behind
    // sim-3.
    EXPECT_EQ(bus.controller.devices(),
              (std::vector<HidDevicePtr>{bus.arrivals[0], bus.arrivals[2], back}));
    EXPECT_EQ(bus.controller.amplifier(1)->counters().restarts, 0);
    EXPECT_EQ(bus.controller.amplifier(3)->counters().restarts, 0);

    // The holder of the first amplifier never noticed.
    EXPECT_EQ(ReportedSerialEnd(*first), 0x44);
    bus.controller.checkIn(second);   // the old object: hands back nothing of the new one
    // The predicate accepts every device, so the order decides. sim-1 is still out, which leaves
    // sim-3 and then the returned sim-2; a third request finds nothing. The device counts as
    // handed out although the returned pointer is dropped here.
    EXPECT_EQ(bus.controller.checkOut([](const HidDevice&) { return true; }), bus.arrivals[2])
        << "free devices go out in arrival order";
    HidDevicePtr again = bus.controller.checkOut([](const HidDevice&) { return true; });
    EXPECT_EQ(again, back);
    ASSERT_TRUE(again->open());
    EXPECT_EQ(ReportedSerialEnd(*again), 0x45);
    EXPECT_FALSE(bus.controller.checkOut([](const HidDevice&) { return true; }));
}

TEST(SimControllerSet, EachAmplifierComesAndGoesOnItsOwn)
{
    Bus bus("amps=3,2:absent");
    bus.controller.start();
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 2u);
    EXPECT_EQ(bus.arrivals[0]->port(), "sim-1");
    EXPECT_EQ(bus.arrivals[1]->port(), "sim-3");
    // Without a number the call means amplifier 1, and the same holds for unplug() further down.
    EXPECT_EQ(bus.controller.amplifier(), bus.controller.amplifier(1));
    EXPECT_TRUE(bus.controller.amplifier(2)->unplugged());
    EXPECT_EQ(bus.controller.amplifier(3)->options().port, "sim-3");
    EXPECT_EQ(bus.controller.amplifier(3)->options().index, 3);
    EXPECT_EQ(bus.controller.amplifierCount(), 3);

    bus.controller.plug(2);
    bus.controller.plug(2);   // already there: nothing more
    bus.scheduler.runDue();
    ASSERT_EQ(bus.arrivals.size(), 3u);
    EXPECT_EQ(bus.arrivals[2]->port(), "sim-2");

    bus.controller.unplug(3);
    bus.scheduler.runDue();
    ASSERT_EQ(bus.removals.size(), 1u);
    EXPECT_EQ(bus.removals[0], bus.arrivals[1]);
    bus.controller.unplug();   // amplifier 1
    bus.scheduler.runDue();
    ASSERT_EQ(bus.removals.size(), 2u);
    EXPECT_EQ(bus.removals[1], bus.arrivals[0]);
    EXPECT_EQ(bus.controller.devices(), (std::vector<HidDevicePtr>{bus.arrivals[2]}));

    // Amplifiers are numbered from 1 to their count, so with three of them both 0 and 4 are out of
    // range. A set with no amplifiers cannot be built at all.
    EXPECT_THROW(bus.controller.amplifier(4), std::out_of_range);
    EXPECT_THROW(bus.controller.amplifier(0), std::out_of_range);
    EXPECT_THROW(bus.controller.plug(4), std::out_of_range);
    EXPECT_THROW(SimController(std::vector<SimOptions>{}, bus.scheduler), std::invalid_argument);
}

TEST(SimControllerSet, FlashOutAndTraceFilesPerAmplifier)
{
    // The lists of programmed amplifiers and written suffixes run in parallel: entry i of one
    // names the file of entry i of the other. An added case must keep them the same length and
    // order.
    struct Case {
        const char* amps;
        std::vector<int> programmed;
        std::vector<std::string> written;     // file suffixes that must exist
        std::vector<std::string> unwritten;   // and those that must not
    };
    // A single amplifier writes to the plain file names, whether amps=1 is given or not. With
    // three, each gets its number as a suffix and the plain name stays unused. Amplifier 2 is
    // never programmed, so neither of its files appears.
    const Case cases[] = {
        {"", {1}, {""}, {".1"}},
        {"amps=1,", {1}, {""}, {".1"}},
        {"amps=3,", {1, 3}, {".1", ".3"}, {"", ".2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amps);
        auto dir = std::filesystem::temp_directory_path() /
            ("halvo-sim-set-" + std::to_string(::getpid()));
        // Each case uses the same folder name, so it starts from an empty one; files of the case
        // before would break the checks for files that must not exist.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string flashOut = (dir / "f.bin").string();
        const std::string trace = (dir / "t.txt").string();
        Bus bus(std::string(c.amps) + "restart-delay=0,flash-out=" + flashOut + ",trace=" + trace);
        bus.controller.start();
        bus.scheduler.runDue();
        for (int k : c.programmed) {
            auto dev = bus.controller.checkOut(OnPort("sim-" + std::to_string(k)));
            ASSERT_TRUE(dev && dev->open());
            // The fill byte carries the amplifier's number, 0x11 for the first and 0x13 for the
            // third, so a flash written to the wrong file is recognised below.
            ProgramOneBlock(*dev, uint8_t(0x10 + k));
        }

        for (size_t i = 0; i < c.written.size(); ++i) {
            const std::string& suffix = c.written[i];
            SCOPED_TRACE("suffix '" + suffix + "'");
            std::ifstream in(flashOut + suffix, std::ios::binary);
            std::vector<uint8_t> flash((std::istreambuf_iterator<char>(in)), {});
            ASSERT_EQ(flash.size(), kImageSize);
            EXPECT_EQ(flash[0], 0x10 + c.programmed[i]) << "the flash of its own amplifier";
            // This is the first byte after the only block that was sent; the flash there still
            // reads as erased.
            EXPECT_EQ(flash[kFlashBlockSize], 0xFF);

            // The trace is read while its controller still lives, so each line has to reach the
            // file without waiting for the controller to end.
            std::ifstream lines(trace + suffix);
            int count = 0;
            for (std::string line; std::getline(lines, line);)
                ++count;
            EXPECT_EQ(count, 3) << "begin, block, finish";
        }
        for (const std::string& suffix : c.unwritten) {
            EXPECT_FALSE(std::filesystem::exists(flashOut + suffix)) << suffix;
            EXPECT_FALSE(std::filesystem::exists(trace + suffix)) << suffix;
        }
        std::filesystem::remove_all(dir);
    }
}

TEST(SimControllerSet, SameValueGivesTheSameSet)
{
    // Every worker process of a production run builds the set from this one text.
    const std::string knobs = "amps=5,3:reject,4:amp-serial=blank,busy=1,2:serial=LINE-2";
    // Each set has its own scheduler and controller and shares nothing but the text, so whatever
    // is equal below must follow from the knobs alone.
    Bus a(knobs), b(knobs);
    a.controller.start();
    b.controller.start();
    a.scheduler.runDue();
    b.scheduler.runDue();
    ASSERT_EQ(a.arrivals.size(), 5u);
    ASSERT_EQ(b.arrivals.size(), 5u);
    std::set<std::string> ports, usbSerials;
    std::set<std::array<uint8_t, 16>> ampSerials;
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        const auto& da = *a.arrivals[size_t(k - 1)];
        const auto& db = *b.arrivals[size_t(k - 1)];
        EXPECT_EQ(da.port(), db.port());
        EXPECT_EQ(da.serialNumber(), db.serialNumber());
        EXPECT_TRUE(a.controller.amplifier(k)->options() == b.controller.amplifier(k)->options());
        EXPECT_EQ(a.controller.amplifier(k)->serialNumber(), b.controller.amplifier(k)->serialNumber());
        ports.insert(da.port());
        usbSerials.insert(da.serialNumber());
        ampSerials.insert(a.controller.amplifier(k)->serialNumber());
    }
    EXPECT_EQ(ports.size(), 5u);
    // The serial knob replaces the name of amplifier 2 only. The others keep the number of their
    // port, with no shift to fill the gap.
    EXPECT_EQ(usbSerials, (std::set<std::string>{"SIM0001", "LINE-2", "SIM0003", "SIM0004", "SIM0005"}));
    // The blank serial number of amplifier 4 counts as one of the five, so the other four must
    // differ from it and from each other.
    EXPECT_EQ(ampSerials.size(), 5u);
    EXPECT_TRUE(a.controller.amplifier(4)->serialBlank());
    EXPECT_TRUE(a.controller.amplifier(3)->options().reject);
    EXPECT_FALSE(a.controller.amplifier(2)->options().reject);
}

std::vector<std::string> Ports(const std::vector<HidDevicePtr>& devices)
{
    std::vector<std::string> ports;
    for (const HidDevicePtr& d : devices)
        ports.push_back(d->port());
    return ports;
}

using Ports_ = std::vector<std::string>;

TEST(SimControllerBus, KnobsPlugAmplifiersInLate)
{
    // The arrivals are checked one millisecond before and at their time: 399 and 400 for sim-3,
    // then 400 + 1099 = 1499 and 1500 for sim-2. The order of arrival is therefore not the order
    // of the ports.
    Bus bus("amps=3,2:arrive=1500,3:arrive=400,unplug-after=100,replug-after=100");
    bus.controller.start();
    bus.scheduler.runDue();
    EXPECT_EQ(Ports(bus.arrivals), Ports_{"sim-1"});
    EXPECT_TRUE(bus.controller.amplifier(2)->unplugged()) << "not on the bus before it is plugged in";
    EXPECT_FALSE(bus.controller.checkOut(OnPort("sim-2")));
    bus.scheduler.advance(399);
    EXPECT_EQ(Ports(bus.arrivals), Ports_{"sim-1"});
    bus.scheduler.advance(1);
    EXPECT_EQ(Ports(bus.arrivals), (Ports_{"sim-1", "sim-3"}));
    bus.scheduler.advance(1099);
    EXPECT_EQ(bus.arrivals.size(), 2u);
    bus.scheduler.advance(1);
    EXPECT_EQ(Ports(bus.arrivals), (Ports_{"sim-1", "sim-3", "sim-2"}));
    EXPECT_EQ(bus.controller.devices(), bus.arrivals) << "in the order they arrived";

    // In one process, the program that took an amplifier runs as long as its
    // controller: the operator waits for good. The others were never taken.
    HidDevicePtr taken = bus.controller.checkOut(OnPort("sim-1"));
    ASSERT_TRUE(taken);
    bus.controller.checkIn(taken);
    // Ten minutes pass against an unplug delay of 100 ms. Handing the device back does not start
    // that delay; only the end of the program that took it does.
    bus.scheduler.advance(600000);
    EXPECT_TRUE(bus.removals.empty());
    EXPECT_EQ(bus.arrivals.size(), 3u);
}

// One process of a run: its own copy of the set and its own controller on the
// run's bus, started at once.
struct Process {
    // Owns its bus but only borrows the scheduler, so that several of these share one time line.
    // The handlers are set before the start and hold this object's address, so it must be built in
    // place, as emplace and make_unique do.
    Process(const std::string& knobs, ManualScheduler& scheduler, std::unique_ptr<SimBus> bus)
        : controller(KnobSet(knobs), scheduler, scheduler.clock(), std::move(bus))
    {
        HidController::Events events;
        events.arrival = [this](const HidDevicePtr& d) { arrivals.push_back(d); };
        events.removal = [this](const HidDevicePtr& d) { removals.push_back(d); };
        controller.setEvents(events);
        controller.start();
    }
    SimController controller;
    std::vector<HidDevicePtr> arrivals;
    std::vector<HidDevicePtr> removals;
};

// A run on one time line: the first process makes the bus, the others join it.
struct RunBus {
    // Declare it before the processes that use it: they are destroyed first then, while the
    // scheduler and the parent folder still exist.
    explicit RunBus(std::string knobText) : knobs(std::move(knobText)) {}

    // Has to be called before join(), which takes the folder from the path stored here. It throws
    // on failure because the fatal assertions of GoogleTest cannot be used in a function that
    // returns a value.
    std::unique_ptr<SimBus> found()
    {
        std::string error;
        // The present time of the manual clock becomes the start of the run.
        auto bus = SimBus::Found(folder.path.string(), knobs, scheduler.clock()(), &error);
        if (!bus)
            throw std::runtime_error(error);
        // A copy of the path, so that a test can still check the folder once the bus is gone.
        busFolder = bus->folder();
        return bus;
    }
    std::unique_ptr<SimBus> join()
    {
        std::string error;
        auto bus = SimBus::Join(busFolder, knobs, &error);
        if (!bus)
            throw std::runtime_error(error);
        return bus;
    }

    std::string knobs;
    TempFolder folder{"halvo-sim-run"};
    ManualScheduler scheduler;
    std::string busFolder;
};

TEST(SimControllerSharedBus, ARestartAndALateArrivalAreSeenByEveryProcess)
{
    RunBus run("amps=2,restart-delay=1000,2:arrive=2000");
    // The founder is declared first and so destroyed last; its end would take the bus from the
    // worker.
    Process supervisor(run.knobs, run.scheduler, run.found());
    Process worker(run.knobs, run.scheduler, run.join());
    run.scheduler.runDue();
    ASSERT_EQ(Ports(supervisor.arrivals), Ports_{"sim-1"});
    ASSERT_EQ(Ports(worker.arrivals), Ports_{"sim-1"});

    HidDevicePtr device = worker.controller.checkOut(OnPort("sim-1"));
    ASSERT_TRUE(device && device->open());
    ProgramOneBlock(*device, 0x5A);
    run.scheduler.runDue();
    EXPECT_EQ(worker.removals.size(), 1u) << "the worker's copy restarted";
    EXPECT_TRUE(supervisor.removals.empty()) << "the supervisor has not looked yet";
    // The supervisor learns of the restart only when it next looks at the journal, so its removal
    // comes one look later than the worker's.
    run.scheduler.advance(SimController::kLookMs);
    ASSERT_EQ(supervisor.removals.size(), 1u);
    EXPECT_EQ(supervisor.removals[0], supervisor.arrivals[0]);
    EXPECT_TRUE(supervisor.controller.amplifier(1)->unplugged()) << "off the bus in its copy too";
    EXPECT_TRUE(supervisor.controller.devices().empty());

    // The look took 200 ms and this step takes 1000 - 200 - 1 = 799, which puts the clock at 999.
    // The next millisecond brings the amplifier back in both processes, so the return does not
    // shift with the late look.
    run.scheduler.advance(1000 - SimController::kLookMs - 1);
    EXPECT_EQ(supervisor.arrivals.size(), 1u);
    EXPECT_EQ(worker.arrivals.size(), 1u);
    run.scheduler.advance(1);
    EXPECT_EQ(Ports(supervisor.arrivals), (Ports_{"sim-1", "sim-1"})) << "back after the restart delay";
    EXPECT_EQ(Ports(worker.arrivals), (Ports_{"sim-1", "sim-1"})) << "in every process at once";
    EXPECT_NE(supervisor.arrivals[1], supervisor.arrivals[0]) << "a new attachment";
    // Only presence is shared: the flash and the restart are the worker's.
    EXPECT_EQ(worker.controller.amplifier(1)->counters().restarts, 1);
    EXPECT_EQ(supervisor.controller.amplifier(1)->counters().restarts, 0);

    // The clock goes from 1000 to 1999 and then to 2000, the arrival time of sim-2 counted from
    // the start of the run.
    run.scheduler.advance(999);
    EXPECT_EQ(supervisor.arrivals.size(), 2u);
    run.scheduler.advance(1);
    EXPECT_EQ(Ports(supervisor.arrivals), (Ports_{"sim-1", "sim-1", "sim-2"})) << "plugged in late";
    EXPECT_EQ(Ports(worker.arrivals), (Ports_{"sim-1", "sim-1", "sim-2"}));

    // A worker started later finds what is there, the restarted one included.
    run.scheduler.advance(500);
    Process late(run.knobs, run.scheduler, run.join());
    run.scheduler.runDue();
    // It hears of two arrivals and no removal: a process that joins is told what is present now
    // and not how it came about.
    EXPECT_EQ(Ports(late.arrivals), (Ports_{"sim-1", "sim-2"}));
    EXPECT_TRUE(late.controller.checkOut(OnPort("sim-1")));
    EXPECT_TRUE(late.removals.empty());
}

TEST(SimControllerSharedBus, TheOperatorUnplugsOnlyAfterTheWorkerEndedThenPlugsInAgain)
{
    RunBus run("amps=2,unplug-after=500,replug-after=300");
    Process supervisor(run.knobs, run.scheduler, run.found());
    // Optional, so that the worker can end and a new one can begin while the supervisor lives on.
    // Destroying the object stands for the end of the process.
    std::optional<Process> worker;
    worker.emplace(run.knobs, run.scheduler, run.join());
    run.scheduler.runDue();
    HidDevicePtr device = worker->controller.checkOut(OnPort("sim-1"));
    ASSERT_TRUE(device);
    // Handed back between two exchanges: the worker still runs its job.
    worker->controller.checkIn(device);
    run.scheduler.advance(10000);
    EXPECT_TRUE(supervisor.removals.empty()) << "the job's program still runs";

    worker.reset();   // the worker ends at 10000 ms
    // The delay counts from the worker's end and not from the look that notices it: nothing at
    // 10499 ms, the removal at 10500. The re-plug follows 300 ms later, with nothing at 10799 and
    // the arrival at 10800.
    run.scheduler.advance(499);
    EXPECT_TRUE(supervisor.removals.empty());
    run.scheduler.advance(1);
    EXPECT_EQ(Ports(supervisor.removals), Ports_{"sim-1"});
    run.scheduler.advance(299);
    EXPECT_EQ(supervisor.arrivals.size(), 2u);
    run.scheduler.advance(1);
    ASSERT_EQ(Ports(supervisor.arrivals), (Ports_{"sim-1", "sim-2", "sim-1"})) << "plugged in again";
    EXPECT_NE(supervisor.arrivals[2], supervisor.arrivals[0]);

    // The job of the second plug-in; after it the operator pulls the amplifier
    // out for good: one re-plug by default.
    worker.emplace(run.knobs, run.scheduler, run.join());
    run.scheduler.runDue();
    // The returned pointer is dropped at once, but the amplifier counts as taken by this worker,
    // and that is what the operator goes by.
    ASSERT_TRUE(worker->controller.checkOut(OnPort("sim-1")));
    worker.reset();
    // The delay alone would do; one look is added so that the supervisor has surely read of the
    // worker's end. The second removal must have come by then.
    run.scheduler.advance(SimController::kLookMs + 500);
    EXPECT_EQ(Ports(supervisor.removals), (Ports_{"sim-1", "sim-1"}));
    // Long past another re-plug delay, yet there are still three arrivals: two at the start and
    // the single re-plug.
    run.scheduler.advance(600000);
    EXPECT_EQ(supervisor.arrivals.size(), 3u);
    EXPECT_EQ(Ports(supervisor.controller.devices()), Ports_{"sim-2"}) << "never taken: left in";
}

TEST(SimControllerSharedBus, AProgramThatStoppedWithoutAWordLetsGo)
{
    RunBus run("unplug-after=500");
    Process supervisor(run.knobs, run.scheduler, run.found());
    run.scheduler.runDue();
    // A worker took the amplifier and was killed: its line is all that is left of it.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string killed = std::to_string(child) + ".1";
    // A bare bus without a controller. It writes the line in the name of the dead process and
    // later reads what the supervisor added.
    auto journal = run.join();
    ASSERT_TRUE(journal->append(BusEvent{0, killed, BusEvent::Kind::Taken, 1}.text()));

    // Noticed at the supervisor's next look, at 200 ms.
    run.scheduler.advance(SimController::kLookMs + 499);
    EXPECT_TRUE(supervisor.removals.empty());
    run.scheduler.advance(1);
    EXPECT_EQ(supervisor.removals.size(), 1u);
    // The read also returns the line this bus wrote itself, so the supervisor's line is looked for
    // at the end.
    const std::vector<std::string> lines = journal->readNew();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "200 " + killed + " ended") << "said for every other process";
}

TEST(SimControllerSharedBus, AProcessThatOnlyLooksWritesNothing)
{
    RunBus run("amps=2,unplug-after=500,2:arrive=300");
    // Held by pointer, so that the founder can be ended in the middle of the test and the folder
    // checked afterwards.
    auto supervisor = std::make_unique<Process>(run.knobs, run.scheduler, run.found());
    auto journal = run.join();
    {
        Process looker(run.knobs, run.scheduler, run.join());
        // This passes both the arrival at 300 ms and the unplug delay of 500. Each process works
        // out the arrival from the knobs, so sim-2 appears without a line in the journal, and
        // nobody took an amplifier, so nothing is pulled out.
        run.scheduler.advance(1000);
        EXPECT_EQ(Ports(looker.controller.devices()), (Ports_{"sim-1", "sim-2"}));
    }
    // Read after the looker has ended, so this also shows that a process which took nothing writes
    // no line when it goes.
    EXPECT_TRUE(journal->readNew().empty());
    EXPECT_TRUE(std::filesystem::exists(run.busFolder)) << "the bus stays with the process that made it";
    supervisor.reset();
    EXPECT_FALSE(std::filesystem::exists(run.busFolder));
}

} // namespace
} // namespace halvo::sim::test
