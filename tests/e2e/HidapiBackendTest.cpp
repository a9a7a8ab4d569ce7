// The hidapi backend against the simulated amplifier on an emulated hidraw node:
// the real libhidapi-hidraw and libudev, redirected by umockdev's preload, on
// the same path a real amplifier takes. The process puts itself under the
// preload before main.

#include "link/LinkPump.h"
#include "link/LinkState.h"
#include "link/Reports.h"
#include "link/hidapi/HidapiController.h"
#include "protocol/Message.h"
#include "tests/e2e/EmulatedAmplifier.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

namespace halvo {
namespace {

using e2e::EmulatedAmplifier;
using e2e::EmulatedBench;

// Before main: the process must have the preload before anything reads /sys.
const bool kPreloadChecked = (EmulatedAmplifier::ReexecUnderPreload(), true);

constexpr const char* kManufacturer = "HALVO Audio Systems";
constexpr const char* kProduct = "Ver 1.005";
constexpr const char* kSerial = "AMP-0042";

QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "halvo_hidapi_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until `done` holds. The bound only keeps a broken build
// from hanging the run; nothing here depends on how long things take.
template <class Pred>
bool SpinUntil(Pred done, int boundMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > boundMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the event loop for a while: time for anything wrongly posted, or for a
// few of the controller's own looks, to come through.
void SpinFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : " ") + item;
    return out;
}

class HidapiOnEmulatedNode : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EmulatedAmplifier::RunningUnderPreload())
            << "libumockdev-preload could not be loaded; is umockdev installed?";
        App();
        Attach();
    }

    void TearDown() override { Detach(); }

    // A fresh amplifier on /dev/hidraw0 and a controller that has announced it.
    void Attach()
    {
        sim::SimOptions options;
        options.manufacturer = kManufacturer;
        options.product = kProduct;
        options.usbSerial = kSerial;
        options.address = 0x0031;
        options.restartDelayMs = 50;
        amp = std::make_shared<sim::SimAmplifier>(options);
        emu = std::make_unique<EmulatedAmplifier>(amp);
        ASSERT_EQ(emu->error(), "");

        controller = std::make_unique<HidapiController>();
        controller->setEvents({
            [this](const HidDevicePtr& d) {
                arrived.push_back(d);
                seen.push_back("+" + d->location());
            },
            [this](const HidDevicePtr& d) {
                removed.push_back(d);
                seen.push_back("-" + d->location());
            },
            {},
        });
        controller->start();
        ASSERT_EQ(controller->watchError(), "");
        ASSERT_TRUE(SpinUntil([&] { return !arrived.empty(); })) << "no arrival";
    }

    void Detach()
    {
        arrived.clear();
        removed.clear();
        seen.clear();
        // Handles close before the node's server goes.
        controller.reset();
        emu.reset();
    }

    HidDevicePtr Opened(const HidDevicePtr& device)
    {
        EXPECT_TRUE(std::dynamic_pointer_cast<HidapiDevice>(device)) << "not a hidapi device";
        EXPECT_TRUE(device->open()) << device->lastError();
        return device;
    }

    // Takes the announcement the amplifier made, as the host's pump does: reads
    // status 3 and answers it with LinkAccept. False when no announcement stands.
    static bool AcceptAnnouncement(HidDevice& device)
    {
        std::array<uint8_t, kControlReportSize> s{kControlReportId};
        if (!device.getFeature(s) || s[1] != LinkStart)
            return false;
        std::array<uint8_t, kControlReportSize> accept{kControlReportId, LinkAccept, s[2], s[3],
                                                      0, 0, s[7], 0};
        return device.setFeature(accept);
    }

    std::shared_ptr<sim::SimAmplifier> amp;
    std::unique_ptr<EmulatedAmplifier> emu;
    std::unique_ptr<HidapiController> controller;
    std::vector<HidDevicePtr> arrived;
    std::vector<HidDevicePtr> removed;
    // Both, as the handlers saw them: "+/dev/hidraw1" for an arrival,
    // "-/dev/hidraw0" for a removal.
    std::vector<std::string> seen;
};

TEST_F(HidapiOnEmulatedNode, AnnouncesTheNodeWithItsUsbStringsAndHandsItOutByProduct)
{
    ASSERT_EQ(arrived.size(), 1u);
    const HidDevicePtr& device = arrived.front();
    EXPECT_EQ(device->location(), "/dev/hidraw0");
    EXPECT_EQ(device->manufacturer(), kManufacturer);
    EXPECT_EQ(device->product(), kProduct);
    EXPECT_EQ(device->serialNumber(), kSerial);

    EXPECT_EQ(controller->checkOutByProductName("Ver 1.00"), nullptr) << "only an exact match";
    EXPECT_EQ(controller->checkOutByProductName("ver 1.005"), nullptr) << "case counts";
    HidDevicePtr first = controller->checkOutByProductName(kProduct);
    EXPECT_EQ(first, device);
    EXPECT_EQ(controller->checkOutByProductName(kProduct), nullptr) << "already handed out";

    ASSERT_TRUE(first->open()) << first->lastError();
    EXPECT_TRUE(first->isOpen());
    controller->checkIn(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_FALSE(device->isOpen()) << "hand-back closes the handle";
    EXPECT_EQ(controller->checkOutByProductName(kProduct), device) << "free again after hand-back";
}

TEST_F(HidapiOnEmulatedNode, FeatureReportsReachTheAmplifierAndShortReadsAreNamed)
{
    auto device = Opened(arrived.front());
    ASSERT_TRUE(device);
    const auto before = emu->counts();

    // LinkReset, then the status it leaves: report id 3 back, no status code.
    std::array<uint8_t, kControlReportSize> command{kControlReportId, LinkReset};
    ASSERT_TRUE(device->setFeature(command)) << device->lastError();
    std::array<uint8_t, kControlReportSize> status{};
    status.fill(0xEE);
    status[0] = kControlReportId;
    ASSERT_TRUE(device->getFeature(status)) << device->lastError();
    EXPECT_EQ(status[0], kControlReportId);
    EXPECT_EQ(status[1], 0) << "no status after a reset";

    const auto after = emu->counts();
    EXPECT_EQ(after.featureSets - before.featureSets, 1);
    EXPECT_EQ(after.featureGets - before.featureGets, 1);

    // Asking for more than the report holds brings the 8 bytes the device has.
    std::array<uint8_t, 16> wide{kControlReportId};
    EXPECT_FALSE(device->getFeature(wide));
    EXPECT_EQ(device->lastError(), "short feature read: 8 of 16 bytes");

    // A report the amplifier does not have stalls; hidapi passes the failure on.
    std::array<uint8_t, kControlReportSize> other{0x05};
    EXPECT_FALSE(device->getFeature(other));
    EXPECT_NE(device->lastError().find("feature read of report 5 failed"), std::string::npos)
        << device->lastError();
    EXPECT_FALSE(device->setFeature(std::array<uint8_t, 3>{kControlReportId, LinkReset, 0}))
        << "the amplifier takes only whole control reports";
}

TEST_F(HidapiOnEmulatedNode, MainPumpCarriesADeviceInformationExchange)
{
    auto device = Opened(arrived.front());
    ASSERT_TRUE(device);

    LinkState link;
    HeaderState header;
    ResetLink(link, device.get());
    const size_t length = BuildDeviceInfoRequest(header, link.TxMessage);
    link.QueueMessage(length);
    std::vector<std::string> log;
    const auto before = emu->counts();

    int ticks = 0;
    while (!link.ReplyReady && ticks < 2000) {
        MainPumpTick(link, device.get(), true, [&](const std::string& l) { log.push_back(l); });
        ++ticks;
    }
    ASSERT_TRUE(link.ReplyReady) << "after " << ticks << " ticks; " << device->lastError();
    EXPECT_TRUE(log.empty()) << log.front();

    // What went over the node: ceil(62 / 58) = 2 output reports, and the reply's
    // pieces as input reports, one per read.
    const auto after = emu->counts();
    EXPECT_EQ(after.writes - before.writes, 2);
    EXPECT_GE(after.reads - before.reads, 1);
    EXPECT_EQ(MessageIdOf(link.RxMessage), MsgDeviceInfo);
    EXPECT_EQ(SourceAddressOf(link.RxMessage), 0x0031);
    emu->withAmplifier([&](sim::SimAmplifier& a) {
        ASSERT_EQ(a.receivedMessages().size(), 1u);
        const auto& got = a.receivedMessages().front();
        ASSERT_EQ(got.size(), length);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), link.TxMessage.begin()))
            << "the request arrives whole and unchanged";
    });
}

// Many messages back to back: every read brings the next piece, none is lost
// or doubled, and the wake-up byte of the node never falls out of step with the
// queue. What the requests cost is printed on the side, never checked.
TEST_F(HidapiOnEmulatedNode, ManyExchangesInARowStayInStep)
{
    auto device = Opened(arrived.front());
    ASSERT_TRUE(device);
    constexpr int kPairs = 200;
    std::array<uint8_t, kControlReportSize> command{kControlReportId, LinkReset};
    std::array<uint8_t, kControlReportSize> status{kControlReportId};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_TRUE(device->setFeature(command)) << device->lastError();
        ASSERT_TRUE(device->getFeature(status)) << device->lastError();
    }
    const double featureMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
        kPairs;

    constexpr int kPieces = 4;
    std::array<uint8_t, kDataReportSize> piece{kOutputReportId};
    std::array<uint8_t, kMainReadSize> input{};
    int readsDone = 0;
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < kPairs / kPieces; ++round) {
        SCOPED_TRACE(round);
        // 231 bytes: three full pieces and a last one of 57.
        std::vector<uint8_t> reply(kPieceDataSize * kPieces - 1, uint8_t(round));
        emu->withAmplifier([&](sim::SimAmplifier& a) { a.announce(reply); });
        ASSERT_TRUE(AcceptAnnouncement(*device));
        std::array<uint8_t, kControlReportSize> s{kControlReportId};
        for (int i = 0; i < kPieces; ++i) {
            ASSERT_TRUE(device->write(piece)) << device->lastError();
            ReadResult r;
            while ((r = device->read(input).result) == ReadResult::NotYet) {
            }
            ASSERT_EQ(r, ReadResult::Report) << device->lastError();
            EXPECT_EQ(input[piece::Index], i);
            EXPECT_EQ(input[piece::Data], uint8_t(round));
            ++readsDone;
        }
        EXPECT_EQ(device->read(input).result, ReadResult::NotYet) << "a fifth piece";
        ASSERT_TRUE(device->getFeature(s));
        EXPECT_EQ(s[1], LinkEnd);
        std::array<uint8_t, kControlReportSize> ack{kControlReportId, LinkAck, s[2], s[3],
                                                   0, 0, s[7], 0};
        ASSERT_TRUE(device->setFeature(ack));
    }
    const double writeReadMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
        readsDone;
    std::cout << "[ timing ] feature set+get pair " << featureMs << " ms; write+read pair (with "
              << "a quarter of a message's control traffic) " << writeReadMs << " ms\n";
}

TEST_F(HidapiOnEmulatedNode, InputReportsComeOnePerReadAndFlushDrainsThem)
{
    auto device = Opened(arrived.front());
    ASSERT_TRUE(device);
    std::array<uint8_t, kMainReadSize> buffer{};
    EXPECT_EQ(device->read(buffer).result, ReadResult::NotYet) << "nothing queued yet";

    // A 200-byte message is offered as four input reports once it is accepted.
    std::vector<uint8_t> message(200);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = uint8_t(i);
    emu->withAmplifier([&](sim::SimAmplifier& a) { a.announce(message); });
    ASSERT_TRUE(AcceptAnnouncement(*device));

    size_t pending = 0;
    emu->withAmplifier([&](sim::SimAmplifier& a) { pending = a.pendingInputReports(); });
    ASSERT_EQ(pending, 4u);

    // The first read brings exactly the first report, not the stream's rest.
    buffer.fill(0xEE);
    ASSERT_EQ(device->read(buffer).result, ReadResult::Report) << device->lastError();
    EXPECT_EQ(buffer[0], kInputReportId);
    EXPECT_EQ(buffer[piece::Index], 0);
    EXPECT_EQ(buffer[piece::Length], 58);
    EXPECT_EQ(buffer[piece::Data + 57], 57);
    EXPECT_EQ(buffer[kDataReportSize], 0xEE) << "one 64-byte report per read";

    device->flushQueue();
    emu->withAmplifier([&](sim::SimAmplifier& a) { pending = a.pendingInputReports(); });
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(device->lastError(), "");
    EXPECT_EQ(device->read(buffer).result, ReadResult::NotYet) << "the flush left nothing behind";
}

TEST_F(HidapiOnEmulatedNode, RemovalIsSeenThroughUdevAndTheArrivalAgainIsANewDevice)
{
    auto device = Opened(arrived.front());
    ASSERT_TRUE(device);
    HidDevicePtr held = controller->checkOutByProductName(kProduct);
    ASSERT_EQ(held, arrived.front());

    emu->unplug();
    ASSERT_TRUE(SpinUntil([&] { return !removed.empty(); })) << "no removal";
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed.front(), held) << "the removal names the object the program holds";
    EXPECT_TRUE(device->gone());
    EXPECT_FALSE(device->isOpen());
    EXPECT_TRUE(controller->devices().empty());

    // Every call on the removed device fails, and says so.
    std::array<uint8_t, kControlReportSize> report{kControlReportId};
    std::array<uint8_t, kMainReadSize> input{};
    EXPECT_FALSE(device->getFeature(report));
    EXPECT_NE(device->lastError().find("removed"), std::string::npos) << device->lastError();
    EXPECT_FALSE(device->setFeature(report));
    EXPECT_FALSE(device->write(std::array<uint8_t, kDataReportSize>{kOutputReportId}));
    EXPECT_EQ(device->read(input).result, ReadResult::Failed);
    EXPECT_FALSE(device->open());
    EXPECT_EQ(controller->checkOutByProductName(kProduct), nullptr);
    controller->checkIn(held);

    emu->plug();
    ASSERT_TRUE(SpinUntil([&] { return arrived.size() == 2; })) << "no arrival again";
    const HidDevicePtr& again = arrived.back();
    EXPECT_NE(again, arrived.front());
    EXPECT_EQ(again->location(), emu->node());
    EXPECT_EQ(again->product(), kProduct);
    auto reopened = Opened(again);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->getFeature(report)) << reopened->lastError();
}

// udev sends a node's "remove" event while the node is still listed under /sys,
// so the enumeration that the event wakes can still find the dying node.
TEST_F(HidapiOnEmulatedNode, ADyingNodeStillListedIsRemovedOnceAndNeitherAnnouncedNorHandedOutAgain)
{
    HidDevicePtr held = controller->checkOutByProductName(kProduct);
    ASSERT_EQ(held, arrived.front());
    ASSERT_TRUE(held->open()) << held->lastError();

    emu->beginUnplug();
    ASSERT_TRUE(SpinUntil([&] { return !removed.empty(); })) << "no removal";
    EXPECT_EQ(removed.front(), held);
    EXPECT_TRUE(held->gone());
    EXPECT_TRUE(controller->settling()) << "the node is still listed, so the removal is not complete";
    SpinFor(100);  // the controller looks again meanwhile, and still finds the node
    EXPECT_EQ(Joined(seen), "+/dev/hidraw0 -/dev/hidraw0");
    EXPECT_TRUE(controller->devices().empty());
    EXPECT_EQ(controller->checkOutByProductName(kProduct), nullptr) << "the dying node was handed out";
    controller->checkIn(held);

    // The node leaves the listing without an event; the controller's own looks
    // see the removal complete.
    emu->finishUnplug();
    ASSERT_TRUE(SpinUntil([&] { return !controller->settling(); })) << "still looking";
    EXPECT_EQ(Joined(seen), "+/dev/hidraw0 -/dev/hidraw0");
    EXPECT_TRUE(controller->devices().empty());
}

// A re-plug, however udev's events and the /sys listing interleave, is one
// removal of the old device, then one arrival of a new device on the new node.
TEST_F(HidapiOnEmulatedNode, ARePlugIsOneRemovalThenOneArrivalOfANewDevice)
{
    enum class Step {
        Unplug,        // the node leaves the listing, then its "remove" event goes out
        BeginUnplug,   // the "remove" event, while the node is still listed
        FinishUnplug,  // the dying node leaves the listing, without an event
        Plug,          // a new node, listed, and its "add" event
        BeginPlug,     // the "add" event, before the new node is listed
        FinishPlug,    // the new node is listed, without an event
        TakeRemoval,   // the event loop runs until the removal is delivered
        TakeArrival,   // the event loop runs until a second arrival is delivered
        TakeSettling,  // the event loop runs until the controller has taken the
                       // events and waits for the listing to catch up
    };
    using enum Step;
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the listing first, each event taken at once", {Unplug, TakeRemoval, Plug}},
        {"the listing first, both events in one wake-up", {Unplug, Plug}},
        {"the kernel's order, each step taken at once", {BeginUnplug, TakeRemoval, FinishUnplug, Plug}},
        {"the kernel's order, quickly: both events in one wake-up", {BeginUnplug, FinishUnplug, Plug}},
        {"the kernel's order, the new node arrives while the old one is listed",
         {BeginUnplug, TakeRemoval, Plug, TakeArrival, FinishUnplug}},
        {"both events in one wake-up while the old node is listed",
         {BeginUnplug, Plug, TakeArrival, FinishUnplug}},
        {"the \"add\" event before the new node is listed",
         {Unplug, TakeRemoval, BeginPlug, TakeSettling, FinishPlug}},
        {"both events in one wake-up, neither matching the listing",
         {BeginUnplug, BeginPlug, TakeSettling, FinishUnplug, FinishPlug}},
    };
    // One case; a failed assertion ends only this one.
    auto play = [&](const Case& c) {
        const HidDevicePtr old = arrived.front();
        for (Step step : c.steps) {
            switch (step) {
            case Unplug: emu->unplug(); break;
            case BeginUnplug: emu->beginUnplug(); break;
            case FinishUnplug: emu->finishUnplug(); break;
            case Plug: emu->plug(); break;
            case BeginPlug: emu->beginPlug(); break;
            case FinishPlug: emu->finishPlug(); break;
            case TakeRemoval:
                ASSERT_TRUE(SpinUntil([&] { return !removed.empty(); })) << Joined(seen);
                break;
            case TakeArrival:
                ASSERT_TRUE(SpinUntil([&] { return arrived.size() > 1; })) << Joined(seen);
                break;
            case TakeSettling:
                ASSERT_TRUE(SpinUntil([&] { return controller->settling(); })) << Joined(seen);
                break;
            }
        }
        ASSERT_EQ(emu->error(), "");
        ASSERT_TRUE(SpinUntil([&] { return arrived.size() > 1 && !controller->settling(); }))
            << Joined(seen);
        SpinFor(50);  // a second arrival or removal would come now
        EXPECT_EQ(Joined(seen), "+/dev/hidraw0 -/dev/hidraw0 +/dev/hidraw1");
        ASSERT_EQ(arrived.size(), 2u);
        const HidDevicePtr again = arrived.back();
        EXPECT_NE(again, old);
        EXPECT_TRUE(old->gone());
        EXPECT_FALSE(again->gone());
        EXPECT_EQ(again->location(), emu->node());
        EXPECT_EQ(controller->devices(), std::vector<HidDevicePtr>{again});

        // What is handed out is the new node, and it answers.
        HidDevicePtr out = controller->checkOutByProductName(kProduct);
        ASSERT_EQ(out, again);
        ASSERT_TRUE(out->open()) << out->lastError();
        std::array<uint8_t, kControlReportSize> report{kControlReportId};
        EXPECT_TRUE(out->getFeature(report)) << out->lastError();
        controller->checkIn(out);
    };
    bool fresh = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!fresh) {
            Detach();
            ASSERT_NO_FATAL_FAILURE(Attach());
        }
        fresh = false;
        play(c);
    }
}

// hidapi does not list every hidraw node (it leaves out buses it does not
// handle), so the controller stops looking for an announced node after a while.
TEST_F(HidapiOnEmulatedNode, ANodeAnnouncedButNeverListedIsGivenUp)
{
    emu->unplug();
    ASSERT_TRUE(SpinUntil([&] { return !removed.empty(); }));
    emu->beginPlug();
    ASSERT_TRUE(SpinUntil([&] { return controller->settling(); }));
    ASSERT_TRUE(SpinUntil([&] { return !controller->settling(); })) << "the controller looks for ever";
    EXPECT_EQ(Joined(seen), "+/dev/hidraw0 -/dev/hidraw0");
    EXPECT_TRUE(controller->devices().empty());
}

TEST_F(HidapiOnEmulatedNode, AHandleOnTheOldNodeFailsEvenBeforeTheRemovalIsDelivered)
{
    auto device = Opened(arrived.front());
    ASSERT_TRUE(device);
    emu->unplug();  // no event loop pass: the controller has not heard of it yet
    std::array<uint8_t, kControlReportSize> report{kControlReportId};
    std::array<uint8_t, kMainReadSize> input{};
    EXPECT_FALSE(device->gone());
    EXPECT_FALSE(device->getFeature(report));
    EXPECT_NE(device->lastError().find("feature read of report 3 failed"), std::string::npos)
        << device->lastError();
    EXPECT_EQ(device->read(input).result, ReadResult::Failed) << "a hung-up node is an error, not quiet";
}

// The controller's bookkeeping played through by hand, with what umockdev
// cannot emulate: a node name that the next device gets again, as the kernel
// gives it. A step is udev's "add N" or "remove N" for /dev/hidrawN, or a look:
// an enumeration listing the nodes named. What a look announces is written as
// "-0 +1": the removal of hidraw0, then the arrival of hidraw1.
TEST(HidrawRoster, AnnouncesEachAttachmentOnceWhateverTheOrderOfEventsAndListings)
{
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::vector<std::string> announced;  // one entry per look
        bool settling;                       // after the last look
    };
    const Case cases[] = {
        {"a node that leaves the listing goes without an event", {"look 0", "look"}, {"+0", "-0"}, false},
        {"arrivals in the order found", {"look 1 0"}, {"+1 +0"}, false},
        {"a dying node still listed is not announced again",
         {"look 0", "remove 0", "look 0", "look 0"}, {"+0", "-0", ""}, true},
        {"once no longer listed, the node listed again is a new device",
         {"look 0", "remove 0", "look 0", "look", "look 0"}, {"+0", "-0", "", "+0"}, false},
        {"a name used again: its \"add\" event makes it present again",
         {"look 0", "remove 0", "look 0", "add 0", "look 0"}, {"+0", "-0", "+0"}, false},
        {"a name used again, both events in one wake-up",
         {"look 0", "remove 0", "add 0", "look 0"}, {"+0", "-0 +0"}, false},
        {"the \"add\" event before the listing shows the node",
         {"look 0", "remove 0", "add 0", "look", "look 0"}, {"+0", "-0", "+0"}, false},
        {"a node that came and went in one wake-up", {"look", "add 1", "remove 1", "look 1"}, {"", ""}, true},
        {"an \"add\" event for a node already known", {"look 0", "add 0", "look 0"}, {"+0", ""}, false},
        {"a removal again after the first one completed",
         {"look 0", "remove 0", "look", "remove 0", "look 0"}, {"+0", "-0", ""}, true},
        {"several nodes in one wake-up",
         {"look 0 1", "remove 0", "remove 1", "add 2", "look 0 1 2"}, {"+0 +1", "-0 -1 +2"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HidrawRoster roster;
        std::map<std::string, std::shared_ptr<HidapiDevice>> present;
        std::vector<std::shared_ptr<HidapiDevice>> everAnnounced;
        std::vector<std::string> announced;
        for (const std::string& step : c.steps) {
            std::istringstream words(step);
            std::string verb, n;
            words >> verb;
            if (verb == "add" || verb == "remove") {
                words >> n;
                if (verb == "add")
                    roster.nodeAdded("/dev/hidraw" + n);
                else
                    roster.nodeRemoved("/dev/hidraw" + n);
                continue;
            }
            std::vector<DeviceStrings> listed;
            while (words >> n)
                listed.push_back({kManufacturer, kProduct, kSerial, "/dev/hidraw" + n, ""});
            const HidrawRoster::Changes changes = roster.reconcile(listed);
            std::vector<std::string> line;
            for (const auto& device : changes.removed) {
                const std::string node = device->location();
                EXPECT_EQ(present[node], device) << "the removal of " << node << " names another object";
                present.erase(node);
                line.push_back("-" + node.substr(11));
            }
            for (const auto& device : changes.added) {
                const std::string node = device->location();
                EXPECT_EQ(present.count(node), 0u) << node << " announced twice";
                EXPECT_EQ(std::count(everAnnounced.begin(), everAnnounced.end(), device), 0)
                    << "an arrival of " << node << " is not a new object";
                EXPECT_EQ(device->product(), kProduct);
                present[node] = device;
                everAnnounced.push_back(device);
                line.push_back("+" + node.substr(11));
            }
            announced.push_back(Joined(line));
            // The list holds what was announced and not removed, in arrival order.
            std::vector<std::shared_ptr<HidapiDevice>> expected;
            for (const auto& device : everAnnounced)
                if (present.count(device->location()) && present[device->location()] == device)
                    expected.push_back(device);
            EXPECT_EQ(roster.devices(), expected);
        }
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(roster.settling(), c.settling);
    }
}

// Opens a node in a child process that runs as another user: root opens any
// node, so a refused permission can only be seen from an ordinary account.
struct OpenOutcome {
    bool opened = false;
    bool denied = false;
    std::string error;
};

OpenOutcome OpenAsUser(const std::string& node, uid_t uid)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {false, false, "pipe failed"};
    const pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(2);
        HidapiDevice device(DeviceStrings{"", "", "", node, ""});
        const bool opened = device.open();
        std::string msg = std::string(opened ? "1" : "0") + (device.permissionDenied() ? "1" : "0") +
                          device.lastError();
        (void)!::write(fds[1], msg.data(), msg.size());
        _exit(0);
    }
    ::close(fds[1]);
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        msg.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (msg.size() < 2)
        return {false, false, "child could not run as uid " + std::to_string(uid)};
    return {msg[0] == '1', msg[1] == '1', msg.substr(2)};
}

TEST_F(HidapiOnEmulatedNode, OpenFailuresTellARefusedPermissionApart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    // The testbed is private to its creator; an ordinary user must be able to
    // walk through it and reach umockdev's sockets, or every open fails for
    // reasons of the emulation and not of the node.
    ASSERT_EQ(chmod(emu->rootDir().c_str(), 0755), 0);
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(emu->rootDir() + "/ioctl")) {
        if (entry.is_socket()) {
            ASSERT_EQ(chmod(entry.path().c_str(), 0777), 0) << entry.path();
        }
    }
    const std::string backing = emu->backingPath();
    ASSERT_FALSE(backing.empty());

    struct Case {
        const char* what;
        std::string node;
        mode_t mode;
        bool denied;
        const char* errnoText;
    };
    const Case cases[] = {
        {"node without access for the user", emu->node(), 0600, true, "errno 13"},
        {"node open to the user", emu->node(), 0666, false, nullptr},
        {"node that does not exist", "/dev/hidraw9", 0600, false, "errno 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(backing.c_str(), c.mode), 0);
        const OpenOutcome got = OpenAsUser(c.node, kNobody);
        EXPECT_EQ(got.denied, c.denied) << got.error;
        if (c.errnoText == nullptr) {
            EXPECT_TRUE(got.opened) << got.error;
        } else {
            EXPECT_FALSE(got.opened);
            EXPECT_NE(got.error.find(c.node), std::string::npos) << got.error;
            EXPECT_NE(got.error.find(c.errnoText), std::string::npos) << got.error;
        }
    }
}

// ---------------------------------------------------------------------------
// Several amplifiers on one bus.

sim::SimOptions BenchAmplifier(int k)
{
    sim::SimOptions options;
    options.manufacturer = kManufacturer;
    options.product = kProduct;
    options.usbSerial = "AMP-000" + std::to_string(k);
    options.address = 0x0031;
    options.restartDelayMs = 50;
    return options;
}

class HidapiOnEmulatedBench : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EmulatedBench::RunningUnderPreload())
            << "libumockdev-preload could not be loaded; is umockdev installed?";
        App();
    }

    void TearDown() override
    {
        controller.reset();
        bench.reset();
    }

    // `n` amplifiers, serials AMP-0001 on, and a controller that has announced
    // them all.
    void Attach(int n)
    {
        std::vector<std::shared_ptr<sim::SimAmplifier>> amps;
        for (int k = 1; k <= n; ++k)
            amps.push_back(std::make_shared<sim::SimAmplifier>(BenchAmplifier(k)));
        bench = std::make_unique<EmulatedBench>(amps);
        ASSERT_EQ(bench->error(), "");

        controller = std::make_unique<HidapiController>();
        controller->setEvents({
            [this](const HidDevicePtr& d) {
                arrived.push_back(d);
                seen.push_back("+" + d->port() + "@" + d->location());
            },
            [this](const HidDevicePtr& d) {
                removed.push_back(d);
                seen.push_back("-" + d->port() + "@" + d->location());
            },
            {},
        });
        controller->start();
        ASSERT_EQ(controller->watchError(), "");
        ASSERT_TRUE(SpinUntil([&] { return arrived.size() == size_t(n); })) << Joined(seen);
    }

    HidDevicePtr ArrivedOn(const std::string& port) const
    {
        for (auto it = arrived.rbegin(); it != arrived.rend(); ++it)
            if ((*it)->port() == port)
                return *it;
        return nullptr;
    }

    std::unique_ptr<EmulatedBench> bench;
    std::unique_ptr<HidapiController> controller;
    std::vector<HidDevicePtr> arrived;
    std::vector<HidDevicePtr> removed;
    std::vector<std::string> seen;  // "+1-2@/dev/hidraw1", "-1-2@/dev/hidraw1"
};

// What the program's --amp rests on: an amplifier that restarts after
// programming comes back on its port under another node, and the other
// amplifier's device is left alone meanwhile.
TEST_F(HidapiOnEmulatedBench, AnAmplifierRestartsOnItsOwnPortWhileTheOtherStaysUntouched)
{
    ASSERT_NO_FATAL_FAILURE(Attach(2));
    EXPECT_EQ(Joined(seen), "+1-1@/dev/hidraw0 +1-2@/dev/hidraw1");
    EXPECT_EQ(arrived[0]->serialNumber(), "AMP-0001");
    EXPECT_EQ(arrived[1]->serialNumber(), "AMP-0002");
    EXPECT_EQ(bench->port(0), "1-1");
    EXPECT_EQ(bench->port(1), "1-2");
    const HidDevicePtr stays = arrived[0];
    const HidDevicePtr restarts = arrived[1];
    ASSERT_TRUE(stays->open()) << stays->lastError();
    ASSERT_TRUE(restarts->open()) << restarts->lastError();

    // The finish message makes the amplifier restart once its acknowledgement
    // is read.
    LinkState link;
    HeaderState header;
    header.DestAddress = 0x0031;
    ResetLink(link, restarts.get());
    link.QueueMessage(BuildFlashFinish(header, link.TxMessage, Ident{}));
    std::vector<std::string> log;
    for (int ticks = 0; link.SendPending && ticks < 2000; ++ticks)
        MainPumpTick(link, restarts.get(), true, [&](const std::string& l) { log.push_back(l); });
    ASSERT_FALSE(link.SendPending) << Joined(log);
    auto restartCount = [&] {
        int n = 0;
        bench->withAmplifier(1, [&](sim::SimAmplifier& a) { n = a.counters().restarts; });
        return n;
    };
    std::array<uint8_t, kControlReportSize> status{kControlReportId};
    for (int reads = 0; restartCount() == 0 && reads < 200; ++reads)
        restarts->getFeature(status);
    ASSERT_EQ(restartCount(), 1) << "the amplifier did not restart";
    ASSERT_TRUE(SpinUntil([&] { return arrived.size() == 3 && !controller->settling(); }))
        << Joined(seen);
    SpinFor(50);  // a second arrival or removal would come now
    EXPECT_EQ(Joined(seen), "+1-1@/dev/hidraw0 +1-2@/dev/hidraw1 -1-2@/dev/hidraw1 +1-2@/dev/hidraw2");
    const HidDevicePtr back = arrived.back();
    EXPECT_EQ(back->serialNumber(), "AMP-0002");
    EXPECT_EQ(back->location(), bench->node(1));
    EXPECT_TRUE(restarts->gone());

    // The other amplifier's device is the same object, still open, and answers.
    EXPECT_FALSE(stays->gone());
    EXPECT_TRUE(stays->isOpen());
    std::array<uint8_t, kControlReportSize> report{kControlReportId};
    EXPECT_TRUE(stays->getFeature(report)) << stays->lastError();
    EXPECT_EQ(controller->devices(), (std::vector<HidDevicePtr>{stays, back}));

    // Handing out by port gives only the amplifier on that port.
    auto onPort = [](const std::string& port) {
        return [port](const HidDevice& d) { return d.port() == port; };
    };
    HidDevicePtr out = controller->checkOut(onPort("1-2"));
    EXPECT_EQ(out, back);
    EXPECT_EQ(controller->checkOut(onPort("1-2")), nullptr) << "already handed out";
    EXPECT_EQ(controller->checkOut(onPort("1-3")), nullptr) << "nothing on that port";
    ASSERT_TRUE(out && out->open()) << (out ? out->lastError() : "");
    EXPECT_TRUE(out->getFeature(report)) << out->lastError();
    controller->checkIn(out);
}

// A spare port is used only while the amplifier's own is still taken by a
// node being removed; every node name is new, on any amplifier.
TEST_F(HidapiOnEmulatedBench, NodeNamesNeverRepeatAndAReplugWhileTheOldNodeIsListedTakesASparePort)
{
    ASSERT_NO_FATAL_FAILURE(Attach(3));
    bench->unplug(0);
    bench->plug(0);
    bench->beginUnplug(2);
    bench->plug(2);
    ASSERT_TRUE(SpinUntil([&] { return arrived.size() == 5 && removed.size() == 2; })) << Joined(seen);
    bench->finishUnplug();
    ASSERT_TRUE(SpinUntil([&] { return !controller->settling(); })) << Joined(seen);
    EXPECT_EQ(bench->node(0), "/dev/hidraw3");
    EXPECT_EQ(bench->port(0), "1-1");
    EXPECT_EQ(bench->node(2), "/dev/hidraw4");
    EXPECT_EQ(bench->port(2), "1-4") << "the first port after the bench's three";
    EXPECT_EQ(ArrivedOn("1-4"), controller->devices().back());
    EXPECT_EQ(ArrivedOn("1-4")->serialNumber(), "AMP-0003");
    EXPECT_EQ(ArrivedOn("1-1")->serialNumber(), "AMP-0001");
    EXPECT_EQ(ArrivedOn("1-2"), arrived[1]) << "the amplifier left alone arrived once";

    // Each amplifier's node reaches its own amplifier: a feature report sent to
    // one is seen by that one only.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        HidDevicePtr d = controller->checkOut([&](const HidDevice& x) {
            return x.location() == bench->node(i);
        });
        ASSERT_TRUE(d && d->open());
        std::array<uint8_t, kControlReportSize> reset{kControlReportId, LinkReset};
        std::vector<int> before;
        for (size_t j = 0; j < 3; ++j)
            before.push_back(bench->counts(j).featureSets);
        ASSERT_TRUE(d->setFeature(reset)) << d->lastError();
        for (size_t j = 0; j < 3; ++j)
            EXPECT_EQ(bench->counts(j).featureSets - before[j], i == j ? 1 : 0) << "node of " << j;
        controller->checkIn(d);
    }
}

// A full bench stays inside the emulation's per-process limits: this process,
// which serves every amplifier, can also hold every node open, and each node
// reaches its own amplifier. One more amplifier is refused.
TEST_F(HidapiOnEmulatedBench, AFullBenchHasEveryNodeOpenInOneProcess)
{
    std::vector<std::shared_ptr<sim::SimAmplifier>> amps;
    for (size_t k = 1; k <= EmulatedBench::kMaxAmplifiers + 1; ++k)
        amps.push_back(std::make_shared<sim::SimAmplifier>(BenchAmplifier(int(k))));
    {
        EmulatedBench tooMany(amps);
        EXPECT_EQ(tooMany.error(), "a bench holds at most 48 amplifiers");
        EXPECT_FALSE(tooMany.plugged(0));
    }
    amps.pop_back();
    bench = std::make_unique<EmulatedBench>(amps);
    ASSERT_EQ(bench->error(), "");
    std::vector<std::shared_ptr<HidapiDevice>> open;
    for (size_t i = 0; i < amps.size(); ++i) {
        auto device = std::make_shared<HidapiDevice>(DeviceStrings{"", "", "", bench->node(i), ""});
        ASSERT_TRUE(device->open()) << i << ": " << device->lastError();
        open.push_back(device);
    }
    for (size_t i = 0; i < amps.size(); ++i) {
        std::array<uint8_t, kControlReportSize> reset{kControlReportId, LinkReset};
        ASSERT_TRUE(open[i]->setFeature(reset)) << i << ": " << open[i]->lastError();
        EXPECT_EQ(bench->counts(i).featureSets, 1) << i;
    }
}

// A process started from the test, under the same testbed, that watches the
// bus with its own HidapiController (HotplugWatch.cpp) and tells what it sees.
class Watcher {
public:
    Watcher(const EmulatedBench& bench)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        // Everything the child needs is made before fork: the test process has
        // threads, so the child may only exec.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "LD_PRELOAD" && name != "UMOCKDEV_DIR" && name != "ASAN_OPTIONS")
                env.push_back(entry);
        }
        for (const auto& entry : bench.childEnvironment())
            env.push_back(entry);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = HALVO_HOTPLUG_WATCH_PATH;
        char* argv[] = {path.data(), nullptr};

        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }

    ~Watcher()
    {
        if (input_ >= 0)
            ::close(input_);  // the watcher ends when its input closes
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                usleep(10000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (output_ >= 0)
            ::close(output_);
    }

    // Waits until the watcher has told `line`; false when it has not within
    // the bound, which only keeps a broken build from hanging the run.
    bool saw(const std::string& line, int boundMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || output_ < 0)
                return false;
            // This process's own controller keeps taking its uevents meanwhile:
            // umockdev aborts the testbed when a listener lets them pile up.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(output_, buf, sizeof buf);
            if (n <= 0)
                return false;  // the watcher ended
            pending_.append(buf, size_t(n));
            for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                lines_.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
        }
        return true;
    }

    std::string told() const { return Joined(lines_); }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};

// The program's workers watch one bus at once, each in its own process. umockdev
// gives each process's udev monitor a socket named after the monitor's
// descriptor number, so identical processes that got the same number would
// steal each other's events; every one of them must hear every change.
TEST_F(HidapiOnEmulatedBench, EveryWatchingProcessSeesEveryAmplifierLeaveAndComeBack)
{
    constexpr int kAmplifiers = 4;
    constexpr int kWatchers = 4;
    ASSERT_NO_FATAL_FAILURE(Attach(kAmplifiers));
    // Started together, as the workers are.
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int w = 0; w < kWatchers; ++w)
        watchers.push_back(std::make_unique<Watcher>(*bench));
    for (int w = 0; w < kWatchers; ++w) {
        SCOPED_TRACE("watcher " + std::to_string(w));
        ASSERT_TRUE(watchers[w]->saw("ready")) << watchers[w]->told();
        for (int k = 1; k <= kAmplifiers; ++k)
            EXPECT_TRUE(watchers[w]->saw("+ 1-" + std::to_string(k) + " /dev/hidraw" +
                                         std::to_string(k - 1) + " AMP-000" + std::to_string(k), 0))
                << watchers[w]->told();
    }

    // Each amplifier leaves and comes back in turn: on its port, under the next
    // node, with its strings read in full even though the watchers look the
    // moment the "add" event comes.
    for (int k = 1; k <= kAmplifiers; ++k) {
        const std::string port = "1-" + std::to_string(k);
        bench->unplug(size_t(k - 1));
        const std::string gone = "- " + port + " /dev/hidraw" + std::to_string(k - 1);
        for (int w = 0; w < kWatchers; ++w)
            ASSERT_TRUE(watchers[w]->saw(gone)) << "watcher " << w << ": " << watchers[w]->told();
        bench->plug(size_t(k - 1));
        const std::string back = "+ " + port + " /dev/hidraw" + std::to_string(kAmplifiers + k - 1) +
                                 " AMP-000" + std::to_string(k);
        for (int w = 0; w < kWatchers; ++w)
            ASSERT_TRUE(watchers[w]->saw(back)) << "watcher " << w << ": " << watchers[w]->told();
    }
    ASSERT_TRUE(SpinUntil([&] { return arrived.size() == 2 * kAmplifiers && !controller->settling(); }))
        << Joined(seen);
    EXPECT_EQ(removed.size(), size_t(kAmplifiers)) << "this process hears them too";
}

} // namespace
} // namespace halvo
