// The job as one state machine: the states a run passes through, in order, for
// each way a run goes, and what ends each of the two waits for the amplifier's
// return: a batch run's wait to hear its new versions, and the Load button's
// wait for its second pass.

#include "core/Jobs.h"
#include "core/ResultFiles.h"
#include "tests/app/AppFixture.h"

#include <QCoreApplication>
#include <QTimer>

namespace halvo::test {
namespace {

constexpr int kRunMs = 40000;
constexpr int kTimer1Ms = 200;
using S = JobState;

// What happens the moment the run's state becomes `actAt`.
enum class Act {
    None,
    Abort,    // the Abort button
    Signal,   // a termination signal: a batch run is interrupted, the window closes
    Close,    // the window's close box
};

struct StateCase {
    const char* name;
    const char* knobs;
    bool batch;
    bool gangWorker;                 // the batch run waits for the amplifier's return
    std::optional<JobState> actAt;
    Act act;
    std::vector<JobState> states;    // every change, in order
    std::optional<int32_t> result;
    const char* logHas;
    int waitMs = 0;                  // when not 0: how long the last wait for the return lasted
    friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

class JobStateTest : public AppTest, public ::testing::WithParamInterface<StateCase> {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        EnsureUpgradeFile();
    }

    void Do(Act act)
    {
        switch (act) {
        case Act::None:
            break;
        case Act::Abort:
            QTimer::singleShot(0, btnAbort(), &QPushButton::click);
            break;
        case Act::Signal:
            QTimer::singleShot(0, core.get(), [this] { core->Interrupted(); });
            break;
        case Act::Close:
            QTimer::singleShot(0, form.get(), [this] { form->close(); });
            break;
        }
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
    struct Change {
        JobState state;
        int64_t atMs;
    };
    std::vector<Change> seen;
    core->watchJobState([this, &seen, &c, acted = false](JobState s) mutable {
        seen.push_back({s, ElapsedMs()});
        if (c.actAt == s && !acted) {
            acted = true;
            Do(c.act);
        }
    });
    core->setWaitForReturn(c.gangWorker);
    if (c.batch) {
        ASSERT_TRUE(RunUntilClosed(kRunMs));
    } else {
        ASSERT_TRUE(WaitForArrival());
        dialogs.fileAnswers.push_back(file);
        BtnLoad()->click();
        ASSERT_TRUE(RunUntil(
            [this] {
                return core->jobs().state() == S::Closed || (BtnLoad()->isEnabled() && !core->jobs().jobRunning());
            },
            2 * kRunMs));
    }
    std::vector<std::string> names;
    for (const Change& change : seen)
        names.push_back(JobStateName(change.state));
    std::vector<std::string> expected;
    for (JobState s : c.states)
        expected.push_back(JobStateName(s));
    ASSERT_EQ(names, expected);
    if (c.result) {
        EXPECT_EQ(core->batch().ResultCode, *c.result);
        if (c.batch) {
            EXPECT_EQ(ResultFile(kErrorFileName), std::to_string(*c.result) + "\r\n");
            // The exit status follows the result, however the run closed.
            EXPECT_EQ(core->exitStatus(), *c.result == ResultOk ? ExitOk : ExitFailed);
        }
    }
    if (c.logHas) {
        EXPECT_TRUE(LogHas(c.logHas)) << c.logHas;
    }
    for (size_t i = 1; i < seen.size(); ++i) {
        // Timer1 writes the result file and closes on its tick after the run is over.
        if (seen[i - 1].state == S::Ended)
            EXPECT_LE(seen[i].atMs - seen[i - 1].atMs, kTimer1Ms) << "the close after the end";
        const bool wait = seen[i - 1].state == S::AwaitingReturn || seen[i - 1].state == S::AwaitingSecondPass;
        if (wait && c.waitMs != 0)
            EXPECT_NEAR(double(seen[i].atMs - seen[i - 1].atMs), c.waitMs, kTimer1Ms) << "the wait's length";
    }
    if (seen.back().state != S::Closed) {
        core->watchJobState({});
        return;
    }
    // A core that closed starts nothing more, also when its amplifier comes back.
    const size_t changes = seen.size();
    const auto devInfos = [this] {
        const auto& byId = Amp().counters().byId;
        const auto it = byId.find(MsgDeviceInfo);
        return it == byId.end() ? 0 : it->second;
    };
    const int devInfosAtClose = devInfos();
    const int runsAtClose = LogCount("Programming....");
    controller->unplug();
    controller->plug();
    RunFor(3000);
    core->watchJobState({});
    EXPECT_EQ(seen.size(), changes);
    EXPECT_EQ(core->jobs().state(), S::Closed);
    EXPECT_EQ(LogCount("Programming...."), runsAtClose) << "no run after the close";
    EXPECT_EQ(devInfos(), devInfosAtClose) << "nothing reaches the amplifier after the close";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, JobStateTest,
    ::testing::Values(
        StateCase{"WindowProgrammed", "1", false, false, {}, Act::None, {S::Running, S::Finishing, S::Idle}, 0,
                  "Amplifier Programmed Sucessfully"},
        StateCase{"WindowRejected", "reject", false, false, {}, Act::None, {S::Running, S::Idle},
                  ResultImageRejected, "Upload Error, Try again"},
        // The upgrade, the wait for the amplifier's return, the operator's file.
        StateCase{"WindowUpgradeThenSecondPass", "micro=1.003", false, false, {}, Act::None,
                  {S::Running, S::Finishing, S::AwaitingSecondPass, S::Running, S::Finishing, S::Idle}, 0,
                  "New Boot Loader needed"},
        StateCase{"BatchProgrammed", "1", true, false, {}, Act::None, {S::Running, S::Finishing, S::Ended, S::Closed},
                  0, nullptr},
        StateCase{"BatchNoAmplifier", "absent", true, false, {}, Act::None, {S::Running, S::Ended, S::Closed},
                  ResultNoAmplifier, nullptr},
        // A gang worker ends once its amplifier is back from the restart.
        StateCase{"GangWorkerBackAfterItsRestart", "1", true, true, {}, Act::None,
                  {S::Running, S::Finishing, S::AwaitingReturn, S::Ended, S::Closed}, 0, nullptr},
        StateCase{"GangWorkerWithoutTheReturn", "restart-delay=60000", true, true, {}, Act::None,
                  {S::Running, S::Finishing, S::AwaitingReturn, S::Ended, S::Closed}, 0, kNoReturnText,
                  Jobs::kReturnWaitTicks * kTimer1Ms},
        StateCase{"GangWorkerAbortsTheWait", "restart-delay=60000", true, true, S::AwaitingReturn, Act::Abort,
                  {S::Running, S::Finishing, S::AwaitingReturn, S::Ended, S::Closed}, 0,
                  "Aborted the wait for the amplifier's return"},
        // A signal in the wait ends it: the run keeps its result.
        StateCase{"GangWorkerInterruptedInTheWait", "restart-delay=60000", true, true, S::AwaitingReturn,
                  Act::Signal, {S::Running, S::Finishing, S::AwaitingReturn, S::Ended, S::Closed}, 0,
                  "Interrupted the wait for the amplifier's return"},
        // Closed in the wait: the result file stands as the run wrote it.
        StateCase{"GangWorkerClosedInTheWait", "restart-delay=60000", true, true, S::AwaitingReturn, Act::Close,
                  {S::Running, S::Finishing, S::AwaitingReturn, S::Closed}, 0, nullptr},
        // A signal while finishing cuts the pause and keeps the success.
        StateCase{"SignalWhileFinishing", "1", true, false, S::Finishing, Act::Signal,
                  {S::Running, S::Finishing, S::Ended, S::Closed}, 0, kAcceptedInterruptText},
        // Abort in the Finishing state changes nothing.
        StateCase{"AbortWhileFinishing", "1", false, false, S::Finishing, Act::Abort,
                  {S::Running, S::Finishing, S::Idle}, 0, kAcceptedAbortText},
        // Abort while the second pass waits: no second pass.
        StateCase{"AbortWhileTheSecondPassWaits", "micro=1.003,restart-delay=60000", false, false,
                  S::AwaitingSecondPass, Act::Abort, {S::Running, S::Finishing, S::AwaitingSecondPass, S::Idle},
                  ResultAborted, "Aborting...."},
        // A signal closes the window, and a close ends the wait: no second pass.
        StateCase{"SignalWhileTheSecondPassWaits", "micro=1.003,restart-delay=60000", false, false,
                  S::AwaitingSecondPass, Act::Signal, {S::Running, S::Finishing, S::AwaitingSecondPass, S::Closed},
                  0, nullptr},
        StateCase{"ClosedWhileTheSecondPassWaits", "micro=1.003,restart-delay=60000", false, false,
                  S::AwaitingSecondPass, Act::Close, {S::Running, S::Finishing, S::AwaitingSecondPass, S::Closed},
                  0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace halvo::test
