// The station's own parts: a port's state machine as a table of events and
// states, the record of the shift, the image kept for it, the guard against
// the wrong image, and its lines.

#include "core/FileCheck.h"
#include "core/NativePath.h"
#include "core/ProgramFiles.h"
#include "line/ImageGuard.h"
#include "line/StationImage.h"
#include "line/StationLines.h"
#include "line/StationLog.h"
#include "line/StationPort.h"
#include "protocol/Crc16.h"
#include "tests/support/InFolder.h"
#include "tools/SampleFirmware.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo {
namespace {

using Kind = PortEvent::Kind;

// Tests the parts of a station one by one, without a running station. The port machine is stepped
// through scripted events that carry their own times, so nothing waits on a clock. The record and
// image tests work on real files in the test's folder and compare what is left on disk, including
// after a refusal or a failed write. Finished, SignedImage and kStarted supply fixed outcomes,
// verdicts and times, which lets whole lines be compared byte for byte. The guard and the result
// line are checked on values filled in by hand.
struct Step {
    Kind kind;
    int64_t atMs;
    PortAction action;   // what the station must do
    PortState state;     // the state after it
    bool stopping = false;
    bool succeeded = false;
    bool returned = false;
    // Empty for an ordinary arrival; true or false tells that this amplifier's job had already
    // ended done or failed.
    std::optional<bool> endedBefore = {};
};

Step Arrive(int64_t at, PortAction action, PortState state, bool stopping = false)
{
    // The helpers fill Step by position, so a field added or moved in the middle of it would shift
    // these values without a word where the types allow it.
    return {Kind::Arrival, at, action, state, stopping};
}
// The amplifier whose job ended before the station's process started again.
Step ArriveEnded(int64_t at, bool succeeded, PortState state)
{
    // The three false values stand for stopping, succeeded and returned, and are there only to
    // reach endedBefore.
    return {Kind::Arrival, at, PortAction::None, state, false, false, false, succeeded};
}
// Removals, ends of jobs and ticks have PortAction::None built in: in these tables only an arrival
// may call for an action.
Step Remove(int64_t at, PortState state) { return {Kind::Removal, at, PortAction::None, state}; }
// With returned set, the worker saw the amplifier come back from its restart. The station may hear
// the removal and arrival of that restart later, and must not take them for an operator's.
Step End(int64_t at, bool succeeded, bool returned, PortState state)
{
    return {Kind::JobEnded, at, PortAction::None, state, false, succeeded, returned};
}
Step Tick(int64_t at, PortState state) { return {Kind::Tick, at, PortAction::None, state}; }

constexpr PortAction kNone = PortAction::None;
constexpr PortAction kJob = PortAction::StartJob;
constexpr PortState kEmpty = PortState::Empty;
constexpr PortState kWorking = PortState::Working;
constexpr PortState kDone = PortState::Done;
constexpr PortState kFailed = PortState::Failed;

TEST(PortMachineTest, EveryPlugInIsOneJobAndNothingElseIs)
{
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // The echo is counted from the end of the job, not from the restart. For a job ended at 11500,
    // a tick or a removal at exactly 11500 + echo already finds the window closed and leaves the
    // port empty.
    const int64_t echo = PortMachine::kRestartEchoMs;
    // What was heard during the job decides what is still owed after it. In the first case the
    // removal at 10000 and the arrival at 11000 both come before the end at 11500, so the removal
    // at 30000 is a real one. In the second neither was heard, so the removal at 11600 keeps the
    // port done and the arrival at 11700 starts no job; only the removal at 20000 empties it.
    const Case cases[] = {
        {"programmed, its restart heard while the job runs, taken off, the next one plugged in",
         {Arrive(0, kJob, kWorking), Remove(10000, kWorking), Arrive(11000, kNone, kWorking),
          End(11500, true, true, kDone), Remove(30000, kEmpty), Arrive(31000, kJob, kWorking)}},
        {"the restart heard only after the worker saw the return is still the job's",
         {Arrive(0, kJob, kWorking), End(11500, true, true, kDone), Remove(11600, kDone), Arrive(11700, kNone, kDone),
          Remove(20000, kEmpty)}},
        {"its removal heard during the job, its return after it",
         {Arrive(0, kJob, kWorking), Remove(10000, kWorking), End(11500, true, true, kDone),
          Arrive(11600, kNone, kDone), Remove(20000, kEmpty)}},
        {"a failed one left plugged in is left alone until it is unplugged and plugged in",
         {Arrive(0, kJob, kWorking), End(10000, false, false, kFailed), Arrive(10100, kNone, kFailed),
          Tick(60000, kFailed), Remove(70000, kEmpty), Arrive(71000, kJob, kWorking)}},
        {"pulled out in the middle of its job: the port is empty when the job ends",
         {Arrive(0, kJob, kWorking), Remove(4000, kWorking), End(4200, false, false, kEmpty),
          Arrive(9000, kJob, kWorking)}},
        {"pulled out and back in the middle of its job: the job ends failed, and the amplifier is left alone",
         {Arrive(0, kJob, kWorking), Remove(4000, kWorking), Arrive(4500, kNone, kWorking),
          End(5000, false, false, kFailed), Remove(9000, kEmpty)}},
        {"getversion: no restart, nothing owed",
         {Arrive(0, kJob, kWorking), End(900, true, false, kDone), Remove(5000, kEmpty), Arrive(5100, kJob, kWorking)}},
        {"a return that never comes runs out, and the port is empty",
         {Arrive(0, kJob, kWorking), End(11500, true, true, kDone), Remove(11600, kDone),
          Tick(11500 + echo, kEmpty), Arrive(11500 + echo + 1, kJob, kWorking)}},
        {"a restart the station heard nothing of by the end of the echo: what follows is an operator's",
         {Arrive(0, kJob, kWorking), End(11500, true, true, kDone), Remove(11500 + echo, kEmpty),
          Arrive(11500 + echo + 100, kJob, kWorking)}},
        {"an arrival while stopping is left alone, on an empty port and after a removal",
         {Arrive(0, PortAction::LeftAlone, kEmpty, true), Remove(100, kEmpty), Arrive(200, kJob, kWorking),
          End(900, true, false, kDone), Remove(1000, kEmpty), Arrive(1100, PortAction::LeftAlone, kEmpty, true)}},
        {"found again after a restart of the station: done or failed, no job, until it is taken off",
         {ArriveEnded(0, true, kDone), Arrive(10, kNone, kDone), Remove(5000, kEmpty), Arrive(6000, kJob, kWorking),
          End(7000, true, false, kDone), Remove(8000, kEmpty), ArriveEnded(9000, false, kFailed),
          Remove(9500, kEmpty), Arrive(9600, kJob, kWorking)}},
        {"the same amplifier announced twice starts one job",
         {Arrive(0, kJob, kWorking), Arrive(10, kNone, kWorking), End(900, true, false, kDone), Arrive(1000, kNone, kDone)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each case keeps the cases apart, while within a case the state carries
        // over from step to step.
        PortMachine machine;
        int n = 0;
        for (const Step& s : c.steps) {
            // The trace counts steps from 0, so a failure names the position in the case's list.
            SCOPED_TRACE(n++);
            PortEvent e{s.kind, s.atMs};
            e.stopping = s.stopping;
            e.succeeded = s.succeeded;
            e.returned = s.returned;
            e.endedBefore = s.endedBefore;
            EXPECT_EQ(machine.step(e), s.action);
            EXPECT_EQ(machine.state(), s.state) << PortStateName(machine.state());
        }
    }
}

TEST(PortMachineTest, ATickIsAskedForOnlyWhileARestartIsOwed)
{
    PortMachine machine;
    machine.step({Kind::Arrival, 0});
    // While the job runs the machine needs no timer: the wait for a restart begins only when the
    // job ends.
    EXPECT_FALSE(machine.nextTickMs());
    PortEvent end{Kind::JobEnded, 1000};
    // The job saw its amplifier return, but the machine has heard neither the removal nor the
    // arrival, so both are owed.
    end.succeeded = end.returned = true;
    machine.step(end);
    EXPECT_EQ(machine.nextTickMs(), 1000 + PortMachine::kRestartEchoMs);
    machine.step({Kind::Removal, 1100});
    machine.step({Kind::Arrival, 1200});
    // Both halves of the restart have now been heard, 100 and 200 ms after the end, so the timer
    // is dropped before it runs out and the amplifier counts as present.
    EXPECT_FALSE(machine.nextTickMs());
    EXPECT_TRUE(machine.present());
}

using test::InFolder;

// A result of 0 gives exit status 0 and a version afterwards; any other gives status 1 and none.
// The amplifier's own serial is not set, which is why the amp_serial column is empty in every
// expected line. The 10400 ms appear as 10.4.
WorkerOutcome Finished(const char* port, int result, const char* serial)
{
    WorkerOutcome o;
    o.amp.port = QString::fromLatin1(port);
    o.amp.usbSerial = QString::fromLatin1(serial);
    o.result = result;
    o.exitStatus = result == 0 ? 0 : 1;
    o.versionBefore = QStringLiteral("1.108");
    o.versionAfter = result == 0 ? QStringLiteral("1.110") : QString();
    o.seconds = std::chrono::milliseconds(10400);
    return o;
}

// Given in UTC so that the expected times end in Z and do not depend on the time zone of the
// machine that runs the tests.
const QDateTime kStarted(QDate(2024, 5, 1), QTime(12, 0, 0), Qt::UTC);

using StationLogTest = InFolder;

// Its hash, key and signed version fill the last three columns of the record.
ReleaseVerdict SignedImage()
{
    ReleaseVerdict image;
    image.kind = ReleaseVerdict::Kind::Signed;
    image.sha256 = QString(64, u'5');
    image.keyId = QStringLiteral("DA40FE61967F8AB");
    image.signedVersion = QStringLiteral("1.110");
    return image;
}

TEST_F(StationLogTest, EachJobIsALineAddedToTheRecordOfEveryShift)
{
    const QByteArray header = "port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds,started,"
                              "image_sha256,signing_key,signed_version\r\n";
    // An image without a signature still has its hash written; only the key and version columns
    // stay empty.
    ReleaseVerdict unsigned_;
    unsigned_.sha256 = QString(64, u'0');
    QString why;
    {
        // The log lives in a block of its own because it must be closed before the same record is
        // opened again: a second open is refused while the first holds it.
        auto log = StationLog::Open(QString::fromLatin1(kStationLogName), &why);
        ASSERT_TRUE(log) << qPrintable(why);
        EXPECT_FALSE(log->olderColumns());
        EXPECT_EQ(Read(kStationLogName), header) << "the header is there before the first job";
        ASSERT_TRUE(log->append(Finished("sim-1", 0, "SIM0001"), kStarted, SignedImage(), &why));
        ASSERT_TRUE(log->append(Finished("sim-2", -7, "A,\"B\""), kStarted.addSecs(5), unsigned_, &why));
    }
    // The serial A,"B" holds a comma and quotes, so it is written in quotes with the inner ones
    // doubled; left bare, it would split into two columns.
    const QByteArray first = header + "sim-1,0,done,SIM0001,,1.108,1.110,10.4,2024-05-01T12:00:00Z," +
                             QByteArray(64, '5') + ",DA40FE61967F8AB,1.110\r\n" +
                             "sim-2,-7,image rejected,\"A,\"\"B\"\"\",,1.108,,10.4,2024-05-01T12:00:05Z," +
                             QByteArray(64, '0') + ",,\r\n";
    EXPECT_EQ(Read(kStationLogName), first);
    // The next shift adds to it; a line a crash cut short ends before the next.
    Write(kStationLogName, first + "sim-3,0,do");
    {
        auto log = StationLog::Open(QString::fromLatin1(kStationLogName), &why);
        ASSERT_TRUE(log) << qPrintable(why);
        ASSERT_TRUE(log->append(Finished("sim-3", 0, "SIM0003"), kStarted.addSecs(60), ReleaseVerdict{}, &why));
    }
    // The cut line is kept and merely ended, so the new job starts on a line of its own. An empty
    // verdict leaves the three image columns blank, hence the three commas at the end.
    EXPECT_EQ(Read(kStationLogName), first + "sim-3,0,do\r\nsim-3,0,done,SIM0003,,1.108,1.110,10.4,2024-05-01T12:01:00Z,,,\r\n");
}

// A record an older version began keeps its columns, and the station says
// once that its lines go on without the image's.
TEST_F(StationLogTest, ARecordBegunBeforeTheImagesColumnsGoesOnInItsOwn)
{
    // This header has nine columns, without the three for the image.
    const QByteArray older = "port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds,started\r\n"
                             "sim-1,0,done,SIM0001,,1.108,1.110,10.4,2024-05-01T12:00:00Z\r\n";
    Write(kStationLogName, older);
    QString why;
    auto log = StationLog::Open(QString::fromLatin1(kStationLogName), &why);
    ASSERT_TRUE(log) << qPrintable(why);
    const std::optional<QString> said = log->olderColumns();
    ASSERT_TRUE(said);
    EXPECT_TRUE(said->contains(QLatin1String("older version"))) << qPrintable(*said);
    // A signed image is passed on purpose: its values must be dropped, since a line of twelve
    // fields under a header of nine would no longer match it.
    ASSERT_TRUE(log->append(Finished("sim-2", 0, "SIM0002"), kStarted.addSecs(5), SignedImage(), &why));
    EXPECT_EQ(Read(kStationLogName), older + "sim-2,0,done,SIM0002,,1.108,1.110,10.4,2024-05-01T12:00:05Z\r\n");
}

// A disk that fills in the middle of a line: the line fails and leaves
// nothing of itself, and the next one, once there is room, is whole. The
// file-size limit stands in for the full disk.
TEST_F(StationLogTest, ALineThatDoesNotFitLeavesNoPartOfItself)
{
    QString why;
    auto log = StationLog::Open(QString::fromLatin1(kStationLogName), &why);
    ASSERT_TRUE(log) << qPrintable(why);
    ASSERT_TRUE(log->append(Finished("sim-1", 0, "SIM0001"), kStarted, ReleaseVerdict{}, &why));
    const QByteArray before = Read(kStationLogName);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Passing the file-size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored the write fails with an error instead, and the log can report it.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    // Only the soft limit is lowered, so the process may raise it again without special rights.
    // Twenty bytes are fewer than the line needs, so the write can begin but not finish.
    tight.rlim_cur = rlim_t(before.size() + 20);   // room for part of the next line
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The result is only stored here. An ASSERT before the limit and the handler are restored
    // could leave the test early and keep both in force for the tests after it.
    const bool written = log->append(Finished("sim-2", 0, "SIM0002"), kStarted.addSecs(5), ReleaseVerdict{}, &why);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    EXPECT_TRUE(why.startsWith(QStringLiteral("Unable to write to ")) && why.contains(QLatin1String("large")))
        << qPrintable(why);
    EXPECT_EQ(Read(kStationLogName), before);
    // The same open log is used again, which shows that one failed line does not spoil it for the
    // next.
    ASSERT_TRUE(log->append(Finished("sim-3", 0, "SIM0003"), kStarted.addSecs(10), ReleaseVerdict{}, &why)) << qPrintable(why);
    EXPECT_EQ(Read(kStationLogName), before + "sim-3,0,done,SIM0003,,1.108,1.110,10.4,2024-05-01T12:00:10Z,,,\r\n");
}

TEST_F(StationLogTest, ARecordThatIsNotTheStationsOwnIsRefused)
{
    struct Case {
        const char* what;
        std::function<void(InFolder&)> make;
        const char* says;
        // The default is what the fixture's Read is expected to give for a file that does not
        // exist, so a case without a target also checks that none was created.
        const char* target = "(missing)";   // what a link points to afterwards
        // Null leaves the file at the name unchecked, as for the links and the folder.
        const char* kept = nullptr;          // what a file at the name holds afterwards
    };
    const Case cases[] = {
        {"a link to someone's file",
         [](InFolder& t) {
             t.Write("target", "someone's\n");
             ASSERT_TRUE(QFile::link(t.Path("target"), t.Path(kStationLogName)));
         },
         "is a symbolic link: refused", "someone's\n"},
        {"a dangling link",
         [](InFolder& t) { ASSERT_TRUE(QFile::link(t.Path("target"), t.Path(kStationLogName))); },
         "is a symbolic link: refused"},
        {"a folder", [](InFolder& t) { ASSERT_TRUE(QDir(t.dir.path()).mkdir(QString::fromLatin1(kStationLogName))); },
         "is not a file: refused"},
        {"another user's file",
         [](InFolder& t) {
             t.Write(kStationLogName, "");
             ASSERT_EQ(::chown(qPrintable(t.Path(kStationLogName)), ::geteuid() + 1, ::getegid()), 0);
         },
         "belongs to another user"},
        {"a file of something else", [](InFolder& t) { t.Write(kStationLogName, "name,price\r\nbolt,3\r\n"); },
         "holds something other than a station's record", "(missing)", "name,price\r\nbolt,3\r\n"},
        {"something else without a line end", [](InFolder& t) { t.Write(kStationLogName, "name,price"); },
         "holds something other than a station's record", "(missing)", "name,price"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (QByteArray(c.what).contains("another user") && ::geteuid() != 0)
            continue;   // only root can give a file away
        // The current folder is itself deleted here, so it has to be made and entered again;
        // otherwise the relative record name would lead nowhere. This also clears away the link,
        // folder or file of the case before.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        QDir::setCurrent(dir.path());
        // An ASSERT that fails inside one of these functions returns from that function only, and
        // the loop goes on with the checks below.
        c.make(*this);
        QString why;
        EXPECT_FALSE(StationLog::Open(QString::fromLatin1(kStationLogName), &why));
        EXPECT_TRUE(why.contains(QLatin1String(c.says))) << qPrintable(why);
        EXPECT_TRUE(why.startsWith(u'/') && why.contains(QLatin1String("/StationLog.csv")))
            << "names the absolute path: " << qPrintable(why);
        EXPECT_EQ(Read("target"), c.target) << "what a link points to is never written, nor made";
        if (c.kept) {
            EXPECT_EQ(Read(kStationLogName), c.kept);
        }
    }
    // Two stations in one folder: the second is refused while the first writes.
    QDir(dir.path()).removeRecursively();
    QDir().mkpath(dir.path());
    QDir::setCurrent(dir.path());
    QString why;
    // This log must stay in scope while the second open is tried, since the refusal rests on its
    // still being open.
    auto first = StationLog::Open(QString::fromLatin1(kStationLogName), &why);
    ASSERT_TRUE(first) << qPrintable(why);
    EXPECT_FALSE(StationLog::Open(QString::fromLatin1(kStationLogName), &why));
    EXPECT_TRUE(why.contains(QLatin1String("is being written by another station"))) << qPrintable(why);
}

using StationImageTest = InFolder;

TEST_F(StationImageTest, TheImageReadAtTheStartIsTheOneKeptWhateverTheFileBecomes)
{
    SampleFirmwareOptions options;
    options.version = "1.110";
    const std::string text = MakeSRecordFile(options);
    Write("fw.s", QByteArray::fromStdString(text));
    QString why;
    // Read takes the bytes once; everything below checks that the path, the verdict and the copy
    // go on describing those bytes and not the file's later content.
    auto image = StationImage::Read(QStringLiteral("fw.s"), ReleaseSettings{}, &why);
    ASSERT_TRUE(image) << qPrintable(why);
    EXPECT_EQ(image->path(), Path("fw.s"));
    EXPECT_TRUE(image->check().accepted);
    EXPECT_EQ(image->check().imageCrc, Crc16(SampleImage(options)));
    EXPECT_EQ(image->check().version, QStringLiteral("1.110"));
    // The copy: the same bytes and name, in a folder nobody else may enter.
    const QString copy = image->copy();
    EXPECT_NE(copy, Path("fw.s"));
    EXPECT_TRUE(copy.endsWith(QLatin1String("/fw.s")));
    QFile kept(copy);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll().toStdString(), text);
    struct stat folder = {};
    ASSERT_EQ(::stat(qPrintable(QFileInfo(copy).path()), &folder), 0);
    // The mask keeps the permission bits alone; 0700 leaves the group and others no access to the
    // folder.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_FALSE(image->changeOnDisk()) << "nothing changed yet";

    // Another file in its place: said once, the copy untouched.
    SampleFirmwareOptions other = options;
    // Another version gives the file other content under the same name, which is the change the
    // station has to notice.
    other.version = "1.111";
    Write("fw.s", QByteArray::fromStdString(MakeSRecordFile(other)));
    // Asking also marks the change as told, so the call has an effect and its answer is stored; a
    // second call would give nothing.
    const std::optional<QString> change = image->changeOnDisk();
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->contains(QStringLiteral("changed on disk"))) << qPrintable(*change);
    EXPECT_TRUE(change->contains(ImageCrcText(image->check().imageCrc))) << qPrintable(*change);
    EXPECT_FALSE(image->changeOnDisk()) << "said once";
    EXPECT_EQ(CheckFirmwareFile(copy, ReleaseSettings{}).imageCrc, Crc16(SampleImage(options)));
    // The removal is a new change, so it is told once more although the replacement was already
    // reported, and then not again.
    QFile::remove(Path("fw.s"));
    ASSERT_TRUE(image->changeOnDisk());
    EXPECT_FALSE(image->changeOnDisk());

    // Destroying the image deletes the copy and its folder, so a path got from copy() is of no use
    // after this; the string is kept only to look for what remains.
    image.reset();
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(copy).path())) << "the station's folder goes with it";
}

// Two outcomes are told apart. A file that cannot be opened gives no image and fills why; one that
// opens but is no firmware gives an image whose check is not accepted and carries the refusal. A
// caller therefore has to look at check() even when Read succeeds.
TEST_F(StationImageTest, AFileThatCannotBeReadOrIsNoFirmwareIsSaid)
{
    QString why;
    EXPECT_FALSE(StationImage::Read(QStringLiteral("missing.s"), ReleaseSettings{}, &why));
    EXPECT_TRUE(why.contains(Path("missing.s")) && why.contains(QLatin1String("No such file"))) << qPrintable(why);
    Write("short.s", "S30500000000FA\r\n");
    auto image = StationImage::Read(QStringLiteral("short.s"), ReleaseSettings{}, &why);
    ASSERT_TRUE(image) << qPrintable(why);
    EXPECT_FALSE(image->check().accepted);
    EXPECT_TRUE(image->check().refusal.contains(QLatin1String("size"))) << qPrintable(image->check().refusal);
    // Far too large to be firmware: not even read, refused as --check refuses it.
    {
        QFile huge(Path("huge.s"));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        // One byte past the limit is the smallest size that must be refused unread. The block
        // closes the file before Read looks at it.
        ASSERT_TRUE(huge.resize(kLargestFirmwareRead + 1));   // sparse: no room taken
    }
    image = StationImage::Read(QStringLiteral("huge.s"), ReleaseSettings{}, &why);
    ASSERT_TRUE(image) << qPrintable(why);
    EXPECT_FALSE(image->check().accepted);
    EXPECT_EQ(image->check().resultCode(), -2);
    // The text is compared with that of ExamineFirmwareFile, so the station and the plain check
    // cannot come to word the same refusal differently.
    EXPECT_EQ(image->check().refusal, ExamineFirmwareFile(Path("huge.s")).refusal);
}

TEST(ImageGuardTest, ExpectCrcTakesWhatCheckPrintsAndRefusesEveryOtherImage)
{
    // Either case is taken, with or without 0x, and short values count as having leading zeros:
    // 00a is 0x000A. Five digits, a sign, a bare prefix and an empty text give no value, rather
    // than a number cut down to fit 16 bits.
    const std::pair<const char*, std::optional<uint16_t>> values[] = {
        {"D4E0", 0xD4E0}, {"d4e0", 0xD4E0}, {"0xD4E0", 0xD4E0}, {"00a", 0x000A}, {"", std::nullopt},
        {"D4E0F", std::nullopt}, {"G123", std::nullopt}, {"-1", std::nullopt}, {"0x", std::nullopt}};
    for (const auto& [text, crc] : values)
        EXPECT_EQ(ParseImageCrc(QString::fromLatin1(text)), crc) << text;
    // The text is padded to four upper-case digits, so 0x0A becomes 000A.
    EXPECT_EQ(ImageCrcText(0x0A), QStringLiteral("000A"));

    FileCheck check;
    check.accepted = true;
    check.imageCrc = 0xD4E0;
    // An empty answer means the image may be used; a text is the reason for refusing it.
    EXPECT_FALSE(RefuseUnexpectedImage(QStringLiteral("/f/fw.s"), check, 0xD4E0));
    const std::optional<QString> wrong = RefuseUnexpectedImage(QStringLiteral("/f/fw.s"), check, 0x1234);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(*wrong, QStringLiteral("/f/fw.s: the image's CRC-16 is D4E0, but --expect-crc asks for 1234"));
    check.accepted = false;
    check.refusal = QStringLiteral("a record checksum is wrong (result -2)");
    // The CRC still matches here, but an image that failed its check is refused all the same, and
    // the message gives both the CRC asked for and the reason of the check.
    const std::optional<QString> none = RefuseUnexpectedImage(QStringLiteral("/f/fw.s"), check, 0xD4E0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->contains(QLatin1String("D4E0")) && none->contains(check.refusal)) << qPrintable(*none);
}

TEST(StationLinesTest, AResultLineSaysTheJobAndTheShiftSoFar)
{
    StationPort port;
    port.port = QStringLiteral("sim-2");
    port.job = Finished("sim-2", 0, "SIM0002");
    StationCounts counts;
    // The counts are printed as given, so they must already include the job on the line. The yield
    // is done out of all ended jobs: 3 of 4 is 75.0 %, and 3 of 5 below is 60.0 %.
    counts.done = 3;
    counts.failed = 1;
    EXPECT_EQ(StationLines::ResultLine(port, counts),
              QStringLiteral("sim-2 done 0 10.4 s SIM0002  [done 3, failed 1, yield 75.0 %]"));
    port.job = Finished("sim-2", -7, "SIM0002");
    counts.failed = 2;
    EXPECT_EQ(StationLines::ResultLine(port, counts),
              QStringLiteral("sim-2 failed -7 (image rejected) 10.4 s SIM0002  [done 3, failed 2, yield 60.0 %]"));
    // A worker ended by a signal leaves neither a result nor an exit status, so both are cleared
    // to make the line fall back on the signal.
    port.job.result.reset();
    port.job.exitStatus.reset();
    port.job.signal = 9;
    // With no job counted there is nothing to divide by, so the yield is shown as a dash and not
    // as a number.
    EXPECT_EQ(StationLines::ResultLine(port, StationCounts{}),
              QStringLiteral("sim-2 failed (worker ended by signal 9) 10.4 s SIM0002  [done 0, failed 0, yield -]"));
}

} // namespace
} // namespace halvo
