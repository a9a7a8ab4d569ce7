// The connection to the amplifier, and the version read from its strings.

#include "link/Connection.h"
#include "protocol/Errors.h"
#include "tests/support/FakeHidDevice.h"

#include <gtest/gtest.h>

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

class OneDeviceController : public HidController {
public:
    std::shared_ptr<NodeDevice> device = std::make_shared<NodeDevice>();
    bool out = false;
    int checkIns = 0;
    void setEvents(Events) override {}
    void start() override {}
    HidDevicePtr checkOutByProductName(const std::string& product) override
    {
        if (out || product != device->product())
            return nullptr;
        out = true;
        return device;
    }
    void checkIn(HidDevicePtr& d) override
    {
        ++checkIns;
        out = false;
        d = nullptr;
    }
};

TEST(ConnectionTest, OpensOnceClosesOnceAndHandsBack)
{
    OneDeviceController controller;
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
    OneDeviceController controller;
    controller.device = std::make_shared<NodeDevice>("ver 1.005");
    Connection conn(controller);
    conn.AmpDevice = std::make_shared<test::FakeHidDevice>();
    EXPECT_EQ(conn.OpenConnection(), Connection::OpenOutcome::NoDevice);
    EXPECT_EQ(conn.AmpDevice, nullptr);
    EXPECT_FALSE(conn.DeviceOpen);
}

TEST(ConnectionTest, RefusedNodeIsNamedWithTheUdevRule)
{
    OneDeviceController controller;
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
    EXPECT_FALSE(controller.out);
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
