// Recognising the amplifier when it arrives, and its removal.

#include "core/ResultFiles.h"
#include "link/AmpLock.h"
#include "link/RuntimeFolder.h"
#include "tests/app/AppFixture.h"
#include "tests/support/FakeHidDevice.h"

#include <QProcess>

#include <clocale>
#include <cstdlib>

namespace halvo::test {
namespace {

struct ArrivalCase {
    const char* name;
    const char* knobs;
    std::vector<std::string> firstLines; // the arrival's own lines, in order
    bool found;
    float usbVersion;
    bool queried;                         // a version request went out
    friend void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.knobs; }
};

class ArrivalTest : public AppTest, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(ArrivalTest, LogsRecognisesAndParses)
{
    const ArrivalCase& c = GetParam();
    Start(c.knobs);
    RunFor(300); // the arrival, and the version query it starts
    ASSERT_TRUE(RunUntil([this] { return !core->jobs().exchangeRunning(); }, 8000));
    const auto log = Log();
    ASSERT_GE(log.size(), c.firstLines.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + c.firstLines.size()), c.firstLines);
    EXPECT_EQ(core->conn().AmpFound, c.found);
    EXPECT_FLOAT_EQ(core->conn().UsbVersion, c.usbVersion);
    EXPECT_EQ(Amp().counters().byId.count(MsgGetVersion) > 0, c.queried);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, ArrivalTest,
    ::testing::Values(
        ArrivalCase{"Amplifier", "manufacturer=HALVO Audio,product=Ver 1.005",
                    {"Halvo USB Amplifier", "USB Driver Ver 1.005", "", "Micro Ver: 1.108"}, true, 1.005f, true},
        ArrivalCase{"LowerCaseMakerIsNotTheAmplifier", "manufacturer=halvo audio,product=Mixer",
                    {"halvo audio", "Mixer"}, false, 0.0f, false},
        ArrivalCase{"VersionInSerialStartsNoQuery", "product=Power Amp,serial=Ver 0.900",
                    {"Halvo USB Amplifier", "Ver 0.900", "Power Amp"}, true, 0.9f, false},
        ArrivalCase{"ProductVersionWinsOverSerial", "product=Ver 1.200,serial=Ver 0.900",
                    {"Halvo USB Amplifier", "Ver 0.900", "USB Driver Ver 1.200", "", "Micro Ver: 1.108"}, true,
                    1.2f, true},
        ArrivalCase{"ShortVersionField", "product=Ver 2",
                    {"Halvo USB Amplifier", "USB Driver Ver 2"}, true, 2.0f, true},
        ArrivalCase{"EmptyStringsAreNeitherTestedNorLogged", "manufacturer=,product=,serial=",
                    {""}, false, 0.0f, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, VersionThatIsNoNumberStopsTheArrivalAndIsReported)
{
    // "nan" and "inf" read as numbers to a plain conversion, and would pass every
    // comparison with 1.0 the wrong way: they are no version either.
    for (const char* version : {"x.y5", "nan", "inf"}) {
        SCOPED_TRACE(version);
        dialogs.messages.clear();
        Start(std::string("product=Ver ") + version);
        ASSERT_TRUE(RunUntil([this] { return !dialogs.messages.empty(); }, 3000));
        EXPECT_EQ(dialogs.messages[0], QStringLiteral("'%1' is not a valid floating point value").arg(QLatin1String(version)));
        EXPECT_EQ(Log(), (std::vector<std::string>{"Halvo USB Amplifier"}));
        EXPECT_EQ(core->conn().UsbVersion, 0.0f);
        EXPECT_EQ(Amp().counters().messages, 0);
        form.reset();
    }
}

TEST_F(AppTest, CommaAsTheUsersDecimalSeparatorStillParsesAndStaysInForce)
{
    // A German numeric locale, built for this test alone.
    QTemporaryDir locales;
    ASSERT_EQ(QProcess::execute(QStringLiteral("localedef"),
                                {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                                 QStringLiteral("UTF-8"), locales.filePath(QStringLiteral("de_DE.UTF-8"))}),
              0);
    setenv("LOCPATH", qPrintable(locales.path()), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    Start("product=Ver 1.005");
    ASSERT_TRUE(WaitForArrival(5000));
    EXPECT_FLOAT_EQ(core->conn().UsbVersion, 1.005f);
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    std::setlocale(LC_NUMERIC, "C");
}

TEST_F(AppTest, RemovalOfAnyDeviceClosesAnOpenConnection)
{
    Start("1");
    ASSERT_TRUE(RunUntil([this] { return core->conn().DeviceOpen && !core->jobs().exchangeRunning(); }, 5000));
    // The version query leaves the connection open; a mouse leaving closes it.
    auto mouse = std::make_shared<FakeHidDevice>();
    core->JvHidDeviceController1Removal(mouse);
    EXPECT_FALSE(core->conn().DeviceOpen);
    EXPECT_FALSE(core->conn().AmpFound);
    EXPECT_EQ(core->conn().AmpDevice, nullptr);
    EXPECT_FALSE(core->JvThreadTimer1().isEnabled());

    // With no connection open, a removal leaves what is known alone.
    auto device = std::make_shared<FakeHidDevice>();
    core->conn().AmpDevice = device;
    core->conn().AmpFound = true;
    core->JvThreadTimer1().setEnabled(true);
    core->JvHidDeviceController1Removal(mouse);
    EXPECT_EQ(core->conn().AmpDevice, device);
    EXPECT_TRUE(core->conn().AmpFound);
    EXPECT_FALSE(core->JvThreadTimer1().isEnabled());
}

TEST_F(AppTest, SecondAmplifierIsLeftAloneWhileTheFirstIsConnected)
{
    Start("1");
    ASSERT_TRUE(RunUntil([this] { return core->conn().DeviceOpen && !core->jobs().exchangeRunning(); }, 5000));
    const HidDevicePtr first = core->conn().AmpDevice;
    const int messages = Amp().counters().messages;
    // Its strings are logged as they are; its version, even one that would not
    // parse, changes nothing of the connected amplifier and raises no box.
    struct Case {
        const char* what;
        DeviceStrings strings;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a good version", {"HALVO", "Ver 2.000", "", "second"},
         {"Halvo USB Amplifier", "A second amplifier is left alone while the first one is connected", "USB Driver Ver 2.000"}},
        {"versions that do not parse", {"HALVO", "Ver x.yz", "Ver nan", "third"},
         {"Halvo USB Amplifier", "A second amplifier is left alone while the first one is connected", "Ver nan",
          "USB Driver Ver x.yz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = Log().size();
        core->JvHidDeviceController1Arrival(std::make_shared<FakeHidDevice>(false, c.strings));
        const auto log = Log();
        EXPECT_EQ(std::vector<std::string>(log.begin() + long(before), log.end()), c.lines);
        EXPECT_EQ(core->conn().AmpDevice, first);
        EXPECT_FLOAT_EQ(core->conn().UsbVersion, 1.005f);
        EXPECT_TRUE(dialogs.messages.empty());
    }
    RunFor(100);
    EXPECT_EQ(Amp().counters().messages, messages);
}

TEST_F(AppTest, OpenConnectionTwiceHandsOutOnceAndCloseWithoutConnectionDoesNothing)
{
    Start("absent");
    LinkState link;
    link.ReplyReady = true;
    core->conn().CloseConnection(link); // nothing open: nothing happens
    EXPECT_TRUE(link.ReplyReady);
    controller->plug();
    ASSERT_TRUE(WaitForArrival(5000));
    EXPECT_TRUE(core->conn().DeviceOpen);
    const HidDevicePtr device = core->conn().AmpDevice;
    EXPECT_EQ(core->conn().OpenConnection(), Connection::OpenOutcome::AlreadyOpen);
    EXPECT_EQ(core->conn().AmpDevice, device);
}

// The lock file of an amplifier's port in this test program's runtime folder.
std::string PortLockPath(const std::string& port)
{
    return PrivateRuntimeFolder().path + "/" + AmpLocks::PortLockName(port);
}

// Another program holds the amplifier: it is named with its holder, asked
// nothing, and to this program it is absent, so "getversion" ends with -1; the
// job's followers hear who holds it. Once it is free, the next program takes it.
TEST_F(AppTest, AnAmplifierAnotherProgramHoldsIsNamedAndLeftAlone)
{
    struct InUse : JobEvents {
        std::vector<int> pids;
        void inUse(int pid) override { pids.push_back(pid); }
    } heard;
    events = &heard;
    auto other = std::make_unique<FileLock>();
    ASSERT_EQ(other->takeFile(PortLockPath("sim-1"), "other-program"), LockOutcome::Held);

    Start("1", {QStringLiteral("getversion")});
    ASSERT_TRUE(RunUntilClosed(15000));
    const std::vector<std::string> expected = {
        "Halvo USB Amplifier",
        "The amplifier on port sim-1 is in use by process " + std::to_string(getpid()) +
            " (other-program): left alone",
        "USB Driver Ver 1.005"};
    const auto log = Log();
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + long(expected.size())), expected);
    EXPECT_FALSE(LogHas("Micro Ver: 1.108"));
    EXPECT_EQ(Amp().counters().messages, 0) << "nothing was asked of it";
    EXPECT_FALSE(core->conn().AmpFound);
    EXPECT_EQ(ResultFile(kErrorFileName), "-1\r\n");
    EXPECT_EQ(ResultFile(kVersionFileName), "-1\r\n");
    EXPECT_EQ(heard.pids, std::vector<int>{getpid()});

    other.reset();
    heard.pids.clear();
    StartAgain({QStringLiteral("getversion")});
    ASSERT_TRUE(RunUntilClosed(15000));
    EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
    EXPECT_TRUE(LogHas("Micro Ver: 1.108"));
    EXPECT_TRUE(heard.pids.empty());
    events = nullptr;
}

// The program holds its amplifier's port from its arrival to the program's
// end: through a removal, as after a restart the amplifier comes back on that
// port, and another program must not take it in between.
TEST_F(AppTest, TheAmplifiersPortStaysHeldThroughItsRemovalUntilTheProgramEnds)
{
    Start("1");
    ASSERT_TRUE(WaitForArrival(5000));
    FileLock other;
    EXPECT_EQ(other.takeFile(PortLockPath("sim-1"), "other-program"), LockOutcome::Busy);
    EXPECT_EQ(other.holder().pid, getpid());

    controller->unplug();
    RunFor(200);
    EXPECT_FALSE(core->conn().AmpFound);
    EXPECT_EQ(other.takeFile(PortLockPath("sim-1"), "other-program"), LockOutcome::Busy);
    controller->plug();
    ASSERT_TRUE(WaitForArrival(5000));
    EXPECT_TRUE(core->conn().AmpFound);
    EXPECT_FALSE(LogHas("The amplifier on port sim-1 is in use by process " + std::to_string(getpid()) +
                        " (other-program): left alone"));

    form->close();
    form.reset();
    core.reset();
    EXPECT_EQ(other.takeFile(PortLockPath("sim-1"), "other-program"), LockOutcome::Held);
}

} // namespace
} // namespace halvo::test
