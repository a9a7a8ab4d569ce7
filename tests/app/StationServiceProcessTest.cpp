// The station as systemd runs it, through the real program on simulated
// amplifiers, without systemd: the test's own datagram socket is the notify
// socket (NOTIFY_SOCKET, WATCHDOG_USEC), and its own socket the journal's
// (HALVO_JOURNAL_SOCKET, with JOURNAL_STREAM naming the program's standard
// error). On the machine's own time.

#include "core/FileCheck.h"
#include "line/StationLog.h"
#include "line/StationService.h"
#include "protocol/Crc16.h"
#include "systemd/Journal.h"
#include "tests/app/ProgramRunner.h"
#include "tools/SampleFirmware.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <csignal>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace halvo::test {
namespace {

// A datagram socket of the test's own, bound in a folder of its own.
class Datagrams {
public:
    Datagrams()
    {
        path = folder.filePath(QStringLiteral("socket"));
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, qPrintable(path), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const int on = 1;
        EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    }
    ~Datagrams() { ::close(fd_); }

    struct Datagram {
        std::string text;
        pid_t sender = 0;
    };
    // The next datagram within `ms`, or none.
    std::optional<Datagram> next(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return std::nullopt;
        char buffer[65536];
        iovec iov{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message = {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, 0);
        if (n < 0)
            return std::nullopt;
        Datagram d{std::string(buffer, size_t(n))};
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                d.sender = reinterpret_cast<const ucred*>(CMSG_DATA(c))->pid;
        return d;
    }
    // Every datagram until one is `text` (true), or until `ms` have gone.
    bool until(const std::string& text, int ms, std::vector<Datagram>* seen)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            std::optional<Datagram> d = next(int(std::max<qint64>(ms - t.elapsed(), 1)));
            if (!d)
                break;
            seen->push_back(*d);
            if (d->text == text)
                return true;
        }
        return false;
    }

    QTemporaryDir folder;
    QString path;

private:
    int fd_ = -1;
};

std::string Joined(const std::vector<Datagrams::Datagram>& seen)
{
    std::string text;
    for (const auto& d : seen)
        text += d.text + '\n';
    return text;
}

// The process's state letter in /proc: 'T' once a SIGSTOP has held it.
char StateOf(qint64 pid)
{
    const QByteArray stat = FileAt(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')');
    return end > 0 && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// READY=1 once listening, STATUS= following the jobs, WATCHDOG=1 at about
// half of WATCHDOG_USEC and none while the process is held, STOPPING=1 on
// SIGTERM, and every message from the station's own process.
TEST(StationServiceProcessTest, TheNotifySocketHearsReadyTheCountsTheWatchdogAndStop)
{
    Datagrams notify;
    Program p({QStringLiteral("--station"), QStringLiteral("getversion")}, QStringLiteral("amps=2,2:arrive=1500"));
    p.SetEnv(QStringLiteral("NOTIFY_SOCKET"), notify.path);
    p.SetEnv(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
    p.Start();
    const pid_t pid = pid_t(p.process.processId());
    std::vector<Datagrams::Datagram> seen;
    ASSERT_TRUE(notify.until("READY=1", 30000, &seen)) << Joined(seen);
    ASSERT_TRUE(notify.until("STATUS=0 working, 2 done, 0 failed, yield 100.0 %", 60000, &seen)) << Joined(seen);
    EXPECT_NE(Joined(seen).find("STATUS=1 working, 0 done, 0 failed\n"), std::string::npos) << Joined(seen);
    EXPECT_NE(Joined(seen).find("STATUS=0 working, 1 done, 0 failed, yield 100.0 %\n"), std::string::npos)
        << Joined(seen);

    // The watchdog, at 200 ms: about ten in two seconds, and never fewer
    // than one per 400 ms, for the manager would end the service then.
    int fed = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 2000)
        if (std::optional<Datagrams::Datagram> d = notify.next(int(2000 - t.elapsed()))) {
            EXPECT_EQ(d->text, "WATCHDOG=1");
            fed += d->text == "WATCHDOG=1" ? 1 : 0;
        }
    EXPECT_GE(fed, 5);
    EXPECT_LE(fed, 12);

    // Held, the loop feeds no watchdog; let go, it does again.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    for (int i = 0; i < 200 && StateOf(pid) != 'T'; ++i)
        QThread::msleep(10);
    ASSERT_EQ(StateOf(pid), 'T');
    while (notify.next(0)) {
    }
    EXPECT_EQ(notify.next(1500).has_value(), false) << "a message while the process was held";
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    std::vector<Datagrams::Datagram> after;
    EXPECT_TRUE(notify.until("WATCHDOG=1", 5000, &after)) << Joined(after);

    p.process.terminate();
    ASSERT_TRUE(notify.until("STOPPING=1", 10000, &after)) << Joined(after);
    const ProcessRun run = p.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    seen.insert(seen.end(), after.begin(), after.end());
    for (const auto& d : seen)
        EXPECT_EQ(d.sender, pid) << d.text << ": a message from another process than the station's";
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& d) { return d.text == "READY=1"; }), 1);
}

// The program's standard error as the journal's stream: JOURNAL_STREAM names
// the file it writes to.
void AsTheJournalsStream(Program& p, const QString& journalSocket)
{
    const QString stream = p.work.filePath(QStringLiteral("stream"));
    QFile(stream).open(QIODevice::WriteOnly);
    struct stat st = {};
    ASSERT_EQ(::stat(qPrintable(stream), &st), 0);
    p.process.setStandardErrorFile(stream);
    p.SetEnv(QStringLiteral("JOURNAL_STREAM"), QStringLiteral("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino)));
    p.SetEnv(QStringLiteral("HALVO_JOURNAL_SOCKET"), journalSocket);
}

// Under the journal, a job's end is one entry with fields of its own, which
// agree with the record; its result line is the entry's alone. Lines on
// standard error carry the error priority.
TEST(StationServiceProcessTest, EachJobIsOneJournalEntryWithFieldsOfItsOwn)
{
    Datagrams journal;
    Program p({QStringLiteral("--station"), QStringLiteral("fw.s")}, QStringLiteral("amps=1"));
    p.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    p.SetEnv(QStringLiteral("HALVO_STATION"), QStringLiteral("bench 4"));
    AsTheJournalsStream(p, journal.path);
    p.Start();
    const pid_t pid = pid_t(p.process.processId());
    const std::optional<Datagrams::Datagram> entry = journal.next(90000);
    ASSERT_TRUE(entry) << p.File("stream").constData();
    p.process.terminate();
    const ProcessRun run = p.Finish();
    EXPECT_EQ(run.exitCode, 0) << p.File("stream").constData();
    EXPECT_EQ(entry->sender, pid) << "the station's entry, not its worker's";
    EXPECT_FALSE(journal.next(0)) << "one entry per job";

    JournalFields fields;
    ASSERT_TRUE(ParseJournalDatagram(entry->text, &fields)) << entry->text;
    std::map<std::string, std::string> f(fields.begin(), fields.end());
    EXPECT_EQ(f["MESSAGE_ID"], kJobMessageId);
    EXPECT_EQ(f["PRIORITY"], "6");
    EXPECT_EQ(f["HALVO_STATION"], "bench 4");
    EXPECT_EQ(f["HALVO_PORT"], "sim-1");
    EXPECT_EQ(f["HALVO_USB_SERIAL"], "SIM0001");
    EXPECT_EQ(f["HALVO_RESULT"], "0");
    EXPECT_EQ(f["HALVO_FILE_CRC"], ImageCrcText(Crc16(SampleImage({}))).toStdString());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+\\.[0-9]$")).match(QString::fromStdString(f["HALVO_SECONDS"])).hasMatch())
        << f["HALVO_SECONDS"];
    EXPECT_GT(std::stod(f["HALVO_SECONDS"]), 0.0);
    // The record says the same of the job.
    const QList<QByteArray> record = p.File(kStationLogName).split('\n');
    ASSERT_GE(record.size(), 2);
    const QList<QByteArray> line = record[1].trimmed().split(',');
    ASSERT_GE(line.size(), 8);
    EXPECT_EQ(line[4].toStdString(), f["HALVO_AMP_SERIAL"]);
    EXPECT_EQ(line[7].toStdString(), f["HALVO_SECONDS"]);
    EXPECT_EQ(f["MESSAGE"].rfind("sim-1 done 0 ", 0), 0u) << f["MESSAGE"];
    EXPECT_FALSE(run.out.contains("sim-1 done 0 ")) << run.out.constData();
    EXPECT_TRUE(run.out.contains("sim-1 working SIM0001")) << run.out.constData();
}

TEST(StationServiceProcessTest, AnEntryTheJournalDoesNotTakeIsSaidAsAnError)
{
    Program p({QStringLiteral("--station"), QStringLiteral("getversion")}, QStringLiteral("amps=1"));
    AsTheJournalsStream(p, p.runtime.filePath(QStringLiteral("no-journal")));
    p.Start();
    QElapsedTimer t;
    t.start();
    while (!p.File("stream").contains("\n") && t.elapsed() < 60000)
        QThread::msleep(50);
    p.process.terminate();
    const ProcessRun run = p.Finish();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(p.File("stream").startsWith("<3>the journal did not take a job's entry: ")) << p.File("stream").constData();
    EXPECT_FALSE(p.File("stream").contains("halvo-loader: ")) << "the journal names the program itself";
}

} // namespace
} // namespace halvo::test
