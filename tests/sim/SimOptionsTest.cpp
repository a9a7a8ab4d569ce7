/*
 * Pins down how simulator knob strings turn into SimOptions: an accepted string must give the
 * exact option values, a refused one an error text that names the culprit. Parse serves the place
 * that wants one amplifier, ParseSet the list of amplifiers, where a knob may carry a number in
 * front, as in 2:reject. In the table tests a loop below the rows feeds each string to the parser,
 * with the string in the failure trace. The set test builds whole expected objects, starting from
 * SetMember, and compares those, so it also notices fields that a knob should have left alone.
 */
#include "sim/SimOptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace halvo::sim {
namespace {

TEST(SimOptionsParse, AcceptedKnobs)
{
    struct Case {
        const char* text;
        // Has to be std::function, as the first row's lambda captures. It captures defaults by
        // reference, so defaults must be declared before the table and live as long as it.
        std::function<void(const SimOptions&)> check;
    };
    const SimOptions defaults;
    const Case cases[] = {
        {"1", [&](const SimOptions& o) {
             // The text "1" sets no knob, so the result must match a default-constructed
             // SimOptions.
             EXPECT_EQ(o.product, defaults.product);
             EXPECT_EQ(o.micro, defaults.micro);
             // One expectation for eight flags: a failure says that one of them is on, not which.
             EXPECT_FALSE(o.absent || o.noAccept || o.noAck || o.stall || o.wrongId ||
                          o.noReply || o.reject || o.blankSerial);
             EXPECT_EQ(o.arriveMs, 0) << "there from the start";
             // A value of its own for "never" leaves 0 free to mean "at once", which
             // unplug-after=0 further down relies on.
             EXPECT_EQ(o.unplugAfterMs, SimOptions::kNever);
             EXPECT_EQ(o.replugAfterMs, SimOptions::kNever);
             EXPECT_EQ(o.replugs, 1);
         }},
        {"manufacturer=ACME,product=Ver 1.010,serial=Ver 0.900", [](const SimOptions& o) {
             EXPECT_EQ(o.manufacturer, "ACME");
             // A space inside a value stays, while spaces around a list item are dropped, as the
             // row with " no-accept " shows.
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
             // unplug fills unplugAt, a field apart from the unplugAfterMs that unplug-after sets.
             // The two differ at zero as well: unplug=0 is refused, unplug-after=0 is accepted.
             EXPECT_EQ(o.unplugAt, 7);
             EXPECT_EQ(o.restartDelayMs, 0);
         }},
        {"arrive=1500,unplug-after=0,replug-after=86400000,replugs=3", [](const SimOptions& o) {
             EXPECT_EQ(o.arriveMs, 1500);
             EXPECT_EQ(o.unplugAfterMs, 0);
             // 24 hours in milliseconds. The refused table tries unplug-after with one more,
             // 86400001.
             EXPECT_EQ(o.replugAfterMs, 86400000);
             EXPECT_EQ(o.replugs, 3);
         }},
        // The later of absent and arrive decides.
        {"absent,arrive=20", [](const SimOptions& o) {
             // arrive must clear the flag an earlier absent has set; setting arriveMs alone would
             // leave the amplifier off the bus.
             EXPECT_FALSE(o.absent);
             EXPECT_EQ(o.arriveMs, 20);
         }},
        {"arrive=20,absent", [](const SimOptions& o) { EXPECT_TRUE(o.absent); }},
        {"replugs=0", [](const SimOptions& o) { EXPECT_EQ(o.replugs, 0); }},
        {"trace=/tmp/t.txt,flash-out=/tmp/f.bin", [](const SimOptions& o) {
             EXPECT_EQ(o.tracePath, "/tmp/t.txt");
             EXPECT_EQ(o.flashOutPath, "/tmp/f.bin");
         }},
        {"micro=1.210,boot=3.5", [](const SimOptions& o) {
             // Versions are kept as text. Read as a number, 1.210 would lose its last zero.
             EXPECT_EQ(o.micro, "1.210");
             EXPECT_EQ(o.boot, "3.5");
         }},
        {"flash=2.1.0.254", [](const SimOptions& o) {
             // The extra parentheses keep the commas inside the braces from splitting the macro's
             // arguments. Four numbers fill the first four bytes of the five-byte array, one byte
             // each; the fifth is not looked at.
             EXPECT_EQ((std::array<uint8_t, 4>{o.flash[0], o.flash[1], o.flash[2], o.flash[3]}),
                       (std::array<uint8_t, 4>{2, 1, 0, 254}));
             EXPECT_FALSE(o.flashFive);
             EXPECT_FALSE(o.flashUnavailable);
         }},
        {"flash=1.2.3", [](const SimOptions& o) {
             // Three numbers are stored differently from four: the bytes are the characters of the
             // text itself, dots included, and flashFive tells the two forms apart.
             EXPECT_EQ(o.flash, (std::array<uint8_t, 5>{'1', '.', '2', '.', '3'}));
             EXPECT_TRUE(o.flashFive);
         }},
        {"flash=none", [](const SimOptions& o) { EXPECT_TRUE(o.flashUnavailable); }},
        {"address=0x12AB", [](const SimOptions& o) { EXPECT_EQ(o.address, 0x12AB); }},
        {"address=65535", [](const SimOptions& o) { EXPECT_EQ(o.address, 0xFFFF); }},
        {"amp-serial=blank", [](const SimOptions& o) { EXPECT_TRUE(o.blankSerial); }},
        {"amp-serial=000102030405060708090a0b0c0d0eFF", [](const SimOptions& o) {
             EXPECT_FALSE(o.blankSerial);
             // 32 hex digits give 16 bytes, two digits to a byte and in the order written. Byte 10
             // comes from digits 20 and 21, counted from 0: "0a", so 0x0A. Either letter case is
             // accepted.
             EXPECT_EQ(o.ampSerial[1], 0x01);
             EXPECT_EQ(o.ampSerial[10], 0x0A);
             EXPECT_EQ(o.ampSerial[15], 0xFF);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto o = SimOptions::Parse(c.text, &error);
        // ASSERT rather than EXPECT because the check below dereferences the result. It leaves the
        // whole test, so rows after a refused one are not run.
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
    // Several rows sit just past a limit: 256 does not fit a byte, 0x10000 does not fit 16 bits.
    // The serial ending in G has the full 32 characters, so only the bad digit can make it fail. A
    // unit after the number, as in 5ms, is refused rather than cut off, and trace and micro refuse
    // the empty value that product accepts.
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
        {"arrive", "arrive"},
        {"arrive=-1", "arrive"},
        {"arrive=1s", "arrive"},
        {"unplug-after=86400001", "unplug-after"},
        {"unplug-after=", "unplug-after"},
        {"replug-after=later", "replug-after"},
        {"replugs=-1", "replugs"},
        {"replugs", "replugs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh string for each row, so that a message left from the row before cannot satisfy
        // the search.
        std::string error;
        EXPECT_FALSE(SimOptions::Parse(c.text, &error));
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

// What amplifier K of an untouched set of `amps=` amplifiers looks like.
SimOptions SetMember(int k)
{
    SimOptions o;
    o.index = k;
    o.port = "sim-" + std::to_string(k);
    // Large enough for any int: "SIM", at most eleven characters of number and the closing zero
    // make 15.
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%04d", k);
    o.usbSerial = serial;
    // Within a set the amplifier serials differ in the last byte alone: 0x44 for amplifier 1, 0x45
    // for 2, up to 0x83 for 64.
    o.ampSerial[15] = uint8_t(0x44 + k - 1);
    return o;
}

TEST(SimOptionsParseSet, AmplifiersAndTheirOwnKnobs)
{
    // The same 16 bytes as the amp-serial text in the row that captures this array.
    const std::array<uint8_t, 16> given{0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xB0};
    struct Case {
        const char* text;
        std::function<std::vector<SimOptions>()> expected;
    };
    const Case cases[] = {
        // Without amps= the one amplifier of old: port sim-1, no USB serial string.
        {"1", [] { return std::vector<SimOptions>{SimOptions{}}; }},
        {"1:reject,busy=2", [] {
             // The prefix 1: is valid without amps=. The expected object starts from plain
             // defaults, not from SetMember(1), because only amps= brings in the numbered USB
             // serial.
             SimOptions o;
             o.reject = true;
             o.busy = 2;
             return std::vector<SimOptions>{o};
         }},
        {"amps=1", [] { return std::vector<SimOptions>{SetMember(1)}; }},
        {"amps=3,2:reject,3:unplug=40", [] {
             // Amplifiers count from 1 and the vector from 0, so 2:reject lands in v[1].
             std::vector<SimOptions> v{SetMember(1), SetMember(2), SetMember(3)};
             v[1].reject = true;
             v[2].unplugAt = 40;
             return v;
         }},
        // Knobs for all go first, whatever the order in the list.
        {"2:busy=5, 1:micro=1.003 ,busy=1,micro=1.200,amps=2", [] {
             // busy=1 and micro=1.200 reach both amplifiers first, then 2:busy=5 and 1:micro=1.003
             // replace them, although the list names those earlier.
             std::vector<SimOptions> v{SetMember(1), SetMember(2)};
             v[0].busy = 1;
             v[0].micro = "1.003";
             v[1].busy = 5;
             v[1].micro = "1.200";
             return v;
         }},
        {"amps=2,serial=LINE-A,2:serial=LINE-B,2:absent", [] {
             std::vector<SimOptions> v{SetMember(1), SetMember(2)};
             v[0].usbSerial = "LINE-A";
             v[1].usbSerial = "LINE-B";
             v[1].absent = true;
             return v;
         }},
        // Amplifiers that come later, and an operator for one of them.
        {"amps=3,absent,2:arrive=500,3:arrive=0,3:unplug-after=2000,3:replug-after=100,3:replugs=2", [] {
             // absent goes to all three, then arrive clears it for 2 and 3. arrive=0 equals the
             // default, which is why v[2] has no arriveMs line here.
             std::vector<SimOptions> v{SetMember(1), SetMember(2), SetMember(3)};
             v[0].absent = true;
             v[1].arriveMs = 500;
             v[2].unplugAfterMs = 2000;
             v[2].replugAfterMs = 100;
             v[2].replugs = 2;
             return v;
         }},
        {"amps=2,arrive=700,2:absent", [] {
             // absent does not undo arrive: amplifier 2 keeps 700 in arriveMs next to the flag,
             // and the whole-object comparison would notice if it were reset.
             std::vector<SimOptions> v{SetMember(1), SetMember(2)};
             v[0].arriveMs = v[1].arriveMs = 700;
             v[1].absent = true;
             return v;
         }},
        {"amps=2,amp-serial=blank", [] {
             std::vector<SimOptions> v{SetMember(1), SetMember(2)};
             v[0].blankSerial = v[1].blankSerial = true;
             return v;
         }},
        {"amps=2,2:amp-serial=A00102030405060708090A0B0C0D0EB0", [given] {
             std::vector<SimOptions> v{SetMember(1), SetMember(2)};
             v[1].ampSerial = given;
             return v;
         }},
        // One file per amplifier in a set; a single amplifier keeps the name.
        {"flash-out=/tmp/f.bin,trace=/tmp/a:b", [] {
             // A colon after the equals sign belongs to the value; this path must not be taken for
             // an amplifier prefix.
             SimOptions o;
             o.flashOutPath = "/tmp/f.bin";
             o.tracePath = "/tmp/a:b";
             return std::vector<SimOptions>{o};
         }},
        {"amps=1,flash-out=/tmp/f.bin", [] {
             SimOptions o = SetMember(1);
             o.flashOutPath = "/tmp/f.bin";
             return std::vector<SimOptions>{o};
         }},
        {"amps=3,flash-out=/tmp/f.bin,3:trace=/tmp/t", [] {
             // The number is added to a path meant for one amplifier too: 3:trace=/tmp/t becomes
             // /tmp/t.3.
             std::vector<SimOptions> v{SetMember(1), SetMember(2), SetMember(3)};
             v[0].flashOutPath = "/tmp/f.bin.1";
             v[1].flashOutPath = "/tmp/f.bin.2";
             v[2].flashOutPath = "/tmp/f.bin.3";
             v[2].tracePath = "/tmp/t.3";
             return v;
         }},
        {"amps=64", [] {
             std::vector<SimOptions> v;
             for (int k = 1; k <= 64; ++k)
                 v.push_back(SetMember(k));
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto set = SimOptions::ParseSet(c.text, &error);
        ASSERT_TRUE(set) << error;
        const auto expected = c.expected();
        // Stops here on a wrong size, since the loop below indexes both vectors by the expected
        // count.
        ASSERT_EQ(set->size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("amplifier " + std::to_string(i + 1));
            const SimOptions& got = (*set)[i];
            // These five fields are compared one by one for a readable failure. The equality of
            // whole objects at the end catches the rest but cannot say which field differs.
            EXPECT_EQ(got.port, expected[i].port);
            EXPECT_EQ(got.usbSerial, expected[i].usbSerial);
            EXPECT_EQ(got.ampSerial, expected[i].ampSerial);
            EXPECT_EQ(got.flashOutPath, expected[i].flashOutPath);
            EXPECT_EQ(got.tracePath, expected[i].tracePath);
            EXPECT_TRUE(got == expected[i]) << "some other field differs";
        }
    }
}

TEST(SimOptionsParseSet, BadListsNameTheItem)
{
    struct Case {
        const char* text;
        const char* named;
    };
    // Each second string is only a piece of the message, hence the open bracket in "(1 to 64". A
    // repeated amps= is refused even when both values agree, and an amplifier number too long for
    // 64 bits must be reported as naming no amplifier instead of wrapping round to a valid one.
    const Case cases[] = {
        {"amps=0", "'amps': '0' (1 to 64"},
        {"amps=65", "'amps': '65'"},
        {"amps=three", "'amps': 'three'"},
        {"amps", "'amps' needs a value"},
        {"amps=2,reject,amps=2", "'amps' given twice"},
        {"amps=3,4:reject", "'4:reject' names no simulated amplifier: amps=3 gives amplifiers 1 to 3"},
        {"0:reject,amps=3", "'0:reject' names no simulated amplifier"},
        {"amps=3,99999999999999999999:reject", "'99999999999999999999:reject' names no"},
        {"2:reject", "'2:reject' names no simulated amplifier: without amps= there is only amplifier 1"},
        {"amps=2,2:amps=2", "'2:amps': amps belongs to the whole set"},
        {"1:amps=1", "'1:amps': amps belongs to the whole set"},
        {"amps=2,2:frobnicate", "unknown simulator knob '2:frobnicate'"},
        {"amps=2,2:", "unknown simulator knob '2:'"},
        {"x:reject", "unknown simulator knob 'x:reject'"},
        {"amps=2,2:busy=x", "bad value for simulator knob '2:busy': 'x'"},
        {"amps=2,2:stall=1", "'2:stall' takes no value"},
        // The first bad item in the list, not the first one applied.
        {"amps=2,2:busy=x,latency=y", "'2:busy'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(SimOptions::ParseSet(c.text, &error));
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

TEST(SimOptionsParse, OneAmplifierPlaceRefusesASet)
{
    std::string error;
    EXPECT_FALSE(SimOptions::Parse("amps=2", &error));
    EXPECT_NE(error.find("'amps=2'"), std::string::npos) << error;

    auto one = SimOptions::Parse("amps=1,reject", &error);
    ASSERT_TRUE(one) << error;
    // amps=1 is accepted here, yet it is not the same as leaving amps out: the amplifier gets the
    // serial of a set's first member.
    EXPECT_EQ(one->usbSerial, "SIM0001");
    EXPECT_TRUE(one->reject);
}

} // namespace
} // namespace halvo::sim
