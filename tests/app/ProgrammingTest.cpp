// The load-and-program driver end to end: files, the flash programming
// sequence, the boot-loader upgrade, errors and result codes.

#include "core/NativePath.h"
#include "core/ResultFiles.h"
#include "core/StatusReport.h"
#include "protocol/ByteOrder.h"
#include "protocol/Crc16.h"
#include "tests/app/AppFixture.h"
#include "tests/app/StatusLines.h"
#include "tests/support/MinisignTool.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace halvo::test {
namespace {

// The tests run the loader's window and core against a simulated amplifier, then compare the log,
// the result files, the result code and the bytes the amplifier received with what the run should
// leave. A batch test passes the file to Start, runs until the window closes itself and reads the
// result file. A window test starts without a file, usually waits for the arrival, queues a dialog
// answer and clicks Load; that click can return only after the run has ended. To act in the middle
// of a run, a test therefore hooks a signal or posts to the clock before it clicks. kRunMs is an
// upper bound for such waits, not an expected duration.
constexpr int kRunMs = 40000;

class ProgrammingTest : public AppTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first. The upgrade file is then provided for every test,
        // because the runs with micro 1.003 load an upgrade image that the tests themselves never
        // write.
        AppTest::SetUp();
        EnsureUpgradeFile();
    }

    // Interactive: the operator clicks "Load File" and picks `file`.
    void ClickLoad(const QString& file)
    {
        // The answer has to be queued before the click, since the dialog opens and takes it while
        // click() is still running.
        dialogs.fileAnswers.push_back(file);
        BtnLoad()->click();
    }
    std::vector<uint16_t> ReceivedIds()
    {
        std::vector<uint16_t> ids;
        // The message id is the big-endian 16-bit value at offset 18 of a header. The ids keep the
        // order of arrival, so the tests can check which message follows which.
        for (const auto& h : Amp().receivedHeaders())
            ids.push_back(GetBe16(&h[18]));
        return ids;
    }
    // Compares only as many bytes as the image has, so flash contents beyond its end do not
    // matter. The flash must be at least as long as the image.
    bool FlashHolds(const FirmwareImage& image) { return std::equal(image.begin(), image.end(), Amp().flash().begin()); }
};

TEST_F(ProgrammingTest, BatchRunProgramsTheImageAndWritesZero)
{
    const SampleFirmwareOptions options;
    const QString file = WriteFirmware(QStringLiteral("fw.s"), options);
    Start("1", {file});
    std::map<int, int> progressAtCount;
    QObject::connect(EdtCount(), &QLineEdit::textChanged, &context, [&](const QString& text) {
        if (!text.isEmpty())
            progressAtCount[text.toInt()] = ProgressBar1()->value();
    });
    ASSERT_TRUE(RunUntilClosed(kRunMs));

    EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
    EXPECT_EQ(ResultFile(kVersionFileName), std::nullopt);
    EXPECT_EQ(core->exitStatus(), ExitOk);
    const FirmwareImage image = SampleImage(options);
    EXPECT_TRUE(FlashHolds(image));

    // Device information, begin, 1024 blocks at rising addresses, verify, finish.
    const auto ids = ReceivedIds();
    const size_t first = size_t(std::find(ids.begin(), ids.end(), MsgDeviceInfo) - ids.begin());
    ASSERT_LE(first + 1028, ids.size());
    EXPECT_EQ(ids[first + 1], MsgFlashBegin);
    EXPECT_EQ(ids[first + 1026], MsgFlashVerify);
    EXPECT_EQ(ids[first + 1027], MsgFlashFinish);
    const auto blocks = Received(MsgFlashBlock);
    ASSERT_EQ(blocks.size(), 1024u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i].size(), 287u);
        ASSERT_EQ(GetBe32(&blocks[i][25]), i * 256) << "block " << i;
        ASSERT_EQ(GetBe16(&blocks[i][29]), 256);
        ASSERT_EQ(GetBe16(&blocks[i][12]), 1); // the address learned from the amplifier
    }
    const auto verify = Received(MsgFlashVerify);
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(GetBe16(&verify[0][25]), Crc16(image));

    // Sequence numbers run on without a gap through the whole run.
    const auto& headers = Amp().receivedHeaders();
    for (size_t i = first + 1; i < first + 1028; ++i)
        ASSERT_EQ(GetBe16(&headers[i][23]), uint16_t(GetBe16(&headers[i - 1][23]) + 1));

    ASSERT_EQ(progressAtCount.size(), 1024u);
    EXPECT_EQ(progressAtCount[1], 0);
    EXPECT_EQ(progressAtCount[2], 1);
    EXPECT_EQ(progressAtCount[512], 500);
    EXPECT_EQ(progressAtCount[1023], 999);
    EXPECT_EQ(progressAtCount[1024], 1000);

    const std::vector<std::string> closing{"",
                                           "Programming....",
                                           "Amp has a Serial Number",
                                           "Amp Address = 1",
                                           "Wait - Finalizing"};
    const auto log = Log();
    const auto at = std::search(log.begin(), log.end(), closing.begin(), closing.end());
    EXPECT_NE(at, log.end());
    EXPECT_TRUE(LogHas("Amplifier Programmed Sucessfully"));
    EXPECT_EQ(Amp().counters().restarts, 1);
}

// A calling program follows a whole batch run on its status descriptor: the
// stages, the progress of every block, the versions, the serial number and the
// result, each once and in order. A person at a terminal sees one progress line
// redrawn in place for every block and ended once. Both as the program writes
// them: the status report of the program's own, into files.
TEST_F(ProgrammingTest, ABatchRunIsFollowedOnTheStatusDescriptorAndOnATerminal)
{
    QTemporaryDir outputs;
    const QByteArray statusPath = QFile::encodeName(outputs.filePath(QStringLiteral("status")));
    const QByteArray terminalPath = QFile::encodeName(outputs.filePath(QStringLiteral("terminal")));
    const int statusFd = ::open(statusPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int terminalFd = ::open(terminalPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(statusFd, 0);
    ASSERT_GE(terminalFd, 0);
    auto terminal = std::make_unique<OutputSink>(terminalFd);
    auto report = std::make_unique<StatusReport>(statusFd, true, terminal.get());
    events = report.get();
    Start("1", {WriteFirmware(QStringLiteral("fw.s"))});
    ASSERT_TRUE(RunUntilClosed(kRunMs));
    EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
    // The core goes before what it tells; the report and the sink write out
    // what they hold as they go.
    startMessages.reset();
    form.reset();
    core.reset();
    events = nullptr;
    report.reset();
    terminal.reset();
    ::close(statusFd);
    ::close(terminalFd);

    QFile statusFile(QFile::decodeName(statusPath));
    ASSERT_TRUE(statusFile.open(QIODevice::ReadOnly));
    const QByteArray status = statusFile.readAll();
    EXPECT_TRUE(StatusLinesInOrder(status, {"phase versions", "version micro 1.108", "version flash 1.0.12.255",
                                            "phase start", "phase loading", "phase programming",
                                            "serial 48414C56102030405060708011223344", "progress 0/1000",
                                            "progress 1000/1000", "phase verifying", "phase finishing", "result 0"}));
    EXPECT_EQ(StatusLineCount(status, "result 0"), 1);
    EXPECT_EQ(StatusLineCount(status, "progress "), 1024);

    QFile terminalFile(QFile::decodeName(terminalPath));
    ASSERT_TRUE(terminalFile.open(QIODevice::ReadOnly));
    const QByteArray drawn = terminalFile.readAll();
    EXPECT_EQ(drawn.count('\r'), 1024) << drawn.right(200).constData();
    EXPECT_EQ(drawn.count('\n'), 1) << drawn.right(200).constData();
    EXPECT_TRUE(drawn.endsWith("\n"));
    EXPECT_TRUE(drawn.contains("\r100.0%  1024/1024 blocks")) << drawn.right(200).constData();
    EXPECT_TRUE(drawn.contains("blocks/s")) << drawn.right(200).constData();
}

// A firmware file whose name is no UTF-8 is programmed like any other: the
// name reaches the core as the program's command line gives it.
TEST_F(ProgrammingTest, AFileNameThatIsNoUtf8IsProgrammed)
{
    const QString path = QDir(dir.path()).filePath(PathFromNative("caf\xe9.s"));
    {
        const std::string text = MakeSRecordFile({});
        const int fd = ::open(NativeFromPath(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
    }
    Start("1", {path});
    ASSERT_TRUE(RunUntilClosed(kRunMs));
    EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
    EXPECT_EQ(core->exitStatus(), ExitOk);
    EXPECT_TRUE(FlashHolds(SampleImage({})));
}

TEST_F(ProgrammingTest, BlankSerialIsAssignedOnTheWayAndCarriedInTheFinish)
{
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("amp-serial=blank,address=0x1234", {file});
    ASSERT_TRUE(RunUntilClosed(kRunMs));
    EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
    EXPECT_TRUE(LogHas("Programming Serial number"));
    // The log shows the address in decimal: 0x1234 is 4660.
    EXPECT_TRUE(LogHas("Amp Address = 4660"));
    const auto ids = ReceivedIds();
    const auto assign = std::find(ids.begin(), ids.end(), MsgAssignSerial);
    ASSERT_NE(assign, ids.end());
    // The serial number has to be assigned after the device information has shown it blank and
    // before the flash is touched, with no other message in between.
    EXPECT_EQ(*(assign - 1), MsgDeviceInfo);
    EXPECT_EQ(*(assign + 1), MsgFlashBegin);
    const auto finish = Received(MsgFlashFinish);
    ASSERT_EQ(finish.size(), 1u);
    // The 16 serial bytes start two bytes into the finish message's payload, at 25 + 2 = 27, and
    // end before 43.
    const std::vector<uint8_t> carried(finish[0].begin() + 27, finish[0].begin() + 43);
    EXPECT_EQ(carried, std::vector<uint8_t>(Amp().serialNumber().begin(), Amp().serialNumber().end()));
    // Without this, the comparison above would also pass if both sides still held sixteen 0xFF
    // bytes and no serial number had been assigned.
    EXPECT_NE(carried, std::vector<uint8_t>(16, 0xFF));
    EXPECT_EQ(core->link().SerialSent, SerialSending::None);
}

TEST_F(ProgrammingTest, AbortDuringABlockStopsAfterIt)
{
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("1");
    ASSERT_TRUE(WaitForArrival());
    // The count reads 9 once nine blocks are done. The zero timer queues the click for the event
    // loop instead of pressing Abort inside the text change, so it arrives while the next block is
    // under way, and that block is still completed and counted.
    QObject::connect(EdtCount(), &QLineEdit::textChanged, &context, [this](const QString& text) {
        if (text == QLatin1String("9"))
            QTimer::singleShot(0, btnAbort(), &QPushButton::click); // while block 10 goes out
    });
    ClickLoad(file);
    ASSERT_TRUE(RunUntil([this] { return BtnLoad()->isEnabled(); }, kRunMs));
    EXPECT_TRUE(LogHas("Aborting...."));
    EXPECT_TRUE(LogHas("\"Abort\", pressed, terminated"));
    EXPECT_EQ(EdtCount()->text(), QStringLiteral("10"));
    EXPECT_EQ(ProgressBar1()->value(), 9); // 10 * 256 * 1000 / 262144
    EXPECT_EQ(core->batch().ResultCode, -4);
    EXPECT_TRUE(Received(MsgFlashVerify).empty());
    EXPECT_FALSE(LogHas("Wait - Finalizing"));
    EXPECT_FALSE(core->JvThreadTimer1().isEnabled());
}

// Once the amplifier has accepted the image, Abort changes nothing: the finish
// message goes out whole, the pause runs out, and the run ends with success,
// in the window and in batch mode alike.
TEST_F(ProgrammingTest, AbortAfterTheImageWasAcceptedLeavesTheRunItsSuccess)
{
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "window");
        const QString file = WriteFirmware(QStringLiteral("fw.s"));
        if (batch)
            Start("1", {file});
        else
            Start("1");
        ASSERT_TRUE(WaitForArrival());
        bool pressed = false;
        // Every later log line fires this signal again while the searched line is still there, so
        // the flag limits it to one press. The flag is captured by reference and lives for one
        // round only, so the connection must not outlast the round.
        QObject::connect(Memo1(), &QPlainTextEdit::textChanged, &context, [this, &pressed] {
            if (!pressed && LogHas("Wait - Finalizing")) {
                pressed = true;
                QTimer::singleShot(0, btnAbort(), &QPushButton::click);
            }
        });
        if (batch) {
            ASSERT_TRUE(RunUntilClosed(kRunMs));
            EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
        } else {
            ClickLoad(file);
            ASSERT_TRUE(RunUntil([this] { return BtnLoad()->isEnabled(); }, kRunMs));
        }
        EXPECT_TRUE(pressed);
        EXPECT_TRUE(LogHas(kAcceptedAbortText));
        EXPECT_FALSE(LogHas("Aborting...."));
        EXPECT_TRUE(LogHas("Amplifier Programmed Sucessfully"));
        EXPECT_EQ(core->batch().ResultCode, 0);
        EXPECT_EQ(Received(MsgFlashFinish).size(), 1u);
        EXPECT_TRUE(FlashHolds(SampleImage({})));
        form.reset();
        QObject::disconnect(&context, nullptr, nullptr, nullptr);
    }
}

// A batch run from start to its result file, one row per outcome: the file
// (its size, name and content), the amplifier, and what the run must leave.
enum class FileKind { Sample, Missing, BadChecksum, HeaderInTheMiddle };

struct BatchCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // ASCII letters and digits.
    const char* name;
    FileKind kind;
    size_t size;
    const char* fileName;
    const char* knobs;
    // The exact bytes of the file, line end included, such as "-2\r\n".
    std::optional<std::string> result;   // nullopt: no result file, the window stays open
    bool blocksSent;                     // the image went out, whole or in part
    bool flashHoldsImage;
    bool askedTheAmplifier;              // a programming run began (device information)
    std::vector<const char*> logHas = {};
    std::vector<const char*> logLacks = {};
    // Extra checks for a single row. The parameter is the base fixture because BatchOutcomeTest
    // takes BatchCase as its parameter type and can only be declared after it; the rows cast down,
    // which holds since the table is only run on that class.
    std::function<void(ProgrammingTest&)> more = {};
    // GoogleTest finds this by argument-dependent lookup and uses it to describe a failing row;
    // otherwise it would dump the bytes of the struct.
    friend void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.fileName << " of " << c.size << " bytes"; }
};

class BatchOutcomeTest : public ProgrammingTest, public ::testing::WithParamInterface<BatchCase> {
public:
    AmpCore& Core() { return *core; }
    std::vector<std::vector<uint8_t>> ReceivedOf(uint16_t id) { return Received(id); }
    sim::SimAmplifier& Amplifier() { return Amp(); }
    int LogLines(const std::string& line) const { return LogCount(line); }
};

TEST_P(BatchOutcomeTest, EndsWithItsResultFile)
{
    const BatchCase& c = GetParam();
    SampleFirmwareOptions options;
    options.fileSize = c.size;
    options.badChecksumAt = c.kind == FileKind::BadChecksum ? 100 : 0;
    QString file = QDir(dir.path()).filePath(QString::fromLatin1(c.fileName));
    if (c.kind != FileKind::Missing) {
        std::string text = MakeSRecordFile(options);
        if (c.kind == FileKind::HeaderInTheMiddle) {
            // A header record in the middle of the file ends the read there.
            const size_t middle = text.find("\r\nS3", text.size() / 2) + 2;
            text.replace(middle, 2, "S0");
        }
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qsizetype(text.size()));
    }
    Start(c.knobs, {file});
    const bool closed = RunUntilClosed(c.result ? kRunMs : 2500);
    EXPECT_EQ(closed, c.result.has_value());
    EXPECT_EQ(ResultFile(kErrorFileName), c.result);
    EXPECT_EQ(ResultFile(kVersionFileName), std::nullopt);
    // The program's exit status: 0 for success, 1 for any other result.
    if (c.result) {
        EXPECT_EQ(core->exitStatus(), *c.result == "0\r\n" ? ExitOk : ExitFailed);
    }
    EXPECT_EQ(FlashHolds(SampleImage(options)), c.flashHoldsImage);
    EXPECT_EQ(Amp().counters().byId.count(MsgFlashBlock) > 0, c.blocksSent);
    EXPECT_EQ(Amp().counters().byId.count(MsgDeviceInfo) > 0, c.askedTheAmplifier);
    EXPECT_TRUE(dialogs.messages.empty()) << "batch mode shows no box";
    for (const char* line : c.logHas)
        EXPECT_TRUE(LogHas(line)) << line;
    for (const char* line : c.logLacks)
        EXPECT_FALSE(LogHas(line)) << line;
    if (c.more)
        c.more(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, BatchOutcomeTest,
    ::testing::Values(
        BatchCase{"Below", FileKind::Sample, 654999, "fw.s", "1", "-2\r\n", false, false, false},
        BatchCase{"LowerEdgeUpperCaseExtension", FileKind::Sample, 655000, "fw.S", "1", "0\r\n", true, true, true,
                  {"Amplifier Programmed Sucessfully"}},
        BatchCase{"UpperEdge", FileKind::Sample, 660000, "fw.s", "1", "0\r\n", true, true, true},
        BatchCase{"Above", FileKind::Sample, 660001, "fw.s", "1", "-2\r\n", false, false, false},
        BatchCase{"HexEndsSilently", FileKind::Sample, 655360, "fw.hex", "1", std::nullopt, false, false, false},
        BatchCase{"NoAmplifier", FileKind::Sample, 655360, "fw.s", "absent", "-1\r\n", false, false, false},
        BatchCase{"MissingFile", FileKind::Missing, 655360, "nowhere.s", "1", "-2\r\n", false, false, false},
        BatchCase{"BadChecksum", FileKind::BadChecksum, 655360, "fw.s", "1", "-2\r\n", false, false, false,
                  {"Checksum error, try again"}},
        BatchCase{"PartialFileIsNeverProgrammed", FileKind::HeaderInTheMiddle, 655360, "partial.s", "1", "-2\r\n",
                  false, false, false, {"Not a complete firmware file, nothing was programmed"}},
        BatchCase{"RejectedImage", FileKind::Sample, 655360, "fw.s", "reject", "-7\r\n", true, true, true,
                  {"Upload Error, Try again", "Wait - Finalizing"}, {"Amplifier Programmed Sucessfully"},
                  [](ProgrammingTest& t) {
                      auto& test = static_cast<BatchOutcomeTest&>(t);
                      EXPECT_TRUE(test.ReceivedOf(MsgFlashFinish).empty());
                      EXPECT_FALSE(test.Core().conn().DeviceOpen);
                  }},
        BatchCase{"RemovalDuringTheRun", FileKind::Sample, 655360, "fw.s", "unplug=100", "-3\r\n", true, false, true,
                  {"USB Error, Programming terminated"}, {}, [](ProgrammingTest& t) {
                      auto& test = static_cast<BatchOutcomeTest&>(t);
                      EXPECT_FALSE(test.Core().JvThreadTimer1().isEnabled());
                      // Gone, it never restarted: the one arrival is the first.
                      EXPECT_EQ(test.Amplifier().counters().restarts, 0);
                      EXPECT_EQ(test.LogLines("Halvo USB Amplifier"), 1);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgrammingTest, BatchUpgradeForMicro1003ProgramsOnlyTheUpgrade)
{
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("micro=1.003", {file});
    ASSERT_TRUE(RunUntilClosed(kRunMs));
    EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
    EXPECT_EQ(ResultFile(kVersionFileName), std::nullopt);
    EXPECT_EQ(core->exitStatus(), ExitOk);
    EXPECT_TRUE(LogHas("New Boot Loader needed"));
    EXPECT_TRUE(LogHas("Uploading new boot loader"));
    SampleFirmwareOptions upgrade;
    upgrade.kind = SampleKind::BootUpgrade;
    EXPECT_TRUE(FlashHolds(SampleImage(upgrade)));
    EXPECT_EQ(Amp().microVersion(), "1.004");
}

TEST_F(ProgrammingTest, Micro1004NeedsNoUpgrade)
{
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    // 1.004 is the edge of the decision, the version directly above the 1.003 that still gets the
    // upgrade.
    Start("micro=1.004", {file});
    ASSERT_TRUE(RunUntilClosed(kRunMs));
    EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
    EXPECT_FALSE(LogHas("New Boot Loader needed"));
    EXPECT_TRUE(FlashHolds(SampleImage({})));
}

TEST_F(ProgrammingTest, InteractiveUpgradeThenTheOperatorsFileAfterTheReturn)
{
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("micro=1.003");
    ASSERT_TRUE(WaitForArrival());
    // An Abort pressed before the run does not stop it.
    btnAbort()->click();
    ClickLoad(file);
    // Two complete programming passes run inside this one click, hence twice the usual bound.
    ASSERT_TRUE(RunUntil([this] { return BtnLoad()->isEnabled(); }, 2 * kRunMs));

    EXPECT_EQ(LogCount("Amplifier Programmed Sucessfully"), 2);
    EXPECT_EQ(LogCount("New Boot Loader needed"), 1);
    EXPECT_EQ(dialogs.fileInitials.size(), 1u); // the second pass shows no dialog
    EXPECT_EQ(dialogs.fileTitle, QStringLiteral("HEX file"));
    // The pending name carries the operator's file over the amplifier's restart between the
    // passes. It must be empty at the end, or the next click would be taken for a second pass and
    // show no dialog.
    EXPECT_TRUE(core->jobs().PendingFileName().isEmpty());
    EXPECT_EQ(core->jobs().FirmwareFileName(), file);
    EXPECT_TRUE(FlashHolds(SampleImage({})));
    EXPECT_EQ(core->versions().MicroVersionNumber, 1004); // from the return's query
    EXPECT_EQ(Amp().counters().restarts, 2);
}

TEST_F(ProgrammingTest, OldUsbInterfaceRefusesSRecordsOnTheUpgradePath)
{
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("product=Amplifier,serial=Ver 0.900");
    ASSERT_TRUE(WaitForArrival());
    // The refused upgrade leaves the Load button waiting for the amplifier's
    // return, which never comes; Abort ends that wait.
    int32_t resultBeforeAbort = 0;
    QString pendingBeforeAbort;
    // Posted before the click, because the click does not return until the wait is over. The code
    // and the pending name are copied before Abort is pressed, since Abort itself clears the
    // pending name.
    clock->post(1500, [&] {
        resultBeforeAbort = core->batch().ResultCode;
        pendingBeforeAbort = core->jobs().PendingFileName();
        btnAbort()->click();
    });
    ClickLoad(file);
    ASSERT_TRUE(RunUntil([this] { return BtnLoad()->isEnabled(); }, 5000));
    EXPECT_EQ(dialogs.messages,
              (std::vector<QString>{QStringLiteral("Firmware does not Support S-Record format, use Intel Hex file.")}));
    EXPECT_TRUE(LogHas("Checksum error, try again"));
    EXPECT_EQ(resultBeforeAbort, -2);
    EXPECT_EQ(pendingBeforeAbort, file);
    // Abort ended the two passes: the next click starts over, with the dialog.
    EXPECT_TRUE(core->jobs().PendingFileName().isEmpty());
    EXPECT_EQ(Amp().counters().byId.count(MsgDeviceInfo), 0u);
}

TEST_F(ProgrammingTest, AnAmplifierArrivingWhileTheDialogIsOpenDecidesTheUpgrade)
{
    // The amplifier known when Load is clicked needs the upgrade; while the file
    // dialog is open it is replaced by one that does not. The dialog is no
    // exchange: the newcomer's version query runs at once, and the decision
    // after the dialog uses its version.
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("micro=1.003");
    ASSERT_TRUE(WaitForArrival());
    ASSERT_EQ(core->versions().MicroVersionNumber, 1003);
    dialogs.whileFileDialogOpen = [this] {
        // The old amplifier has already been counted, so the wait compares with this number to be
        // sure of a new arrival. It also waits for the exchange to end, because only then is the
        // new version known. The version is changed while the amplifier is unplugged, so the next
        // query already reads it.
        const uint64_t arrivals = core->jobs().ampArrivals();
        controller->unplug();
        Amp().setMicroVersion("1.105");
        controller->plug();
        ASSERT_TRUE(RunUntil([&] { return core->jobs().ampArrivals() > arrivals && !core->jobs().exchangeRunning(); }, 2000));
    };
    ClickLoad(file);
    EXPECT_EQ(core->versions().MicroVersionNumber, 1105);
    EXPECT_FALSE(LogHas("New Boot Loader needed"));
    EXPECT_TRUE(FlashHolds(SampleImage({})));
}

TEST_F(ProgrammingTest, AnAbortedUpgradePassStartsOverWithTheNextClick)
{
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("micro=1.003");
    ASSERT_TRUE(WaitForArrival());
    QObject::connect(EdtCount(), &QLineEdit::textChanged, &context, [this](const QString& text) {
        if (text == QLatin1String("9"))
            QTimer::singleShot(0, btnAbort(), &QPushButton::click);
    });
    ClickLoad(file);
    EXPECT_EQ(core->batch().ResultCode, -4);
    EXPECT_TRUE(core->jobs().PendingFileName().isEmpty());
    EXPECT_TRUE(BtnLoad()->isEnabled());

    // Plugged in again, the next click asks for the file again and decides the
    // upgrade afresh, instead of putting the operator's file onto the old boot
    // loader.
    QObject::disconnect(EdtCount(), nullptr, &context, nullptr);
    const uint64_t arrivals = core->jobs().ampArrivals();
    controller->unplug();
    controller->plug();
    ASSERT_TRUE(RunUntil([&] { return core->jobs().ampArrivals() > arrivals && !core->jobs().exchangeRunning(); }, 2000));
    // The log still holds the line from the aborted pass, so the second decision shows only as an
    // increase over this count.
    const int upgradesBefore = LogCount("New Boot Loader needed");
    // Ends the second run early as well: the dialog and the upgrade decision come before the first
    // block, so nothing more of the run is needed.
    QObject::connect(EdtCount(), &QLineEdit::textChanged, &context, [this](const QString& text) {
        if (text == QLatin1String("9"))
            QTimer::singleShot(0, btnAbort(), &QPushButton::click);
    });
    ClickLoad(file);
    EXPECT_EQ(dialogs.fileInitials.size(), 2u);
    EXPECT_EQ(LogCount("New Boot Loader needed"), upgradesBefore + 1);
}

TEST_F(ProgrammingTest, AnIncompleteFileInTheWindowShowsABoxAndKeepsTheWindow)
{
    SampleFirmwareOptions options;
    options.fileSize = 657000;
    std::string text = MakeSRecordFile(options);
    text.insert(0, "S00600004844521B\r\n");   // a header record first: reading stops there
    const QString file = QDir(dir.path()).filePath(QStringLiteral("header.s"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), qsizetype(text.size()));
    f.close();

    Start("micro=1.004");
    ASSERT_TRUE(WaitForArrival());
    ClickLoad(file);
    EXPECT_EQ(dialogs.messages, (std::vector<QString>{QStringLiteral("Not a complete firmware file, nothing was programmed")}));
    EXPECT_TRUE(LogHas("Not a complete firmware file, nothing was programmed"));
    EXPECT_EQ(core->batch().ResultCode, -2);
    EXPECT_EQ(core->jobs().state(), JobState::Idle);
    RunFor(1000);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(ResultFile(kErrorFileName), std::nullopt);
    EXPECT_EQ(Amp().counters().byId.count(MsgDeviceInfo), 0u);
    EXPECT_TRUE(BtnLoad()->isEnabled());
}

TEST_F(ProgrammingTest, AFileWithLoneCarriageReturnsIsProgrammedWhole)
{
    // A sample firmware whose lines end in a lone CR, as a file with line feeds
    // becomes when every line feed is turned into a CR: the same records, and a
    // size inside the window.
    std::string lone;
    // Dropping one byte per line shortens the text by an amount that depends on the number of
    // lines, so the starting size is raised until the result reaches the lower limit. Steps of 500
    // cannot jump over a window 5000 wide.
    for (size_t size = 664000; lone.size() < 655000; size += 500) {
        SampleFirmwareOptions options;
        options.fileSize = size;
        lone = MakeSRecordFile(options);
        size_t at = 0;
        // The position stays on the carriage return after the erase; with its line feed gone it no
        // longer matches, so the search moves on to the next line end.
        while ((at = lone.find("\r\n", at)) != std::string::npos)
            lone.erase(at + 1, 1);
    }
    ASSERT_LE(lone.size(), 660000u);
    ASSERT_EQ(lone.find('\n'), std::string::npos);
    const QString file = QDir(dir.path()).filePath(QStringLiteral("cr.s"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(lone.data(), qsizetype(lone.size()));
    f.close();

    Start("1", {file});
    ASSERT_TRUE(RunUntilClosed(kRunMs));
    EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
    EXPECT_TRUE(FlashHolds(SampleImage({})));
    EXPECT_EQ(GetBe16(&Received(MsgFlashVerify).at(0)[25]), Crc16(SampleImage({})));
}

TEST_F(ProgrammingTest, OneClickWaitsWhileAnExchangeRunsWithItsButtonOff)
{
    // The operator cancels the dialog when it comes: the click's run ends there.
    dialogs.fileAnswers.push_back(QString());
    // The arrival's version query gets no answer for four seconds; the clicks
    // come in the middle of it.
    Start("no-reply");
    bool runningThen = false, buttonOff = false, clickHeld = false;
    // 99 can never pass the later check for 0, so a posted function that did not run shows up as a
    // failure.
    size_t heldThen = 0, dialogsThen = 99;
    clock->post(500, [&] {
        runningThen = core->jobs().exchangeRunning();
        BtnLoad()->click();
        buttonOff = !BtnLoad()->isEnabled();
        BtnLoad()->click();   // on the disabled button: nothing
        form->BtnLoadClick();     // one that slipped through all the same
        // Three attempts were made, two through the button and one straight into the handler, yet
        // the gate may hold only one.
        heldThen = core->jobs().gate().held();
        clickHeld = core->jobs().gate().holds(ExchangeGate::Kind::LoadClick);
        dialogsThen = dialogs.fileInitials.size();
    });
    // Once the query has timed out, the one click runs: its dialog.
    ASSERT_TRUE(RunUntil([this] { return dialogs.fileInitials.size() == 1 && BtnLoad()->isEnabled(); }, 20000));
    EXPECT_TRUE(runningThen);
    EXPECT_TRUE(buttonOff);
    EXPECT_EQ(heldThen, 1u);
    EXPECT_TRUE(clickHeld);
    EXPECT_EQ(dialogsThen, 0u) << "nothing of the click ran while the query did";
    // A second held click would open its dialog in this time.
    RunFor(2000);
    EXPECT_EQ(dialogs.fileInitials.size(), 1u);
}

// What a job tells a calling program is the same whether the window or a batch
// run did the job.
TEST_F(ProgrammingTest, TheWindowTellsTheSameEventsAsABatchRun)
{
    // Turns each callback into a line of text, so that two runs can be compared as plain lists.
    // Only the first and the last block's progress is kept, which leaves out 1022 lines, and the
    // serial number's value is dropped: only its place in the order counts.
    struct Recorder : JobEvents {
        std::vector<std::string> seen;
        void phase(Phase phase) override { seen.push_back(std::string("phase ") + PhaseName(phase)); }
        void progress(int position, int blocks) override
        {
            if (blocks == 1 || blocks == 1024)
                seen.push_back("progress " + std::to_string(position) + " " + std::to_string(blocks));
        }
        void version(VersionKind kind, const std::string& text) override
        {
            seen.push_back(std::string("version ") + VersionName(kind) + " " + text);
        }
        void serial(const Guid&) override { seen.push_back("serial"); }
        void result(int code) override { seen.push_back("result " + std::to_string(code)); }
    };
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    const std::vector<std::string> expected{
        "phase versions", "version micro 1.108", "version flash 1.0.12.255", "phase start", "phase loading",
        "phase programming", "serial", "progress 0 1", "progress 1000 1024", "phase verifying", "phase finishing",
        "result 0"};

    Recorder batch;
    events = &batch;
    Start("1", {file});
    ASSERT_TRUE(RunUntilClosed(kRunMs));
    // Has to come before the comparison, which builds a range of expected.size() entries. Only
    // this beginning is compared; events after the result are allowed.
    ASSERT_GE(batch.seen.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(batch.seen.begin(), batch.seen.begin() + long(expected.size())), expected);

    Recorder window;
    events = &window;
    Start("1");
    ASSERT_TRUE(WaitForArrival());
    ClickLoad(file);
    ASSERT_GE(window.seen.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(window.seen.begin(), window.seen.begin() + long(expected.size())), expected);
    // The window goes before what it tells.
    form->close();
    form.reset();
    // The recorder is a local that is gone before the fixture's teardown, so the pointer must not
    // be left on it.
    events = nullptr;
}

TEST_F(ProgrammingTest, CancelledDialogEndsTheRunSilently)
{
    Start("1");
    ASSERT_TRUE(WaitForArrival());
    // No answer was queued for the dialog, which therefore counts as cancelled.
    BtnLoad()->click();
    EXPECT_TRUE(BtnLoad()->isEnabled());
    EXPECT_EQ(dialogs.fileInitials.size(), 1u);
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(core->batch().ResultCode, 0);
}

TEST_F(ProgrammingTest, NoAmplifierInteractiveShowsABox)
{
    Start("absent");
    // There is no wait for an arrival here, since with "absent" none would come.
    BtnLoad()->click();
    EXPECT_EQ(dialogs.messages, (std::vector<QString>{QStringLiteral("Amplifier was not found, could not program")}));
    EXPECT_EQ(core->batch().ResultCode, -1);
}

TEST_F(ProgrammingTest, ClosingTheWindowDuringARunEndsItQuietly)
{
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    Start("1");
    ASSERT_TRUE(WaitForArrival());
    QObject::connect(EdtCount(), &QLineEdit::textChanged, &context, [this](const QString& text) {
        if (text == QLatin1String("50"))
            QTimer::singleShot(0, form.get(), &QWidget::close);
    });
    ClickLoad(file);
    // The click returns once the run has ended: the close ended it.
    EXPECT_FALSE(form->isVisible());
    // Taken after the run has ended. An unchanged count 300 ms later shows that no timer or held
    // step still talks to the amplifier.
    const int messages = Amp().counters().messages;
    RunFor(300);
    EXPECT_EQ(Amp().counters().messages, messages);
    // The close is queued at block 50; the margin allows for blocks already under way, while a run
    // that carried on would reach 1024.
    EXPECT_LT(Received(MsgFlashBlock).size(), 60u);
    EXPECT_EQ(core->conn().AmpDevice, nullptr);
    EXPECT_TRUE(dialogs.messages.empty());
}

// The window's runs pass the same release policy: an older signed image is
// refused on the amplifier before its flash is erased, with a box and -8; a
// signature that does not hold ends the run with a box and erases nothing;
// the boot-loader upgrade beside a development build is judged like any file.
TEST_F(ProgrammingTest, TheWindowsRunsPassTheReleasePolicy)
{
    QTemporaryDir keys;
    ASSERT_EQ(MakeKeyPair(keys.filePath(QStringLiteral("release"))), QString());
    ASSERT_EQ(MakeKeyPair(keys.filePath(QStringLiteral("stranger"))), QString());
    struct Case {
        const char* name;
        const char* knobs;
        const char* signer;      // null: no signature
        bool requireSignature;
        bool allowOlder;
        std::optional<int32_t> result;   // the run's result code; none for a run an error cut off
        const char* box;         // in the one box shown; null: none
        bool erased;
    } cases[] = {
        {"older", "micro=1.111", "release", false, false, -8, "older than the amplifier's 1.111", false},
        {"older, allowed", "micro=1.111", "release", false, true, 0, nullptr, true},
        {"the same version", "micro=1.110", "release", false, false, 0, nullptr, true},
        // Cut off as a file that cannot be read is: the box, and Load stays off.
        {"by a key nobody trusts", "micro=1.108", "stranger", false, false, std::nullopt, "which is no trusted key",
         false},
        {"an upgrade beside the build, a signature required", "micro=1.003", "release", true, false, std::nullopt,
         "KOVUpgrade.up is not signed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = WriteFirmware(QStringLiteral("fw.s"));
        QFile::remove(file + QStringLiteral(".minisig"));
        if (c.signer) {
            ASSERT_EQ(Sign(keys.filePath(QString::fromLatin1(c.signer)), file, QStringLiteral("version:1.110 file:fw.s"),
                           SignatureForm::Prehashed),
                      QString());
        }
        Start(c.knobs);
        ReleaseSettings release;
        release.keyFiles << keys.filePath(QStringLiteral("release.pub"));
        release.requireSignature = c.requireSignature;
        release.allowOlder = c.allowOlder;
        core->setRelease(release);
        ASSERT_TRUE(WaitForArrival());
        dialogs.messages.clear();
        ClickLoad(file);
        ASSERT_TRUE(RunUntil([this] { return BtnLoad()->isEnabled() || !dialogs.messages.empty(); }, kRunMs));
        RunFor(500);
        if (c.result) {
            EXPECT_EQ(core->batch().ResultCode, *c.result);
        }
        EXPECT_EQ(BtnLoad()->isEnabled(), c.result.has_value());
        if (c.box) {
            ASSERT_EQ(dialogs.messages.size(), 1u);
            EXPECT_TRUE(dialogs.messages[0].contains(QLatin1String(c.box))) << qPrintable(dialogs.messages[0]);
        } else {
            EXPECT_TRUE(dialogs.messages.empty()) << qPrintable(dialogs.messages.front());
        }
        EXPECT_EQ(!Received(MsgFlashBegin).empty(), c.erased);
        if (c.erased) {
            EXPECT_TRUE(FlashHolds(SampleImage({})));
        }
        form.reset();
        core.reset();
    }
}

} // namespace
} // namespace halvo::test
