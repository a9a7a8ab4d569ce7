// The job as one state machine: the states a run passes through, in order, for
// each way a run goes, and what ends the one wait for the amplifier's return.

#include "core/Jobs.h"
#include "core/ResultFiles.h"
#include "tests/app/AppFixture.h"

#include <QCoreApplication>
#include <QTimer>

namespace halvo::test {
namespace {

constexpr int kRunMs = 40000;
using S = JobState;

struct StateCase {
    const char* name;
    const char* knobs;
    bool batch;
    bool gangWorker;                 // the batch run waits for the amplifier's return
    std::optional<JobState> abortAt; // Abort is pressed the moment the state becomes this
    std::vector<JobState> states;    // every change, in order; a batch run ends closed
    std::optional<int32_t> result;
    const char* logHas;
    bool signal = false;             // at abortAt a signal asks the run to end, instead of Abort
    friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

class JobStateTest : public AppTest, public ::testing::WithParamInterface<StateCase> {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        EnsureUpgradeFile();
    }
};

TEST_P(JobStateTest, PassesItsStatesInOrder)
{
    const StateCase& c = GetParam();
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    if (c.batch)
        Start(c.knobs, {file});
    else
        Start(c.knobs);
    std::vector<JobState> seen;
    core->watchJobState([this, &seen, &c, pressed = false](JobState s) mutable {
        seen.push_back(s);
        if (c.abortAt == s && !pressed) {
            pressed = true;
            if (c.signal)
                QTimer::singleShot(0, core.get(), [this] { core->Interrupted(); });
            else
                QTimer::singleShot(0, btnAbort(), &QPushButton::click);
        }
    });
    core->setWaitForReturn(c.gangWorker);
    if (c.batch) {
        ASSERT_TRUE(RunUntilClosed(kRunMs));
    } else {
        ASSERT_TRUE(WaitForArrival());
        dialogs.fileAnswers.push_back(file);
        BtnLoad()->click();
        ASSERT_TRUE(RunUntil([this] { return BtnLoad()->isEnabled() && !core->jobs().jobRunning(); }, 2 * kRunMs));
    }
    core->watchJobState({});
    std::vector<std::string> names;
    for (JobState s : seen)
        names.push_back(JobStateName(s));
    std::vector<std::string> expected;
    for (JobState s : c.states)
        expected.push_back(JobStateName(s));
    EXPECT_EQ(names, expected);
    if (c.result) {
        EXPECT_EQ(core->batch().ResultCode, *c.result);
    }
    if (c.logHas) {
        EXPECT_TRUE(LogHas(c.logHas)) << c.logHas;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, JobStateTest,
    ::testing::Values(
        StateCase{"WindowProgrammed", "1", false, false, {}, {S::Running, S::Finishing, S::Idle}, 0,
                  "Amplifier Programmed Sucessfully"},
        StateCase{"WindowRejected", "reject", false, false, {}, {S::Running, S::Idle}, ResultImageRejected,
                  "Upload Error, Try again"},
        // The upgrade, the wait for the amplifier's return, the operator's file.
        StateCase{"WindowUpgradeThenSecondPass", "micro=1.003", false, false, {},
                  {S::Running, S::Finishing, S::AwaitingReturn, S::Running, S::Finishing, S::Idle}, 0,
                  "New Boot Loader needed"},
        StateCase{"BatchProgrammed", "1", true, false, {}, {S::Running, S::Finishing, S::Ended, S::Closed}, 0, nullptr},
        StateCase{"BatchNoAmplifier", "absent", true, false, {}, {S::Running, S::Ended, S::Closed}, ResultNoAmplifier, nullptr},
        // A gang worker ends once its amplifier is back from the restart.
        StateCase{"GangWorkerBackAfterItsRestart", "1", true, true, {},
                  {S::Running, S::Finishing, S::AwaitingReturn, S::Ended, S::Closed}, 0, nullptr},
        StateCase{"GangWorkerWithoutTheReturn", "restart-delay=60000", true, true, {},
                  {S::Running, S::Finishing, S::AwaitingReturn, S::Ended, S::Closed}, 0, kNoReturnText},
        StateCase{"GangWorkerAbortsTheWait", "restart-delay=60000", true, true, S::AwaitingReturn,
                  {S::Running, S::Finishing, S::AwaitingReturn, S::Ended, S::Closed}, 0,
                  "Aborted the wait for the amplifier's return"},
        // A signal in the wait ends it: the run keeps its result.
        StateCase{"GangWorkerInterruptedInTheWait", "restart-delay=60000", true, true, S::AwaitingReturn,
                  {S::Running, S::Finishing, S::AwaitingReturn, S::Ended, S::Closed}, 0,
                  "Interrupted the wait for the amplifier's return", true},
        // A signal while finishing cuts the pause and keeps the success.
        StateCase{"SignalWhileFinishing", "1", true, false, S::Finishing,
                  {S::Running, S::Finishing, S::Ended, S::Closed}, 0, kAcceptedInterruptText, true},
        // Abort in the Finishing state changes nothing.
        StateCase{"AbortWhileFinishing", "1", false, false, S::Finishing,
                  {S::Running, S::Finishing, S::Idle}, 0, kAcceptedAbortText},
        // Abort while the second pass waits: no second pass.
        StateCase{"AbortWhileTheSecondPassWaits", "micro=1.003,restart-delay=60000", false, false,
                  S::AwaitingReturn, {S::Running, S::Finishing, S::AwaitingReturn, S::Idle},
                  ResultAborted, "Aborting...."}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing the core ends the wait for the return: nothing starts afterwards.
TEST_F(JobStateTest, ClosingEndsTheWaitAndStartsNothingMore)
{
    EnsureUpgradeFile();
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("micro=1.003,restart-delay=60000");
    ASSERT_TRUE(WaitForArrival());
    dialogs.fileAnswers.push_back(file);
    BtnLoad()->click();
    ASSERT_TRUE(RunUntil([this] { return core->jobs().state() == JobState::AwaitingReturn; }, kRunMs));
    form->close();
    EXPECT_EQ(core->jobs().state(), JobState::Closed);
    const uint64_t devInfos = Amp().counters().byId.count(MsgDeviceInfo);
    controller->unplug();
    controller->plug();
    RunFor(3000);
    EXPECT_EQ(Amp().counters().byId.count(MsgDeviceInfo), devInfos) << "no second pass after the close";
    EXPECT_EQ(core->jobs().state(), JobState::Closed);
}

} // namespace
} // namespace halvo::test
