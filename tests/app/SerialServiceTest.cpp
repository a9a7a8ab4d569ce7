// The serial-number service, started by the start message with parameter 1.

#include "protocol/ByteOrder.h"
#include "tests/app/AppFixture.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

#include <functional>

namespace halvo::test {
namespace {

// Drives the serial-number service against a simulated amplifier and checks how it ends: a new
// serial assigned, an existing one kept, a refusal, an abort or a timeout. Tests pass a knob
// string to Start, usually wait for the arrival, then post the start event and run the event loop
// until the service is finished. Results are read from the log, from the messages the amplifier
// received and from the state left in core. StartService only queues the event, so nothing happens
// until the loop runs. Start and the wait for arrival come first because the service talks to an
// attached amplifier; one test reverses that order on purpose.
class SerialServiceTest : public AppTest {
protected:
    void StartService()
    {
        // postEvent takes ownership of the heap-allocated event and returns at once; the event is
        // handled later, when the loop runs.
        QCoreApplication::postEvent(core.get(), new StartJobEvent(0, 1));
    }
    bool ServiceDone(int timeoutMs)
    {
        // The condition below already holds before the posted event is handled. Without this first
        // run of the loop it could report a service that never started as done.
        RunFor(100);
        // Both must be off: the service's timer and any exchange still in progress.
        return RunUntil([this] { return !core->TmrHid().isEnabled() && !core->jobs().exchangeRunning(); }, timeoutMs);
    }
};

TEST_F(SerialServiceTest, BlankSerialGetsAFreshOne)
{
    Start("amp-serial=blank,address=0x1234");
    ASSERT_TRUE(WaitForArrival(5000));
    StartService();
    ASSERT_TRUE(ServiceDone(5000));

    EXPECT_TRUE(LogHas("Programming Serial Number"));
    EXPECT_EQ(LogCount("Serial Number Programmed"), 1);
    const auto assignments = Received(MsgAssignSerial);
    // Exactly one assignment is required before the first element is used.
    ASSERT_EQ(assignments.size(), 1u);
    const auto& m = assignments[0];
    // The fixed length makes the offsets below valid; the last range read ends at byte 78.
    ASSERT_EQ(m.size(), 78u);
    // Big-endian, so byte 12 holds 0x12 and byte 13 holds 0x34.
    EXPECT_EQ(GetBe16(&m[12]), 0x1234);                 // header destination
    // The payload starts at byte 25, so payload bytes 18-19 are message bytes 43-44.
    EXPECT_EQ(GetBe16(&m[43]), 0x1234);                 // payload 18-19
    EXPECT_EQ(GetBe16(&m[25]), 16);                     // old identity: count
    // Sixteen 0xFF bytes are the blank identity, sent as the old one in bytes 27 to 42.
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 27, m.begin() + 43), std::vector<uint8_t>(16, 0xFF));
    const std::vector<uint8_t> fresh(m.begin() + 62, m.begin() + 78);
    EXPECT_NE(fresh, std::vector<uint8_t>(16, 0xFF));
    // The new identity must agree in three places: the message, the core's copy, which has two
    // bytes in front of it, and the amplifier itself.
    EXPECT_EQ(std::vector<uint8_t>(core->serial().DeviceIdent.begin() + 2, core->serial().DeviceIdent.end()), fresh);
    EXPECT_EQ(std::vector<uint8_t>(Amp().serialNumber().begin(), Amp().serialNumber().end()), fresh);
    EXPECT_EQ(core->header().DestAddress, 0x1234);
    EXPECT_EQ(core->link().SerialSent, SerialSending::None);
}

TEST_F(SerialServiceTest, SetSerialIsLeftAlone)
{
    Start("1");
    ASSERT_TRUE(WaitForArrival(5000));
    StartService();
    ASSERT_TRUE(ServiceDone(5000));
    EXPECT_TRUE(LogHas("Amplifier has a Serial Number"));
    EXPECT_TRUE(Received(MsgAssignSerial).empty());
    EXPECT_EQ(Received(MsgDeviceInfo).size(), 1u);
}

TEST_F(SerialServiceTest, UsbInterfaceBelowOneIsRefused)
{
    Start("product=Ver 0.999");
    ASSERT_TRUE(WaitForArrival(5000));
    // Taken after the arrival, whose own traffic would otherwise count; an unchanged total shows
    // that the refusal comes before anything is sent.
    const int before = Amp().counters().messages;
    StartService();
    RunFor(300);
    const auto log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"Need USB Ver 1.000 or greater", "To program Serial number"}));
    EXPECT_EQ(Amp().counters().messages, before);
    EXPECT_FALSE(core->TmrHid().isEnabled());
}

TEST_F(SerialServiceTest, AbortStopsItOnTheNextTick)
{
    Start("no-reply");
    ASSERT_TRUE(WaitForArrival(8000));
    StartService();
    // Abort must meet a running service, so the click waits until the timer is on. With replies
    // withheld, the service is still waiting then.
    ASSERT_TRUE(RunUntil([this] { return core->TmrHid().isEnabled(); }, 2000));
    RunFor(100);
    btnAbort()->click();
    // One second is well short of the five allowed for an unanswered request, so a pass means the
    // abort ended it and not the timeout.
    ASSERT_TRUE(ServiceDone(1000));
    EXPECT_EQ(LogCount("Serial number checking aborted"), 1);
    EXPECT_EQ(core->batch().ResultCode, -4);
}

// Abort stops the service it meets, and no other: one pressed before a service
// starts, or during an earlier one, leaves the next to run to its end.
TEST_F(SerialServiceTest, AbortStopsOnlyTheServiceItMeets)
{
    Start("no-reply");
    ASSERT_TRUE(WaitForArrival(8000));
    // Pressed before the service: it runs on to its own end, the time-out.
    btnAbort()->click();
    StartService();
    ASSERT_TRUE(RunUntil([this] { return core->jobs().serialServiceRunning(); }, 2000));
    ASSERT_TRUE(RunUntil([this] { return !core->jobs().serialServiceRunning(); }, 10000));
    EXPECT_EQ(LogCount(kSerialNoAnswerText), 1);
    EXPECT_EQ(LogCount(kSerialAbortedText), 0);

    StartService();
    ASSERT_TRUE(RunUntil([this] { return core->jobs().serialServiceRunning(); }, 2000));
    RunFor(100);
    btnAbort()->click();
    ASSERT_TRUE(ServiceDone(1000));
    EXPECT_EQ(LogCount(kSerialAbortedText), 1);

    // The service after an aborted one is not aborted.
    Amp().clearFaults();
    StartService();
    ASSERT_TRUE(ServiceDone(5000));
    EXPECT_EQ(LogCount("Amplifier has a Serial Number"), 1);
    EXPECT_EQ(LogCount(kSerialAbortedText), 1);
    EXPECT_EQ(LogCount(kSerialNoAnswerText), 1);
}

TEST_F(SerialServiceTest, WaitsForTheAmplifierToArrive)
{
    Start("absent,amp-serial=blank");
    // Starts as true so that the final check also fails if the posted callback never runs.
    bool enabledBeforeArrival = true;
    // The service waits inside the event loop: the amplifier arrives from there.
    clock->post(300, [&] {
        enabledBeforeArrival = core->TmrHid().isEnabled();
        controller->plug();
    });
    StartService();
    ASSERT_TRUE(RunUntil([this] { return LogHas("Serial Number Programmed"); }, 8000));
    EXPECT_FALSE(enabledBeforeArrival);
}

// The service has an end whatever the amplifier does: with exchanges waiting
// behind it, a service without one would hold them all for ever.
TEST_F(SerialServiceTest, EndsByEveryWayOut)
{
    struct Case {
        const char* what;
        const char* knobs;
        std::function<void(sim::SimController&, TForm1&)> during;   // one second into the service
        const char* logLine;
        // An upper limit in milliseconds. The cases that act at 1000 get 1100, which leaves 100 ms
        // for the service to notice.
        int endsByMs;                                       // after the service started
    };
    const Case cases[] = {
        {"no reply to the request", "no-reply", nullptr, "No answer from the amplifier, serial number checking stopped", 5000},
        {"no acknowledgement of the request", "no-ack", nullptr,
         "No answer from the amplifier, serial number checking stopped", 5000},
        {"the amplifier removed", "no-reply", [](sim::SimController& c, TForm1&) { c.unplug(); },
         "Amplifier removed, serial number checking stopped", 1100},
        {"Abort", "no-reply", [](sim::SimController&, TForm1& f) { f.findChild<QPushButton*>(QStringLiteral("btnAbort"))->click(); }, "Serial number checking aborted",
         1100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.knobs);
        ASSERT_TRUE(WaitForArrival());
        // Drops dialogs raised during the arrival, so the check for none below covers the service
        // alone.
        dialogs.messages.clear();
        StartService();
        ASSERT_TRUE(RunUntil([this] { return core->jobs().serialServiceRunning(); }, 1000));
        // Timing starts once the service is seen running, not when its event is posted.
        const int64_t started = ElapsedMs();
        if (c.during)
            clock->post(1000, [&] { c.during(*controller, *form); });
        // The wait is longer than any endsByMs, so a late end is reported with its measured time
        // by the next check, while a service that never ends stops the whole test here.
        ASSERT_TRUE(RunUntil([this] { return !core->jobs().serialServiceRunning(); }, 10000));
        EXPECT_LE(ElapsedMs() - started, c.endsByMs);
        EXPECT_EQ(LogCount(c.logLine), 1);
        EXPECT_FALSE(core->TmrHid().isEnabled());
        EXPECT_FALSE(core->jobs().exchangeRunning());
        EXPECT_EQ(core->link().SerialSent, SerialSending::None);
        EXPECT_TRUE(Received(MsgAssignSerial).empty());
        EXPECT_TRUE(dialogs.messages.empty());
        // Each case gets its own form; the old one goes before the next Start.
        form.reset();
    }
}

TEST_F(SerialServiceTest, StartingItStopsTheMainPumpAVersionQueryLeftRunning)
{
    // A version query that timed out leaves the main pump on; two pumps on one
    // link would take each other's statuses.
    Start("no-reply");
    ASSERT_TRUE(WaitForArrival());
    // Confirms the starting condition: if the main pump were already off, the check after the
    // start would prove nothing.
    ASSERT_TRUE(core->JvThreadTimer1().isEnabled());
    StartService();
    ASSERT_TRUE(RunUntil([this] { return core->jobs().serialServiceRunning(); }, 1000));
    EXPECT_FALSE(core->JvThreadTimer1().isEnabled());
    EXPECT_TRUE(core->TmrHid().isEnabled());
}

TEST_F(SerialServiceTest, AnAssignmentLostWhileProgrammingIsNotTakenForTheServicesOwn)
{
    // The amplifier leaves as the programming run's assignment reaches it.
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("amp-serial=blank,unplug=3");
    ASSERT_TRUE(WaitForArrival());
    // The answer is queued before the click because the file dialog is served while the click is
    // being handled.
    dialogs.fileAnswers.push_back(file);
    BtnLoad()->click();
    ASSERT_EQ(core->batch().ResultCode, -3);
    // The lost assignment must not leave its sending state behind, or the service's first
    // acknowledgement would be read as the end of an assignment.
    EXPECT_EQ(core->link().SerialSent, SerialSending::None);
    ASSERT_EQ(Received(MsgAssignSerial).size(), 1u);

    // Back, and asked for its serial number: the service evaluates the reply and
    // assigns, instead of taking the request's acknowledgement for the end of
    // an assignment.
    Amp().clearFaults();
    // Read before plugging in, so the wait sees the count rise. It also waits for the arrival's
    // own exchange to finish, so the service starts on an idle link.
    const uint64_t arrivals = core->jobs().ampArrivals();
    controller->plug();
    ASSERT_TRUE(RunUntil([&] { return core->jobs().ampArrivals() > arrivals && !core->jobs().exchangeRunning(); }, 2000));
    StartService();
    ASSERT_TRUE(ServiceDone(5000));
    EXPECT_EQ(LogCount("Programming Serial Number"), 1);
    EXPECT_EQ(LogCount("Serial Number Programmed"), 1);
    // One from the programming run that was cut off, one from the service.
    EXPECT_EQ(Received(MsgAssignSerial).size(), 2u);
    EXPECT_FALSE(Amp().serialBlank());
}

} // namespace
} // namespace halvo::test
