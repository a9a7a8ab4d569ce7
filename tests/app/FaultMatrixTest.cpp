// Every fault of the amplifier, and the meetings of mechanisms where faults
// hide, in batch mode and in the window: each row ends in its result code with
// its log line within its time, and the next run (the same window, or the next
// process of a calling program) on the same amplifier succeeds.

#include "core/ResultFiles.h"
#include "protocol/ByteOrder.h"
#include "tests/app/AppFixture.h"
#include "tests/support/FakeHidDevice.h"

#include <QCoreApplication>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <optional>

namespace halvo::test {
namespace {

enum class Mode { Batch, Window };
enum class Job { Program, GetVersion };

// What comes from outside while the job runs.
enum class Action {
    None,
    StartOneAtBlock100,      // another program asks for the serial-number service mid-run
    StartZeroAtBlock100,     // another program starts the load-and-program job mid-run
    StartOneSoon,            // the service asked for 0.3 s after start
    AbortWhileJobsAreHeld,   // 1 s after start a Load click and a start message wait; then Abort
    SecondAmplifierAtBlock100,
};

struct Expect {
    std::optional<int32_t> result;   // nullopt: the row does not run in this mode
    const char* logLine;             // a line the log holds at the end
    int boundMs;                     // the run has ended by then, on the test's clock
};

struct FaultRow {
    const char* name;
    const char* knobs;
    Job job;
    Action action;
    Expect batch;
    Expect window;
    friend void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.knobs; }
};

void PrintTo(Mode mode, std::ostream* os) { *os << (mode == Mode::Batch ? "batch" : "window"); }

constexpr const char* kUsbError = "USB Error, Programming terminated";
constexpr const char* kRejected = "Upload Error, Try again";
constexpr const char* kSucceeded = "Amplifier Programmed Sucessfully";

// Bounds on the test's virtual clock, from the start of the program; the parts
// of a run: the batch start 0.6 s, an arrival's version query that times out
// 4 s, a whole image about 5.2 s, the finishing pause up to 5 s, a time-out up to
// 4 s.
const FaultRow kRows[] = {
    // One fault of the amplifier at a time.
    {"NoAccept", "no-accept", Job::Program, Action::None, {-3, kUsbError, 9000}, {-3, kUsbError, 9000}},
    {"NoAck", "no-ack", Job::Program, Action::None, {-3, kUsbError, 9000}, {-3, kUsbError, 9000}},
    {"NoReply", "no-reply", Job::Program, Action::None, {-3, kUsbError, 9000}, {-3, kUsbError, 9000}},
    // Its version reply unread, the amplifier counts as old: the upgrade goes first.
    {"WrongId", "wrong-id", Job::Program, Action::None, {0, "New Boot Loader needed", 11000},
     {0, "No Amplifier Version info found.", 21000}},
    {"Stall", "stall", Job::Program, Action::None, {-3, kUsbError, 9000}, {-3, kUsbError, 9000}},
    {"BusyThenAccepted", "busy=3", Job::Program, Action::None, {0, kSucceeded, 11000}, {0, kSucceeded, 11000}},
    {"BusyForEver", "busy=100000", Job::Program, Action::None, {-3, kUsbError, 9000}, {-3, kUsbError, 9000}},
    {"Reject", "reject", Job::Program, Action::None, {-7, kRejected, 11000}, {-7, kRejected, 11000}},
    {"UnplugAtDeviceInfo", "unplug=2", Job::Program, Action::None, {-3, kUsbError, 5000}, {-3, kUsbError, 5000}},
    {"UnplugAtBegin", "unplug=3", Job::Program, Action::None, {-3, kUsbError, 5000}, {-3, kUsbError, 5000}},
    {"UnplugMidBlocks", "unplug=500", Job::Program, Action::None, {-3, kUsbError, 8000}, {-3, kUsbError, 8000}},
    {"UnplugAtVerify", "unplug=1028", Job::Program, Action::None, {-3, kUsbError, 10000}, {-3, kUsbError, 10000}},
    {"UnplugAtFinish", "unplug=1029", Job::Program, Action::None, {-3, kUsbError, 10000}, {-3, kUsbError, 10000}},
    {"SlowAnswers", "latency=3", Job::Program, Action::None, {0, kSucceeded, 15000}, {0, kSucceeded, 15000}},
    // Where two mechanisms meet.
    {"RemovalInTheMiddleOfAReply", "leave-in-reply=2", Job::Program, Action::None, {-3, kUsbError, 5000},
     {-3, kUsbError, 5000}},
    {"VerifyReplyTooShort", "short-verify=26", Job::Program, Action::None, {-7, kRejected, 11000},
     {-7, kRejected, 11000}},
    {"DeviceInfoReplyTooShort", "short-info=45", Job::Program, Action::None, {-3, kUsbError, 1000},
     {-3, kUsbError, 1000}},
    {"BlankSerialLostWithItsAssignment", "amp-serial=blank,unplug=3", Job::Program, Action::None,
     {-3, kUsbError, 5000}, {-3, kUsbError, 5000}},
    {"StartMessageOneDuringARun", "1", Job::Program, Action::StartOneAtBlock100,
     {0, "Not started: the serial-number service", 11000}, {0, "Amplifier has a Serial Number", 11000}},
    {"StartMessageZeroDuringARun", "1", Job::Program, Action::StartZeroAtBlock100,
     {0, "Not started: the load-and-program job", 11000}, {0, "Micro Ver: 1.110", 21000}},
    {"ServiceWithoutAnAnswer", "no-reply", Job::GetVersion, Action::StartOneSoon,
     {-5, "No answer from the amplifier, serial number checking stopped", 13000},
     {0, "No answer from the amplifier, serial number checking stopped", 9000}},
    {"AbortWhileJobsAreHeld", "no-reply", Job::Program, Action::AbortWhileJobsAreHeld,
     {-4, "Not started: the load-and-program job", 2000}, {-4, "Not started: the Load File click", 5000}},
    {"SecondAmplifierMidRun", "1", Job::Program, Action::SecondAmplifierAtBlock100,
     {0, "A second amplifier is left alone while the first one is connected", 11000},
     {0, "A second amplifier is left alone while the first one is connected", 11000}},
};

class FaultMatrixTest : public AppTest, public ::testing::WithParamInterface<std::tuple<FaultRow, Mode>> {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        EnsureUpgradeFile();
        file = WriteFirmware(QStringLiteral("fw.s"));
    }

    const FaultRow& Row() const { return std::get<0>(GetParam()); }
    // In the window the operator starts a programming job, unless the row's
    // action does it.
    bool ClicksLoad() const { return Row().job == Job::Program && Row().action != Action::AbortWhileJobsAreHeld; }
    Mode GetMode() const { return std::get<1>(GetParam()); }

    QStringList BatchArgs() const
    {
        return {Row().job == Job::GetVersion ? QStringLiteral("getversion") : file};
    }

    // The window has nothing left to do: no job, no exchange, nothing waiting.
    bool Settled() const
    {
        return !core->jobs().jobRunning() && !core->jobs().exchangeRunning() && core->jobs().gate().held() == 0 &&
               !core->jobs().serialServiceRunning();
    }

    // The blocks of a programming run as the core tells them, window or not.
    struct BlockWatch : JobEvents {
        std::function<void(int)> sent;
        void progress(int, int blocks) override
        {
            if (sent)
                sent(blocks);
        }
    } blockWatch;

    // Abort, as the operator presses it, or as a batch run without a window
    // gets it.
    void PressAbort()
    {
        if (form)
            btnAbort()->click();
        else
            core->btnAbortClick();
    }

    void ArmAction()
    {
        blockWatch.sent = {};
        core->follow(&blockWatch);
        const auto atBlock100 = [this](std::function<void()> fn) {
            blockWatch.sent = [fn, done = false](int blocks) mutable {
                if (!done && blocks == 100) {
                    done = true;
                    // Once the block's handler is over, as a click would come.
                    QTimer::singleShot(0, fn);
                }
            };
        };
        switch (Row().action) {
        case Action::None:
            break;
        case Action::StartOneAtBlock100:
            atBlock100([this] { QCoreApplication::postEvent(core.get(), new StartJobEvent(0, 1)); });
            break;
        case Action::StartZeroAtBlock100:
            // In the window the job asks for a file once it gets its turn.
            dialogs.fileAnswers.push_back(file);
            atBlock100([this] { QCoreApplication::postEvent(core.get(), new StartJobEvent(0, 0)); });
            break;
        case Action::StartOneSoon:
            clock->post(300, [this] { QCoreApplication::postEvent(core.get(), new StartJobEvent(0, 1)); });
            break;
        case Action::AbortWhileJobsAreHeld:
            clock->post(1000, [this] {
                if (GetMode() == Mode::Window) {
                    BtnLoad()->click();
                    heldLoadButtonOff = !BtnLoad()->isEnabled();
                }
                QCoreApplication::postEvent(core.get(), new StartJobEvent(0, 1));
                clock->post(10, [this] {
                    heldBeforeAbort = core->jobs().gate().held();
                    PressAbort();
                });
            });
            break;
        case Action::SecondAmplifierAtBlock100:
            atBlock100([this] {
                // A second amplifier whose strings would not even parse.
                core->JvHidDeviceController1Arrival(
                    std::make_shared<FakeHidDevice>(false, DeviceStrings{"HALVO", "Ver x.yz", "Ver 0.100", "second"}));
            });
            break;
        }
    }

    // Checks what the row's action leaves behind beyond its result and log line.
    void CheckAction()
    {
        switch (Row().action) {
        case Action::AbortWhileJobsAreHeld:
            EXPECT_EQ(heldBeforeAbort, 2u) << "the Load click or batch start, and the service";
            EXPECT_EQ(core->jobs().gate().held(), 0u);
            EXPECT_TRUE(Received(MsgFlashBegin).empty()) << "a dropped job must not touch the flash";
            EXPECT_EQ(LogCount("Not started: the serial-number service"), 1);
            if (GetMode() == Mode::Window) {
                EXPECT_TRUE(heldLoadButtonOff) << "a held click keeps its button off";
                EXPECT_TRUE(BtnLoad()->isEnabled());
            }
            break;
        case Action::StartOneAtBlock100:
            if (GetMode() == Mode::Batch) {
                // Held whole until the programming run's exchange ended, then
                // dropped by the batch close: the service never began.
                EXPECT_EQ(LogCount("Not started: the serial-number service"), 1);
                EXPECT_EQ(LogCount("Amplifier has a Serial Number"), 0);
                for (const std::string& line : Log())
                    EXPECT_EQ(line.find("Serial number checking"), std::string::npos) << line;
            }
            break;
        case Action::StartOneSoon:
            if (GetMode() == Mode::Batch) {
                // The held job ran after the service, and got no answer either.
                EXPECT_EQ(ResultFile(kVersionFileName), "-3\r\n");
            }
            break;
        case Action::SecondAmplifierAtBlock100:
            EXPECT_TRUE(dialogs.messages.empty());
            EXPECT_FLOAT_EQ(core->conn().UsbVersion, 1.005f);
            break;
        case Action::StartZeroAtBlock100:
            if (GetMode() == Mode::Window) {
                EXPECT_EQ(LogCount(kSucceeded), 2) << "the held job ran once its turn came";
                EXPECT_EQ(dialogs.fileInitials.size(), 2u);
            }
            break;
        default:
            break;
        }
    }

    // Runs the row's job once, and checks its outcome.
    void RunFaulty(const Expect& expect)
    {
        if (GetMode() == Mode::Batch) {
            // A batch run without a display: the core alone, as the program runs it.
            headless = true;
            Start(Row().knobs, BatchArgs());
            ArmAction();
            ASSERT_TRUE(RunUntilClosed(expect.boundMs)) << "still running after " << expect.boundMs << " ms";
            EXPECT_EQ(ResultFile(kErrorFileName), std::to_string(*expect.result) + "\r\n");
            // What the calling program sees of it: 0 for success, 1 for any other result.
            EXPECT_EQ(core->exitStatus(), *expect.result == 0 ? ExitOk : ExitFailed);
        } else {
            Start(Row().knobs);
            ArmAction();
            if (ClicksLoad()) {
                ASSERT_TRUE(RunUntil([this] { return core->conn().AmpFound && Settled(); }, 6000));
                WatchForTheWaitForReturn(expect);
                dialogs.fileAnswers.push_front(file);
                BtnLoad()->click();
            }
            const int64_t actionsDone = Row().action == Action::None ? 0 : 1200;
            ASSERT_TRUE(RunUntil([&] { return ElapsedMs() > actionsDone && Settled(); }, expect.boundMs + 30000))
                << "still running";
            if (!secondPass)
                faultEndedAtMs = ElapsedMs();
            EXPECT_LE(faultEndedAtMs, expect.boundMs);
            EXPECT_EQ(secondPass ? faultResult : core->batch().ResultCode, *expect.result);
        }
        EXPECT_TRUE(LogHas(expect.logLine)) << expect.logLine;
        EXPECT_EQ(core->link().SerialSent, SerialSending::None);
        CheckAction();
    }

    // A first pass that failed after choosing the boot-loader upgrade leaves the
    // Load button waiting for the amplifier's return: the fault's outcome is
    // what stands then, and the operator's re-plug lets the second pass run,
    // which is this row's next run.
    void WatchForTheWaitForReturn(const Expect& expect)
    {
        watch = [this, expect] {
            if (core->jobs().state() == JobState::AwaitingSecondPass && !core->jobs().exchangeRunning() && core->jobs().gate().held() == 0) {
                secondPass = true;
                faultResult = core->batch().ResultCode;
                faultEndedAtMs = ElapsedMs();
                EXPECT_TRUE(LogHas(expect.logLine)) << expect.logLine;
                Mend();
                return;
            }
            if (core->jobs().jobRunning())
                clock->post(50, watch);
        };
        clock->post(50, watch);
    }

    // The amplifier behaves again and is plugged in, as an operator would leave it.
    void Mend()
    {
        Amp().clearFaults();
        if (GetMode() == Mode::Window && !Amp().unplugged())
            controller->unplug();
        clock->post(50, [this] { controller->plug(); });
    }

    void RunNext()
    {
        const int succeededBefore = LogCount(kSucceeded);
        if (GetMode() == Mode::Batch) {
            // The next process finds the amplifier as the operator left it.
            Amp().clearFaults();
            StartAgain(BatchArgs());
            if (Amp().unplugged())
                controller->plug();
            ASSERT_TRUE(RunUntilClosed(20000));
            EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
            if (Row().job == Job::GetVersion) {
                EXPECT_EQ(ResultFile(kVersionFileName), "1.108\r\n2.001\r\n1.0.12.255\r\n");
                return;
            }
        } else if (secondPass) {
            // The second pass after the re-plug ran already.
            EXPECT_EQ(core->batch().ResultCode, 0);
            EXPECT_GE(LogCount(kSucceeded), 1);
        } else {
            const uint64_t arrivals = core->jobs().ampArrivals();
            Mend();
            ASSERT_TRUE(RunUntil([&] { return core->jobs().ampArrivals() > arrivals && core->conn().AmpFound && Settled(); }, 8000));
            if (Row().job == Job::GetVersion) {
                const int before = LogCount("Amplifier has a Serial Number");
                QCoreApplication::postEvent(core.get(), new StartJobEvent(0, 1));
                ASSERT_TRUE(
                    RunUntil([&] { return LogCount("Amplifier has a Serial Number") > before && Settled(); }, 8000));
                return;
            }
            dialogs.fileAnswers.push_back(file);
            // A run started by a start message leaves the Load button off: the
            // next run then comes the same way.
            if (BtnLoad()->isEnabled())
                BtnLoad()->click();
            else
                QCoreApplication::postEvent(core.get(), new StartJobEvent(0, 0));
            ASSERT_TRUE(RunUntil([&] { return Settled() && LogCount(kSucceeded) > succeededBefore; }, 30000));
            EXPECT_EQ(core->batch().ResultCode, 0);
            EXPECT_EQ(LogCount(kSucceeded), succeededBefore + 1);
        }
        const FirmwareImage image = SampleImage({});
        EXPECT_TRUE(std::equal(image.begin(), image.end(), Amp().flash().begin())) << "the image is in the flash";
    }

    std::function<void()> watch;
    bool secondPass = false;
    int32_t faultResult = 0;
    int64_t faultEndedAtMs = 0;
    QString file;
    size_t heldBeforeAbort = 0;
    bool heldLoadButtonOff = false;
};

TEST_P(FaultMatrixTest, EndsInItsCodeAndTheNextRunSucceeds)
{
    const Expect& expect = GetMode() == Mode::Batch ? Row().batch : Row().window;
    if (!expect.result)
        GTEST_SKIP() << "not a row of this mode";
    RunFaulty(expect);
    if (HasFatalFailure())
        return;
    RunNext();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FaultMatrixTest, ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values(Mode::Batch, Mode::Window)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Mode::Batch ? "_Batch" : "_Window");
    });

} // namespace
} // namespace halvo::test
