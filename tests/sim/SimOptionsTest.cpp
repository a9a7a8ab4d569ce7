#include "sim/SimOptions.h"

#include <gtest/gtest.h>

#include <functional>

namespace halvo::sim {
namespace {

TEST(SimOptionsParse, AcceptedKnobs)
{
    struct Case {
        const char* text;
        std::function<void(const SimOptions&)> check;
    };
    const SimOptions defaults;
    const Case cases[] = {
        {"1", [&](const SimOptions& o) {
             EXPECT_EQ(o.product, defaults.product);
             EXPECT_EQ(o.micro, defaults.micro);
             EXPECT_FALSE(o.absent || o.noAccept || o.noAck || o.stall || o.wrongId ||
                          o.noReply || o.reject || o.blankSerial);
         }},
        {"manufacturer=ACME,product=Ver 1.010,serial=Ver 0.900", [](const SimOptions& o) {
             EXPECT_EQ(o.manufacturer, "ACME");
             EXPECT_EQ(o.product, "Ver 1.010");
             EXPECT_EQ(o.usbSerial, "Ver 0.900");
         }},
        {"product=", [](const SimOptions& o) { EXPECT_EQ(o.product, ""); }},
        {"absent, no-accept ,no-ack,stall,wrong-id,no-reply,reject", [](const SimOptions& o) {
             EXPECT_TRUE(o.absent && o.noAccept && o.noAck && o.stall && o.wrongId &&
                         o.noReply && o.reject);
         }},
        {"busy=3,latency=20,unplug=7,restart-delay=0", [](const SimOptions& o) {
             EXPECT_EQ(o.busy, 3);
             EXPECT_EQ(o.latencyMs, 20);
             EXPECT_EQ(o.unplugAt, 7);
             EXPECT_EQ(o.restartDelayMs, 0);
         }},
        {"trace=/tmp/t.txt,flash-out=/tmp/f.bin", [](const SimOptions& o) {
             EXPECT_EQ(o.tracePath, "/tmp/t.txt");
             EXPECT_EQ(o.flashOutPath, "/tmp/f.bin");
         }},
        {"micro=1.210,boot=3.5", [](const SimOptions& o) {
             EXPECT_EQ(o.micro, "1.210");
             EXPECT_EQ(o.boot, "3.5");
         }},
        {"flash=2.1.0.254", [](const SimOptions& o) {
             EXPECT_EQ((std::array<uint8_t, 4>{o.flash[0], o.flash[1], o.flash[2], o.flash[3]}),
                       (std::array<uint8_t, 4>{2, 1, 0, 254}));
             EXPECT_FALSE(o.flashFive);
             EXPECT_FALSE(o.flashUnavailable);
         }},
        {"flash=1.2.3", [](const SimOptions& o) {
             EXPECT_EQ(o.flash, (std::array<uint8_t, 5>{'1', '.', '2', '.', '3'}));
             EXPECT_TRUE(o.flashFive);
         }},
        {"flash=none", [](const SimOptions& o) { EXPECT_TRUE(o.flashUnavailable); }},
        {"address=0x12AB", [](const SimOptions& o) { EXPECT_EQ(o.address, 0x12AB); }},
        {"address=65535", [](const SimOptions& o) { EXPECT_EQ(o.address, 0xFFFF); }},
        {"amp-serial=blank", [](const SimOptions& o) { EXPECT_TRUE(o.blankSerial); }},
        {"amp-serial=000102030405060708090a0b0c0d0eFF", [](const SimOptions& o) {
             EXPECT_FALSE(o.blankSerial);
             EXPECT_EQ(o.ampSerial[1], 0x01);
             EXPECT_EQ(o.ampSerial[10], 0x0A);
             EXPECT_EQ(o.ampSerial[15], 0xFF);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto o = SimOptions::Parse(c.text, &error);
        ASSERT_TRUE(o) << error;
        EXPECT_EQ(error, "");
        c.check(*o);
    }
}

TEST(SimOptionsParse, RejectedKnobsAreNamed)
{
    struct Case {
        const char* text;
        const char* named;
    };
    const Case cases[] = {
        {"loud", "loud"},
        {"1,busy=3,frobnicate=2", "frobnicate"},
        {"busy", "busy"},
        {"busy=-1", "busy"},
        {"busy=two", "busy"},
        {"latency=5ms", "latency"},
        {"stall=1", "stall"},
        {"unplug=0", "unplug"},
        {"trace=", "trace"},
        {"micro=", "micro"},
        {"flash=1.2.3.256", "flash"},
        {"flash=1.2", "flash"},
        {"flash=1.2.3.4.5", "flash"},
        {"address=0x10000", "address"},
        {"address=0x", "address"},
        {"amp-serial=1234", "amp-serial"},
        {"amp-serial=0001020304050607080910111213141G", "amp-serial"},
        {"restart-delay=soon", "restart-delay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(SimOptions::Parse(c.text, &error));
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

} // namespace
} // namespace halvo::sim
