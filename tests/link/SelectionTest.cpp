// Choosing one amplifier among several: the selector's forms, and a controller
// that shows the program only the chosen amplifier, across its restart.

#include "link/Selection.h"
#include "tests/support/FakeHidDevice.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvo {
namespace {

using test::FakeHidDevice;

std::shared_ptr<FakeHidDevice> Amp(const std::string& node, const std::string& port, const std::string& serial)
{
    return std::make_shared<FakeHidDevice>(false, DeviceStrings{"HALVO", "Ver 1.005", serial, node, port});
}

// A bus whose arrivals and removals the test plays by hand.
class Bus : public HidController {
public:
    std::vector<HidDevicePtr> present;
    std::vector<const HidDevice*> out;
    Events events;

    void setEvents(Events e) override { events = std::move(e); }
    void start() override {}
    HidDevicePtr checkOut(const std::function<bool(const HidDevice&)>& accept) override
    {
        for (const HidDevicePtr& d : present) {
            if (std::find(out.begin(), out.end(), d.get()) == out.end() && accept(*d)) {
                out.push_back(d.get());
                return d;
            }
        }
        return nullptr;
    }
    void checkIn(HidDevicePtr& d) override
    {
        std::erase(out, d.get());
        d = nullptr;
    }
    std::vector<HidDevicePtr> devices() const override { return present; }

    void arrive(const HidDevicePtr& d)
    {
        present.push_back(d);
        events.arrival(d);
    }
    void leave(const HidDevicePtr& d)
    {
        std::erase(present, d);
        events.removal(d);
    }
};

// What the program behind the selection heard.
struct Heard {
    std::vector<std::string> arrivals, removals, passedOver;   // nodes

    HidController::Events events()
    {
        HidController::Events e;
        e.arrival = [this](const HidDevicePtr& d) { arrivals.push_back(d->location()); };
        e.removal = [this](const HidDevicePtr& d) { removals.push_back(d->location()); };
        e.passedOver = [this](const HidDevicePtr& d) { passedOver.push_back(d->location()); };
        return e;
    }
};

TEST(AmpSelectorTest, TheThreeFormsAndWhatEachMatches)
{
    const DeviceStrings device{"HALVO", "Ver 1.005", "SIM0002", "/dev/hidraw3", "1-1.4"};
    struct Row {
        const char* text;
        AmpSelector::Kind kind;
        bool matches;
    };
    const Row rows[] = {
        {"1-1.4", AmpSelector::Kind::Port, true},
        {"1-1", AmpSelector::Kind::Port, false},          // a port is matched whole
        {"serial:SIM0002", AmpSelector::Kind::Serial, true},
        {"serial:sim0002", AmpSelector::Kind::Serial, false},  // as the amplifier spells it
        {"/dev/hidraw3", AmpSelector::Kind::Node, true},
        {"/dev/hidraw30", AmpSelector::Kind::Node, false},
        {"SIM0002", AmpSelector::Kind::Port, false},      // a bare serial is no selector for it
    };
    for (const Row& row : rows) {
        std::string error;
        const auto selector = AmpSelector::Parse(row.text, &error);
        ASSERT_TRUE(selector) << row.text << ": " << error;
        EXPECT_EQ(selector->kind(), row.kind) << row.text;
        EXPECT_EQ(selector->text(), row.text);
        EXPECT_EQ(selector->matches(device), row.matches) << row.text;
    }
    for (const char* bad : {"", "serial:"}) {
        std::string error;
        EXPECT_FALSE(AmpSelector::Parse(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(SelectedControllerTest, OnlyTheChosenAmplifierReachesTheProgram)
{
    Bus bus;
    SelectedController selected(bus, *AmpSelector::Parse("serial:B", nullptr));
    Heard heard;
    selected.setEvents(heard.events());

    auto a = Amp("/dev/hidraw0", "1-1", "A");
    auto b = Amp("/dev/hidraw1", "1-2", "B");
    bus.arrive(a);
    bus.arrive(b);
    EXPECT_EQ(heard.arrivals, std::vector<std::string>{"/dev/hidraw1"});
    EXPECT_EQ(heard.passedOver, std::vector<std::string>{"/dev/hidraw0"});
    EXPECT_EQ(selected.devices(), std::vector<HidDevicePtr>{b});

    // Handing out by product string finds only the chosen one, even though the
    // other comes first and has the same product string.
    HidDevicePtr got = selected.checkOutByProductName("Ver 1.005");
    EXPECT_EQ(got, b);
    EXPECT_EQ(selected.checkOutByProductName("Ver 1.005"), nullptr);
    selected.checkIn(got);

    // The other one's removal is none of the program's business.
    bus.leave(a);
    EXPECT_TRUE(heard.removals.empty());
    bus.leave(b);
    EXPECT_EQ(heard.removals, std::vector<std::string>{"/dev/hidraw1"});
}

TEST(SelectedControllerTest, TheChoiceFollowsThePortAcrossARestart)
{
    // Chosen by node: the amplifier restarts and comes back on its port under
    // a new node, and is still the one; a device that later gets the old node
    // on another port is not.
    Bus bus;
    SelectedController selected(bus, *AmpSelector::Parse("/dev/hidraw1", nullptr));
    Heard heard;
    selected.setEvents(heard.events());

    auto before = Amp("/dev/hidraw1", "1-2", "B");
    bus.arrive(before);
    bus.leave(before);
    auto after = Amp("/dev/hidraw4", "1-2", "B");
    bus.arrive(after);
    auto stranger = Amp("/dev/hidraw1", "1-3", "C");
    bus.arrive(stranger);

    EXPECT_EQ(heard.arrivals, (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw4"}));
    EXPECT_EQ(heard.removals, std::vector<std::string>{"/dev/hidraw1"});
    EXPECT_EQ(heard.passedOver, std::vector<std::string>{"/dev/hidraw1"});
    EXPECT_EQ(selected.checkOut([](const HidDevice&) { return true; }), after);
}

TEST(SelectedControllerTest, NothingMatchingMeansNothingShownAndNothingHandedOut)
{
    Bus bus;
    SelectedController selected(bus, *AmpSelector::Parse("9-9", nullptr));
    Heard heard;
    selected.setEvents(heard.events());
    bus.arrive(Amp("/dev/hidraw0", "1-1", "A"));
    EXPECT_TRUE(heard.arrivals.empty());
    EXPECT_EQ(heard.passedOver.size(), 1u);
    EXPECT_TRUE(selected.devices().empty());
    EXPECT_EQ(selected.checkOut([](const HidDevice&) { return true; }), nullptr);
    EXPECT_TRUE(bus.out.empty());
}

} // namespace
} // namespace halvo
