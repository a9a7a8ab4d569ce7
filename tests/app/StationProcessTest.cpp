// The station through the real program as a process, on simulated amplifiers
// that arrive over time, restart after programming, and are taken off and
// plugged in again by an operator: one job per plug-in, the restart never a
// second one, a failed amplifier tried again only after its re-plug, the
// record and the history agreeing, the guard against the wrong image, Stop
// and abort. On the machine's own time: a programming run takes about ten
// seconds.

#include "core/ResultFiles.h"
#include "core/StatusLine.h"
#include "line/GangSummary.h"
#include "line/ImageGuard.h"
#include "line/StationLog.h"
#include "protocol/Crc16.h"
#include "tests/app/ProgramRunner.h"
#include "tests/app/StatusLines.h"
#include "tools/SampleFirmware.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <csignal>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>

namespace halvo::test {
namespace {

// CSV records as maps of column to field (no field here holds a comma).
std::vector<std::map<QByteArray, QByteArray>> Records(const QByteArray& csv)
{
    QList<QByteArray> lines = csv.split('\n');
    for (QByteArray& l : lines)
        l = l.trimmed();
    lines.removeAll(QByteArray());
    std::vector<std::map<QByteArray, QByteArray>> records;
    if (lines.isEmpty())
        return records;
    const QList<QByteArray> header = lines.front().split(',');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(',');
        std::map<QByteArray, QByteArray> r;
        for (qsizetype c = 0; c < header.size(); ++c)
            r[header[c]] = fields.value(c);
        records.push_back(std::move(r));
    }
    return records;
}

// The history as the program prints it for another program.
std::vector<std::map<QByteArray, QByteArray>> History(const Program& station)
{
    Program p({QStringLiteral("--history"), QStringLiteral("--csv")}, QString());
    p.SetEnv(QStringLiteral("HALVO_HISTORY"), station.work.filePath(QStringLiteral("history.sqlite")));
    p.Start();
    const ProcessRun run = p.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    return Records(run.out);
}

// Reads the station's standard output as it comes.
struct Output {
    Program& p;
    QByteArray text = {};
    bool waitFor(const QByteArray& part, int count = 1, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (text.count(part) < count) {
            if (t.elapsed() > ms || (p.process.state() == QProcess::NotRunning && !p.process.bytesAvailable()))
                return false;
            p.process.waitForReadyRead(50);
            text += p.process.readAllStandardOutput();
        }
        return true;
    }
};

const QStringList kStatus{QStringLiteral("--status-fd"), QString::number(kStatusFd)};

// Four amplifiers over a shift: sim-1 at once, sim-2 (whose image is
// rejected) 1.5 s later, taken off after its job and plugged in again, sim-3
// 3 s in; each taken off once its job has ended. Programmed amplifiers restart
// and come back while their workers wait for them.
TEST(StationProcessTest, EveryPlugInIsOneJobAndTheRecordAndTheHistoryAgree)
{
    SampleFirmwareOptions file;
    file.version = "1.110";
    const FirmwareImage image = SampleImage(file);
    const QString crc = ImageCrcText(Crc16(image));
    Program p(QStringList{QStringLiteral("--expect-crc"), crc.toLower()} + kStatus +
                  QStringList{QStringLiteral("--station"), QStringLiteral("fw.s")},
              QString(), true);
    p.Write(QStringLiteral("fw.s"), MakeSRecordFile(file));
    const QString flash = p.work.filePath(QStringLiteral("flash"));
    p.SetEnv(QStringLiteral("HALVO_SIM"),
             QStringLiteral("amps=3,2:arrive=1500,3:arrive=3000,2:reject,2:replug-after=800,"
                            "1:unplug-after=300,2:unplug-after=300,3:unplug-after=300,flash-out=") +
                 flash);
    p.Start();
    Output out{p};
    // Four jobs: sim-1, sim-2 twice, sim-3.
    ASSERT_TRUE(out.waitFor(" empty: removed", 4, 90000)) << out.text.constData();

    // A station without a display loads no Qt platform plugin.
    const QByteArray maps = FileAt(QStringLiteral("/proc/%1/maps").arg(p.process.processId()));
    EXPECT_FALSE(maps.isEmpty());
    EXPECT_FALSE(maps.contains("/platforms/libq")) << "a platform plugin is loaded";

    p.process.terminate();
    const ProcessRun run = p.Finish();
    out.text += run.out;
    EXPECT_EQ(run.exitCode, 1) << "a job failed: " << run.err.constData();

    // One job per plug-in: the restarts of sim-1 and sim-3 are no jobs.
    std::map<QByteArray, int> jobs;
    for (const QByteArray& line : out.text.split('\n'))
        if (const qsizetype at = line.indexOf(" working SIM"); at > 0)
            ++jobs[line.left(at)];
    EXPECT_EQ(jobs, (std::map<QByteArray, int>{{"sim-1", 1}, {"sim-2", 2}, {"sim-3", 1}})) << out.text.constData();
    // sim-2 failed, stayed in, was left alone until it was taken off, and
    // was tried again only after it was plugged in again.
    const qsizetype firstFail = out.text.indexOf("sim-2 failed -7 (image rejected)");
    const qsizetype removed = out.text.indexOf("sim-2 empty: removed");
    const qsizetype second = out.text.indexOf("sim-2 working SIM0002", out.text.indexOf("sim-2 working SIM0002") + 1);
    EXPECT_TRUE(firstFail > 0 && firstFail < removed && removed < second) << out.text.constData();
    EXPECT_TRUE(out.text.contains("sim-3 done 0 ")) << out.text.constData();
    EXPECT_TRUE(out.text.contains("[done 2, failed 2, yield 50.0 %]")) << out.text.constData();
    EXPECT_TRUE(FlashHolds(flash + QStringLiteral(".1"), image));
    EXPECT_TRUE(FlashHolds(flash + QStringLiteral(".3"), image));
    EXPECT_EQ(p.File("sim-2/LdrError.txt"), "-7\r\n");

    // The record: a line per job, as the history has them.
    const auto record = Records(p.File(kStationLogName));
    ASSERT_EQ(record.size(), 4u) << p.File(kStationLogName).constData();
    EXPECT_EQ(p.File(kStationLogName).left(p.File(kStationLogName).indexOf('\n') + 1),
              "port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds,started,"
              "image_sha256,signing_key,signed_version\r\n");
    const QByteArray sha256 = QCryptographicHash::hash(p.File("fw.s"), QCryptographicHash::Sha256).toHex();
    const auto history = History(p);
    ASSERT_EQ(history.size(), record.size());
    std::multiset<QByteArray> fromRecord, fromHistory;
    for (const auto& r : record) {
        fromRecord.insert(r.at("port") + ',' + r.at("result") + ',' + r.at("usb_serial") + ',' + r.at("amp_serial") +
                          ',' + r.at("version_before") + ',' + r.at("version_after") + ',' + r.at("image_sha256") +
                          ',' + r.at("signing_key") + ',' + r.at("signed_version"));
        EXPECT_EQ(r.at("image_sha256"), sha256);
        EXPECT_TRUE(QDateTime::fromString(QString::fromLatin1(r.at("started")), Qt::ISODate).isValid());
    }
    for (const auto& h : history) {
        fromHistory.insert(h.at("port") + ',' + h.at("result") + ',' + h.at("usb_serial") + ',' + h.at("amp_serial") +
                           ',' + h.at("version_before") + ',' + h.at("version_after") + ',' + h.at("image_sha256") +
                           ',' + h.at("signing_key") + ',' + h.at("signed_version"));
        EXPECT_EQ(h.at("mode"), "station");
        EXPECT_EQ(h.at("job"), "program");
        // The file the station read, not the copy its workers programmed.
        EXPECT_EQ(h.at("file_path"), p.work.filePath(QStringLiteral("fw.s")).toUtf8());
        EXPECT_EQ(h.at("file_crc"), crc.toUtf8());
    }
    EXPECT_EQ(fromRecord, fromHistory);
    EXPECT_EQ(fromRecord.count("sim-1,0,SIM0001,48414C56102030405060708011223344,1.108,1.110," + sha256 + ",,"), 1u);

    // The status lines carry their port.
    std::map<QByteArray, int> results;
    for (const QByteArray& line : StatusLinesOf(run.status)) {
        const std::optional<PortStatusLine> read = ParsePortStatusLine(line.toStdString());
        EXPECT_TRUE(read) << line.constData();
        if (read && read->line.kind == StatusLine::Kind::Result)
            ++results[QByteArray::fromStdString(read->port + " " + std::to_string(read->line.code))];
    }
    EXPECT_EQ(results, (std::map<QByteArray, int>{{"sim-1 0", 1}, {"sim-2 -7", 2}, {"sim-3 0", 1}}));
    EXPECT_EQ(ProcessesWorkingIn(p.work.path()), 0);
}

// Whatever stands in the way of a right start, the station (and a single run
// and a gang, for the image) says why and ends with 2 before any amplifier is
// asked anything. A gang's other refusals: GangRunTest.
TEST(StationProcessTest, AStartThatCannotBeRightTouchesNoAmplifier)
{
    SampleFirmwareOptions file;
    const QString crc = ImageCrcText(Crc16(SampleImage(file)));
    const QString wrong = crc == QLatin1String("1234") ? QStringLiteral("4321") : QStringLiteral("1234");
    struct Case {
        const char* what;
        QStringList args;
        std::function<void(Program&)> prepare;
        QStringList says;   // on standard error
    };
    const QString both = QStringLiteral("the image's CRC-16 is %1, but --expect-crc asks for %2").arg(crc, wrong);
    const Case cases[] = {
        {"a single run of the wrong image", {QStringLiteral("--expect-crc"), wrong, QStringLiteral("fw.s")}, {}, {both}},
        {"a station with the wrong image",
         {QStringLiteral("--expect-crc"), wrong, QStringLiteral("--station"), QStringLiteral("fw.s")}, {}, {both}},
        {"a gang with the wrong image",
         {QStringLiteral("--expect-crc"), wrong, QStringLiteral("--all"), QStringLiteral("fw.s")}, {}, {both}},
        {"a station with a file a run would refuse", {QStringLiteral("--station"), QStringLiteral("bad.s")},
         [](Program& p) {
             SampleFirmwareOptions bad;
             bad.badChecksumAt = 9;
             p.Write(QStringLiteral("bad.s"), MakeSRecordFile(bad));
         },
         {QStringLiteral("refused: a record checksum is wrong")}},
        {"a station whose record is a link", {QStringLiteral("--station"), QStringLiteral("getversion")},
         [](Program& p) {
             p.Write(QStringLiteral("elsewhere"), "someone's\n");
             ASSERT_TRUE(QFile::link(p.work.filePath(QStringLiteral("elsewhere")),
                                     p.work.filePath(QString::fromLatin1(kStationLogName))));
         },
         {QStringLiteral("StationLog.csv is a symbolic link: refused")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Program p(c.args, QString());
        const QString trace = p.work.filePath(QStringLiteral("trace"));
        p.SetEnv(QStringLiteral("HALVO_SIM"), QStringLiteral("amps=2,trace=") + trace);
        p.Write(QStringLiteral("fw.s"), MakeSRecordFile(file));
        if (c.prepare)
            c.prepare(p);
        p.Start();
        const ProcessRun run = p.Finish();
        EXPECT_EQ(run.exitCode, 2) << run.out.constData() << run.err.constData();
        for (const QString& says : c.says)
            EXPECT_TRUE(run.err.contains(says.toUtf8())) << run.err.constData();
        EXPECT_TRUE(run.err.contains("nothing was done")) << run.err.constData();
        for (const char* k : {".1", ".2"})
            EXPECT_TRUE(FileAt(trace + QLatin1String(k)).isEmpty() || FileAt(trace + QLatin1String(k)) == "(missing)")
                << "an amplifier was asked something";
        for (const char* result : {kErrorFileName, kGangResultFileName})
            EXPECT_EQ(p.File(result), "(missing)");
        EXPECT_FALSE(QFileInfo::exists(p.work.filePath(QStringLiteral("sim-1"))));
        if (QFileInfo::exists(p.work.filePath(QStringLiteral("elsewhere")))) {
            EXPECT_EQ(p.File("elsewhere"), "someone's\n");
        }
    }
}

// --config FILE --station --check-config: exit status 0, or 2 with one line
// naming the key or value at fault, and nothing run either way; a start with
// a faulty file is refused with that line alone.
TEST(StationProcessTest, TheStationsConfigurationIsCheckedBeforeAnythingRuns)
{
    const QString crc = ImageCrcText(Crc16(SampleImage({})));
    struct Case {
        const char* what;
        QByteArray text;            // station.conf
        bool check;                 // --check-config, else a start
        int exitCode;
        QByteArray says;            // the line, on standard output (0) or standard error (2)
    };
    const Case cases[] = {
        {"a sound file", "image = fw.s\nexpect-crc = " + crc.toLatin1() + "\nports = sim-2\nstation = bench 7\n", true,
         0, "station.conf: no fault found\n"},
        {"an unknown key", "image = fw.s\nport = sim-2\n", true, 2,
         "halvo-loader: station.conf line 2: unknown key \"port\"\n"},
        {"a selector that names no port", "image = fw.s\nports = /dev/hidraw0\n", true, 2,
         "halvo-loader: station.conf line 2: ports: \"/dev/hidraw0\": a hidraw node names no port for a whole shift; "
         "name the USB port (1-1.4) or serial:TEXT\n"},
        {"the wrong image", "image = fw.s\nexpect-crc = 0000\n", true, 2, "halvo-loader: station.conf: expect-crc: "},
        {"a start with a missing image", "image = gone.s\n", false, 2,
         "halvo-loader: station.conf line 1: image: gone.s: no such file\n"},
        // The release policy's keys are the file's too, for the check and the start alike.
        {"an unsigned image the file requires signed", "image = fw.s\nrequire-signature = yes\n", true, 2,
         "halvo-loader: station.conf: image: "},
        {"a start with an unsigned image the file requires signed", "image = fw.s\nrequire-signature = yes\n", false, 2,
         "halvo-loader: station.conf: image: "},
        {"a policy that is neither yes nor no", "image = fw.s\nallow-older = perhaps\n", true, 2,
         "halvo-loader: station.conf line 2: allow-older: \"perhaps\" is neither yes nor no\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList args{QStringLiteral("--config"), QStringLiteral("station.conf"), QStringLiteral("--station")};
        if (c.check)
            args << QStringLiteral("--check-config");
        Program p(args, QString());
        const QString trace = p.work.filePath(QStringLiteral("trace"));
        p.SetEnv(QStringLiteral("HALVO_SIM"), QStringLiteral("amps=2,trace=") + trace);
        p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
        p.Write(QStringLiteral("station.conf"), c.text.toStdString());
        p.Start();
        const ProcessRun run = p.Finish();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.constData() << run.err.constData();
        if (c.exitCode == 0) {
            EXPECT_EQ(run.out, c.says);
            EXPECT_EQ(run.err, QByteArray());
        } else {
            EXPECT_TRUE(run.err.startsWith(c.says)) << run.err.constData();
            EXPECT_EQ(run.err.count('\n'), 1) << "one line: " << run.err.constData();
            EXPECT_EQ(run.out, QByteArray());
        }
        for (const char* k : {".1", ".2"})
            EXPECT_TRUE(FileAt(trace + QLatin1String(k)).isEmpty() || FileAt(trace + QLatin1String(k)) == "(missing)")
                << "an amplifier was asked something";
        EXPECT_EQ(p.File(kStationLogName), "(missing)");
    }
}

// The station as its service runs it: its image, ports and name from the
// file, which its workers read too (the history's rows carry its name).
TEST(StationProcessTest, TheConfigurationSetsUpTheStationAndItsWorkers)
{
    Program p({QStringLiteral("--config"), QStringLiteral("etc/station.conf"), QStringLiteral("--station")},
              QStringLiteral("amps=2"));
    ASSERT_TRUE(QDir(p.work.path()).mkdir(QStringLiteral("etc")));
    p.Write(QStringLiteral("etc/station.conf"), "image = getversion\nports = serial:SIM0002\nstation = bench 7\n");
    p.Start();
    Output out{p};
    ASSERT_TRUE(out.waitFor("sim-2 done 0 ", 1, 60000)) << out.text.constData();
    ASSERT_TRUE(out.waitFor("sim-1: an amplifier arrived (USB serial SIM0001) on a port this station does not take: "
                            "left alone")) << out.text.constData();
    p.process.terminate();
    const ProcessRun run = p.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_FALSE(QFileInfo::exists(p.work.filePath(QStringLiteral("sim-1"))));
    const auto history = History(p);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].at("port"), "sim-2");
    EXPECT_EQ(history[0].at("station"), "bench 7");
    EXPECT_EQ(Records(p.File(kStationLogName)).size(), 1u);
}

// A station that systemd runs (a notify socket of the test's own here) and
// starts again after it was killed goes on with its shift: the amplifier done
// before is left alone, the one whose programming was cut off is programmed
// again as if newly plugged in, the record holds each job the station saw end
// once, and the history's rows stay as the first life left them, the cut-off
// job's as its worker ended it.
TEST(StationProcessTest, AStationKilledAndStartedAgainGoesOnWithItsShift)
{
    const QString crc = ImageCrcText(Crc16(SampleImage({})));
    Program p({QStringLiteral("--station"), QStringLiteral("fw.s")}, QStringLiteral("amps=2,2:arrive=2000"));
    p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    const QString notify = p.runtime.filePath(QStringLiteral("notify"));
    const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, qPrintable(notify), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(manager, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    p.SetEnv(QStringLiteral("NOTIFY_SOCKET"), notify);
    p.Start();
    {
        Output out{p};
        ASSERT_TRUE(out.waitFor("sim-1 done 0 ", 1, 60000)) << out.text.constData();
        ASSERT_TRUE(out.waitFor("sim-2 working programming", 1, 60000)) << out.text.constData();
    }
    ::kill(pid_t(p.process.processId()), SIGKILL);
    p.Finish();
    // The worker whose station went ends its job by itself: a programming run
    // and the wait for the amplifier's return at most.
    QElapsedTimer t;
    t.start();
    while (ProcessesWorkingIn(p.work.path()) > 0 && t.elapsed() < 60000)
        QThread::msleep(50);
    ASSERT_EQ(ProcessesWorkingIn(p.work.path()), 0);
    ASSERT_EQ(Records(p.File(kStationLogName)).size(), 1u);
    ASSERT_NE(p.File("StationShift.json"), "(missing)");
    // The rows as the first life left them: sim-1's job, and sim-2's as its
    // worker ended it (on its own once its station had gone).
    const auto before = History(p);
    ASSERT_EQ(before.size(), 2u);

    p.Start();
    Output out{p};
    ASSERT_TRUE(out.waitFor("sim-2 done 0 ", 1, 60000)) << out.text.constData();
    EXPECT_TRUE(out.text.contains("Going on with the shift an earlier start of the station began: done 1, failed 0, "
                                  "yield 100.0 %")) << out.text.constData();
    EXPECT_TRUE(out.text.contains("sim-1: the job on this amplifier (USB serial SIM0001) ended before the station "
                                  "started again")) << out.text.constData();
    EXPECT_FALSE(out.text.contains("sim-1 working")) << out.text.constData();
    p.process.terminate();
    const ProcessRun run = p.Finish();
    ::close(manager);
    EXPECT_EQ(run.exitCode, 0) << "every job of the shift was done: " << run.err.constData();
    EXPECT_TRUE((out.text + run.out).contains("The station has ended: 2 job(s), done 2, failed 0, yield 100.0 %"))
        << (out.text + run.out).constData();
    EXPECT_EQ(p.File("StationShift.json"), "(missing)") << "the shift has ended";

    const auto record = Records(p.File(kStationLogName));
    ASSERT_EQ(record.size(), 2u) << p.File(kStationLogName).constData();
    EXPECT_EQ(record[0].at("port") + record[1].at("port"), "sim-1sim-2");
    EXPECT_EQ(record[1].at("result"), "0");
    // One row more, the new job's on sim-2; the rows before are as they were.
    const auto after = History(p);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].at("port"), "sim-2");
    EXPECT_EQ(after[0].at("result"), "0");
    EXPECT_EQ(std::vector(after.begin() + 1, after.end()), before);
}

// Stop: the running jobs end as they would, an amplifier plugged in meanwhile
// is left alone, and the shift's jobs decide the exit status. A second signal
// aborts the running jobs, each with -4.
TEST(StationProcessTest, StopLetsTheRunningJobsEndAndASecondSignalAbortsThem)
{
    struct Case {
        const char* what;
        int interruptions;
        int exitCode;
        QByteArray sim1;   // its record line's start
    };
    const Case cases[] = {
        {"one signal: stop", 1, 0, "sim-1,0,done,SIM0001,"},
        {"two signals: abort", 2, 1, "sim-1,-4,aborted,SIM0001,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Program p({QStringLiteral("--station"), QStringLiteral("fw.s")}, QStringLiteral("amps=2,2:arrive=4000"), true);
        p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
        p.Start();
        Output out{p};
        ASSERT_TRUE(out.waitFor("sim-1 working programming")) << out.text.constData();
        p.process.terminate();
        ASSERT_TRUE(out.waitFor("Stopping: no new job starts; the 1 running job(s) end first")) << out.text.constData();
        if (c.interruptions == 2) {
            p.process.terminate();
            ASSERT_TRUE(out.waitFor("Aborting the 1 running job(s)")) << out.text.constData();
        } else {
            ASSERT_TRUE(out.waitFor("sim-2: an amplifier arrived (USB serial SIM0002) while the station is stopping: "
                                    "left alone"))
                << out.text.constData();
        }
        const ProcessRun run = p.Finish();
        out.text += run.out;
        EXPECT_EQ(run.exitCode, c.exitCode) << out.text.constData() << run.err.constData();
        const QByteArray record = p.File(kStationLogName);
        EXPECT_EQ(record.count('\n'), 2) << record.constData();
        EXPECT_TRUE(record.contains("\n" + c.sim1)) << record.constData();
        EXPECT_FALSE(out.text.contains("sim-2 working")) << out.text.constData();
        EXPECT_TRUE(out.text.contains("The station has ended: 1 job(s)")) << out.text.constData();
        EXPECT_EQ(ProcessesWorkingIn(p.work.path()), 0);
    }
}

// The image read at the start is the shift's: a file replaced meanwhile is
// said, and the next amplifier still gets the image the station read. A
// station killed outright takes its workers with it, and its record keeps
// every line written before.
TEST(StationProcessTest, TheImageReadAtTheStartIsProgrammedAllShiftAndACrashLosesNoLine)
{
    SampleFirmwareOptions first;
    first.version = "1.110";
    SampleFirmwareOptions other;
    other.version = "1.111";
    Program p({QStringLiteral("--station"), QStringLiteral("fw.s")}, QString());
    const QString flash = p.work.filePath(QStringLiteral("flash"));
    p.SetEnv(QStringLiteral("HALVO_SIM"), QStringLiteral("amps=3,2:arrive=5000,3:arrive=14000,flash-out=") + flash);
    p.Write(QStringLiteral("fw.s"), MakeSRecordFile(first));
    p.Start();
    Output out{p};
    ASSERT_TRUE(out.waitFor("sim-1 working programming")) << out.text.constData();
    // Another file in its place, as a copy over it would leave it.
    p.Write(QStringLiteral("fw.s.new"), MakeSRecordFile(other));
    ASSERT_EQ(::rename(qPrintable(p.work.filePath(QStringLiteral("fw.s.new"))),
                       qPrintable(p.work.filePath(QStringLiteral("fw.s")))),
              0);
    ASSERT_TRUE(out.waitFor("sim-2 working programming")) << out.text.constData();
    EXPECT_TRUE(out.text.contains("fw.s changed on disk after the station read it: the station keeps programming "
                                  "the image it read at its start"))
        << out.text.constData();
    ASSERT_TRUE(out.waitFor("sim-2 done 0 ", 1, 40000)) << out.text.constData();
    // However loaded the machine, sim-1's job has ended by now too.
    ASSERT_TRUE(out.waitFor("sim-1 done 0 ", 1, 40000)) << out.text.constData();
    EXPECT_TRUE(FlashHolds(flash + QStringLiteral(".1"), SampleImage(first)));
    EXPECT_TRUE(FlashHolds(flash + QStringLiteral(".2"), SampleImage(first)));
    EXPECT_FALSE(FlashHolds(flash + QStringLiteral(".2"), SampleImage(other)));

    ASSERT_TRUE(out.waitFor("sim-3 working programming", 1, 30000)) << out.text.constData();
    ::kill(pid_t(p.process.processId()), SIGKILL);
    p.Finish();
    const auto record = Records(p.File(kStationLogName));
    ASSERT_EQ(record.size(), 2u) << p.File(kStationLogName).constData();
    EXPECT_EQ(record[0].at("port") + record[1].at("port"), "sim-1sim-2");
    // The workers go with their station.
    QElapsedTimer t;
    t.start();
    while (ProcessesWorkingIn(p.work.path()) > 0 && t.elapsed() < 10000)
        QThread::msleep(50);
    EXPECT_EQ(ProcessesWorkingIn(p.work.path()), 0);
}

} // namespace
} // namespace halvo::test
