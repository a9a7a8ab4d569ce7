// The connection to the amplifier, and the version read from its strings.

#include "link/Connection.h"
#include "protocol/Errors.h"
#include "tests/support/FakeHidDevice.h"

#include <gtest/gtest.h>

#include <set>

namespace halvo {
namespace {

// A node as the controller lists it: closed until the program opens it.
class NodeDevice : public test::FakeHidDevice {
public:
    explicit NodeDevice(const std::string& product = "Ver 1.005")
        : FakeHidDevice(false, {"HALVO", product, "", "/dev/hidraw7"})
    {
    }
};

// A controller with one node, or two when `second` is set, listed in that order.
class NodeController : public HidController {
public:
    std::shared_ptr<NodeDevice> device = std::make_shared<NodeDevice>();
    std::shared_ptr<NodeDevice> second;
    std::set<const HidDevice*> out;   // handed out now
    int checkIns = 0;
    void setEvents(Events) override {}
    void start() override {}
    HidDevicePtr checkOut(const std::function<bool(const HidDevice&)>& accept) override
    {
        for (const HidDevicePtr& d : devices()) {
            if (!out.contains(d.get()) && accept(*d)) {
                out.insert(d.get());
                return d;
            }
        }
        return nullptr;
    }
    void checkIn(HidDevicePtr& d) override
    {
        ++checkIns;
        out.erase(d.get());
        d = nullptr;
    }
    std::vector<HidDevicePtr> devices() const override
    {
        if (second)
            return {device, second};
        return {device};
    }
};

TEST(ConnectionTest, OpensOnceClosesOnceAndHandsBack)
{
    NodeController controller;
    Connection conn(controller);
    LinkState link;
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::NoDevice); // nothing announced yet

    conn.AmpDevice = controller.device;
    conn.AmpFound = true;
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::Opened);
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::AlreadyOpen);
    EXPECT_EQ(controller.device->opens, 1);
    EXPECT_TRUE(conn.DeviceOpen);

    // A reply half read when the connection goes leaves nothing behind; a message
    // still queued stays so, for its sender's wait to run out.
    link.ReplyReady = true;
    link.ReceiveState = ReceiveStep::Pieces;
    link.SendState = SendStep::AwaitAck;
    link.SendPending = true;
    conn.CloseConnection(link);
    EXPECT_FALSE(conn.DeviceOpen);
    EXPECT_FALSE(conn.AmpFound);
    EXPECT_FALSE(link.ReplyReady);
    EXPECT_EQ(link.ReceiveState, ReceiveStep::Idle);
    EXPECT_EQ(link.SendState, SendStep::Announce);
    EXPECT_TRUE(link.SendPending);
    EXPECT_EQ(conn.AmpDevice, nullptr);
    EXPECT_EQ(controller.checkIns, 1);
    conn.CloseConnection(link); // nothing open: nothing happens
    EXPECT_EQ(controller.checkIns, 1);
}

TEST(ConnectionTest, ProductStringMustMatchExactly)
{
    // The announced amplifier says "Ver 1.005"; the controller's only device
    // differs in letter case, so nothing is handed out.
    NodeController controller;
    controller.device = std::make_shared<NodeDevice>("ver 1.005");
    Connection conn(controller);
    conn.AmpDevice = std::make_shared<test::FakeHidDevice>();
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::NoDevice);
    EXPECT_EQ(conn.AmpDevice, nullptr);
    EXPECT_FALSE(conn.DeviceOpen);
}

TEST(ConnectionTest, TheAmplifierThatArrivedIsTheOneHandedOut)
{
    // Two amplifiers of one kind: the program opens the one it was told of, not
    // the first of its product; once that one is gone, the other may stand in.
    NodeController controller;
    controller.second = std::make_shared<NodeDevice>();
    Connection conn(controller);
    LinkState link;
    conn.AmpDevice = controller.second;
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::Opened);
    EXPECT_EQ(conn.AmpDevice, controller.second);
    EXPECT_EQ(controller.device->opens, 0);
    conn.CloseConnection(link);

    controller.out.insert(controller.second.get());   // held elsewhere
    conn.AmpDevice = controller.second;
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::Opened);
    EXPECT_EQ(conn.AmpDevice, controller.device);
}

TEST(ConnectionTest, RefusedNodeIsNamedWithTheUdevRule)
{
    NodeController controller;
    controller.device->refuseOpen = true;
    Connection conn(controller);
    conn.AmpDevice = controller.device;
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::OpenFailed);
    EXPECT_FALSE(conn.DeviceOpen);
    const std::string& text = conn.OpenFailureText();
    EXPECT_NE(text.find("/dev/hidraw7"), std::string::npos) << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    EXPECT_NE(text.find("70-halvo-amplifier.rules"), std::string::npos) << text;
    // Still known, and handed back, so the next exchange can try again.
    EXPECT_EQ(conn.AmpDevice, controller.device);
    EXPECT_TRUE(controller.out.empty());
    controller.device->refuseOpen = false;
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::Opened);
    EXPECT_TRUE(conn.OpenFailureText().empty());
}

TEST(UsbVersionTest, CharactersFiveToNineWithAPointWhateverTheLocale)
{
    const std::pair<const char*, float> good[] = {
        {"Ver 1.005", 1.005f}, {"Ver 0.900 extra", 0.9f}, {"Ver 2", 2.0f}, {"Ver  1.5", 1.5f}, {"XXXX10.25", 10.25f},
    };
    for (const auto& [text, value] : good)
        EXPECT_FLOAT_EQ(ParseUsbVersion(text), value) << text;
    // A number that is not finite is no version either.
    for (const char* bad : {"Ver", "Ver ", "Ver 1,005", "Ver x.yz", "Ver 1.0.5", "Ver -", "Ver nan", "Ver inf",
                            "Ver -inf", "Ver NAN", "Ver infin"})
        EXPECT_THROW(ParseUsbVersion(bad), EConvertError) << bad;
}

} // namespace
} // namespace halvo
