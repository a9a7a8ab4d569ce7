// The station as systemd runs it, on virtual time (LineRun.h): what it tells
// the service manager (ready, status, watchdog, stopping) and the journal (one
// entry per job). The same through the real program, on the notify socket
// and a journal socket of the test's own: StationServiceProcessTest.

#include "core/FileCheck.h"
#include "core/ResultFiles.h"
#include "line/StationLog.h"
#include "line/StationService.h"
#include "line/StationShift.h"
#include "protocol/Crc16.h"
#include "systemd/Journal.h"
#include "tests/line/LineRun.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvo::test {
namespace {

class StationServiceTest : public LineRunTest {
protected:
    // The messages that are not WATCHDOG=1, in their order.
    std::vector<std::string> Told() const
    {
        std::vector<std::string> told;
        for (const auto& [at, message] : notified)
            if (message != "WATCHDOG=1")
                told.push_back(message);
        return told;
    }
    std::vector<int64_t> WatchdogTimes() const
    {
        std::vector<int64_t> times;
        for (const auto& [at, message] : notified)
            if (message == "WATCHDOG=1")
                times.push_back(at);
        return times;
    }
};

// READY=1 once the station listens, STATUS= as the counts change, WATCHDOG=1
// at half the manager's time from the station's loop, STOPPING=1 at Stop.
TEST_F(StationServiceTest, TheServiceManagerHearsReadyTheCountsTheWatchdogAndStop)
{
    asService = true;
    watchdogEvery = std::chrono::milliseconds(250);
    Start(StationShift::UntilStopped, "amps=2,2:arrive=2000", QStringLiteral("getversion"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
    // Ready once it listens, before the first amplifier has arrived.
    EXPECT_EQ(Told(), (std::vector<std::string>{"STATUS=0 working, 0 done, 0 failed", "READY=1",
                                                "STATUS=1 working, 0 done, 0 failed"}));
    RunFor(1000);
    WorkerOn("sim-1").say("result 0\n");
    WorkerOn("sim-1").exitWith(0);
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
    WorkerOn("sim-2").say("result -7\n");
    WorkerOn("sim-2").exitWith(1);
    RunFor(500);
    station->interrupt(SIGTERM);
    EXPECT_EQ(Finish(), ExitFailed);
    EXPECT_EQ(Told(), (std::vector<std::string>{
                          "STATUS=0 working, 0 done, 0 failed", "READY=1", "STATUS=1 working, 0 done, 0 failed",
                          "STATUS=0 working, 1 done, 0 failed, yield 100.0 %",
                          "STATUS=1 working, 1 done, 0 failed, yield 100.0 %",
                          "STATUS=0 working, 1 done, 1 failed, yield 50.0 %", "STOPPING=1",
                          "STATUS=stopping: 0 working, 1 done, 1 failed, yield 50.0 %"}));
    // From READY=1 on, one every 250 ms of the loop, until the shift is over.
    const std::vector<int64_t> times = WatchdogTimes();
    ASSERT_GE(times.size(), 10u);
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(times[i], int64_t(250 * (i + 1))) << i;
    EXPECT_LE(times.back(), clock->elapsedMs());
}

TEST_F(StationServiceTest, WithoutAWatchdogNoneIsFedAndOutsideSystemdNothingIsSent)
{
    asService = true;
    Start(StationShift::UntilStopped, "amps=1", QStringLiteral("getversion"));
    RunFor(5000);
    EXPECT_TRUE(WatchdogTimes().empty());
    EXPECT_EQ(Told().size(), 3u);
    station->interrupt(SIGTERM);
    WorkerOn("sim-1").exitWith(0);
    Finish();
    Reset();

    Start(StationShift::UntilStopped, "amps=1", QStringLiteral("getversion"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
    WorkerOn("sim-1").say("result 0\n");
    WorkerOn("sim-1").exitWith(0);
    station->interrupt(SIGTERM);
    Finish();
    EXPECT_TRUE(notified.empty());
    EXPECT_TRUE(journal.empty());
    EXPECT_NE(out.find("sim-1 done 0 "), std::string::npos) << out;
}

// Each job's end is one journal entry whose fields find it; standard output
// leaves its result line to the entry.
TEST_F(StationServiceTest, EachJobsEndIsOneJournalEntryWithFieldsOfItsOwn)
{
    qputenv("HALVO_STATION", "bench 4");
    asService = true;
    Start(StationShift::UntilStopped, "amps=2", QStringLiteral("fw.s"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
    const std::string serial = "0123456789ABCDEF0123456789ABCDEF";
    WorkerOn("sim-1").say(("phase programming\nserial " + serial + "\nresult 0\n").c_str());
    WorkerOn("sim-1").exitWith(0);
    RunFor(1500);
    WorkerOn("sim-2").say("result -7\n");
    WorkerOn("sim-2").exitWith(1);
    station->interrupt(SIGTERM);
    Finish();
    qunsetenv("HALVO_STATION");

    const QString crc = ImageCrcText(Crc16(SampleImage({})));
    ASSERT_EQ(journal.size(), 2u);
    std::map<std::string, std::string> done(journal[0].begin(), journal[0].end());
    EXPECT_EQ(done.size(), journal[0].size()) << "a field given twice";
    EXPECT_EQ(done, (std::map<std::string, std::string>{
                        {"MESSAGE", done["MESSAGE"]},
                        {"PRIORITY", "6"},
                        {"SYSLOG_IDENTIFIER", "halvo-loader"},
                        {"MESSAGE_ID", kJobMessageId},
                        {"HALVO_STATION", "bench 4"},
                        {"HALVO_PORT", "sim-1"},
                        {"HALVO_USB_SERIAL", "SIM0001"},
                        {"HALVO_AMP_SERIAL", serial},
                        {"HALVO_RESULT", "0"},
                        {"HALVO_FILE_CRC", crc.toStdString()},
                        {"HALVO_SECONDS", "0.0"},
                    }));
    EXPECT_EQ(done["MESSAGE"].rfind("sim-1 done 0 0.0 s SIM0001", 0), 0u) << done["MESSAGE"];
    std::map<std::string, std::string> failed(journal[1].begin(), journal[1].end());
    EXPECT_EQ(failed["PRIORITY"], "4");
    EXPECT_EQ(failed["HALVO_RESULT"], "-7");
    EXPECT_EQ(failed["HALVO_SECONDS"], "1.5");
    EXPECT_EQ(failed["HALVO_AMP_SERIAL"], "");
    EXPECT_EQ(failed["MESSAGE"].rfind("sim-2 failed -7 (image rejected) 1.5 s SIM0002", 0), 0u) << failed["MESSAGE"];
    EXPECT_EQ(out.find(" done 0 "), std::string::npos) << "the result line is the entry's: " << out;
    EXPECT_EQ(out.find(" failed -7 "), std::string::npos) << out;
    EXPECT_NE(out.find("sim-2 working SIM0002"), std::string::npos) << "the other lines stay: " << out;
}

// A station systemd restarts after a crash goes on with its shift: its
// counts; an amplifier whose job had ended, still on its port, is left alone;
// one whose job was running gets a job as if newly plugged in, as does one
// that arrives once the first look has settled. The record is only ever
// appended to. A shift that ends (Stop) leaves nothing to go on with.
TEST_F(StationServiceTest, ARestartAfterACrashGoesOnWithTheShift)
{
    asService = true;
    Start(StationShift::UntilStopped, "amps=3,3:arrive=1000", QStringLiteral("getversion"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
    WorkerOn("sim-1").say("result 0\n");
    WorkerOn("sim-1").exitWith(0);
    WorkerOn("sim-2").say("result -7\n");
    WorkerOn("sim-2").exitWith(1);
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 3; }));
    WorkerOn("sim-3").say("phase versions\n");
    // The process dies with sim-3's job running: nothing ends the shift.
    Reset();
    ASSERT_TRUE(QFileInfo::exists(Path(kStationShiftName)));
    const QByteArray recordBefore = Read(kStationLogName);
    EXPECT_EQ(recordBefore.count('\n'), 3) << recordBefore.constData();

    asService = true;
    Start(StationShift::UntilStopped, "amps=3,1:arrive=2000,3:arrive=1000", QStringLiteral("getversion"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
    EXPECT_EQ(workers.count(QStringLiteral("sim-3")), 1u) << "the job cut off is done again";
    EXPECT_EQ(station->counts().done, 1);
    EXPECT_EQ(station->counts().failed, 1);
    EXPECT_NE(out.find("Going on with the shift an earlier start of the station began: done 1, failed 1, yield 50.0 %\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sim-2: the job on this amplifier (USB serial SIM0002) ended before the station started again: "
                       "left alone until it is taken off\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Told()[0], "STATUS=0 working, 1 done, 1 failed, yield 50.0 %");
    WorkerOn("sim-3").say("result 0\n");
    WorkerOn("sim-3").exitWith(0);
    // sim-1 was off the bus when the station started again: its arrival is a plug-in.
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 2; }));
    WorkerOn("sim-1").say("result 0\n");
    WorkerOn("sim-1").exitWith(0);
    ASSERT_TRUE(RunUntil([this] { return station->counts().done == 3; }));
    EXPECT_EQ(Told().back(), "STATUS=0 working, 3 done, 1 failed, yield 75.0 %");
    EXPECT_EQ(station->ports().size(), 3u);
    station->interrupt(SIGTERM);
    EXPECT_EQ(Finish(), ExitFailed);
    EXPECT_NE(out.find("The station has ended: 4 job(s), done 3, failed 1, yield 75.0 %"), std::string::npos) << out;

    const QByteArray record = Read(kStationLogName);
    EXPECT_TRUE(record.startsWith(recordBefore));
    const QList<QByteArray> lines = record.mid(recordBefore.size()).split('\n');
    ASSERT_EQ(lines.size(), 3) << record.constData();
    EXPECT_TRUE(lines[0].startsWith("sim-3,0,")) << record.constData();
    EXPECT_TRUE(lines[1].startsWith("sim-1,0,")) << record.constData();
    EXPECT_FALSE(QFileInfo::exists(Path(kStationShiftName))) << "the shift has ended";
    Reset();

    // The next start begins a new shift.
    asService = true;
    Start(StationShift::UntilStopped, "amps=1", QStringLiteral("getversion"));
    ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
    EXPECT_EQ(station->counts().done + station->counts().failed, 0);
    EXPECT_EQ(out.find("Going on"), std::string::npos) << out;
    station->interrupt(SIGTERM);
    WorkerOn("sim-1").exitWith(0);
    Finish();
}

TEST_F(StationServiceTest, AShiftKeptInAFileOfAnotherKindIsNoneAndANewShiftBegins)
{
    for (const QByteArray& text : {QByteArray("{\"format\": \"something else\"}"), QByteArray("not json"),
                                   QByteArray("{\"format\": \"halvo-loader-station-shift\", \"format_version\": 9}")}) {
        SCOPED_TRACE(text.constData());
        Write(kStationShiftName, text);
        asService = true;
        Start(StationShift::UntilStopped, "amps=1", QStringLiteral("getversion"));
        ASSERT_TRUE(RunUntil([this] { return workers.size() == 1; }));
        EXPECT_EQ(station->counts().done, 0);
        EXPECT_NE(err.find("holds no shift this program keeps: a new shift begins"), std::string::npos) << err;
        station->interrupt(SIGTERM);
        WorkerOn("sim-1").exitWith(0);
        Finish();
        Reset();
    }
    KeptShift shift;
    shift.counts = {4, 1};
    shift.ended = {{QStringLiteral("1-1.4"), QStringLiteral("AB 12"), true, 0, 10.5},
                   {QStringLiteral("1-1.5"), QStringLiteral("CD"), false, std::nullopt, 3.0}};
    Write(kStationShiftName, ShiftKeeper::Write(shift));
    QString why;
    const std::optional<KeptShift> back = ShiftKeeper::Read(QString::fromLatin1(kStationShiftName), &why);
    ASSERT_TRUE(back) << qPrintable(why);
    EXPECT_EQ(back->counts.done, 4);
    EXPECT_EQ(back->counts.failed, 1);
    ASSERT_EQ(back->ended.size(), 2u);
    EXPECT_EQ(back->ended[0].usbSerial, QStringLiteral("AB 12"));
    EXPECT_EQ(back->ended[0].result, 0);
    EXPECT_TRUE(back->ended[0].succeeded);
    EXPECT_EQ(back->ended[1].result, std::nullopt);
    EXPECT_EQ(back->ended[1].seconds, 3.0);
}

// The native protocol: what the program sends is what the journal reads, a
// value with new lines in it too, through a socket of the test's own.
TEST(JournalTest, AnEntryIsOneDatagramOfTheNativeProtocol)
{
    const JournalFields fields = {{"MESSAGE", "sim-1 done 0"}, {"HALVO_NOTE", "two\nlines"}, {"EMPTY", ""},
                                  {"HALVO_BYTES", std::string("a=b\0c", 5)}};
    const std::string datagram = JournalDatagram(fields);
    EXPECT_EQ(datagram.substr(0, 32), std::string("MESSAGE=sim-1 done 0\nHALVO_NOTE\n\x09\0\0\0\0\0\0\0two\nlines\n", 32));
    JournalFields back;
    ASSERT_TRUE(ParseJournalDatagram(datagram, &back));
    EXPECT_EQ(back, fields);
    EXPECT_FALSE(ParseJournalDatagram("MESSAGE=cut", &back));
    EXPECT_FALSE(ParseJournalDatagram(std::string("NOTE\n\x50\0\0\0\0\0\0\0short\n", 19), &back));

    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("journal")).toStdString();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::string why;
    ASSERT_TRUE(SendToJournal(fields, path, &why)) << why;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, size_t(n)), datagram);
    EXPECT_FALSE(SendToJournal(fields, dir.filePath(QStringLiteral("none")).toStdString(), &why));
    EXPECT_FALSE(why.empty());
}

TEST(JournalTest, StandardErrorIsTheJournalsOnlyWhereJournalStreamNamesIt)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("stream")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    struct stat st = {};
    ASSERT_EQ(::fstat(file.handle(), &st), 0);
    const QByteArray named = QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
    for (const auto& [value, is] : std::vector<std::pair<QByteArray, bool>>{
             {named, true}, {QByteArray::number(qulonglong(st.st_dev)) + ":1", false}, {"junk", false}, {named + "x", false}}) {
        qputenv("JOURNAL_STREAM", value);
        EXPECT_EQ(IsJournalStream(file.handle()), is) << value.constData();
    }
    qunsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(IsJournalStream(file.handle()));
}

} // namespace
} // namespace halvo::test
