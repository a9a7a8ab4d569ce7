// Batch mode: the start, the "getversion" job and its result files, the start
// message from other programs.

#include "core/ResultFiles.h"
#include "app/StartMessage.h"
#include "tests/app/AppFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>

#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace halvo::test {
namespace {

struct GetVersionCase {
    const char* name;
    const char* knobs;
    std::string errorFile;
    std::string versionFile;
    int exitStatus;   // the program's: 0 only when both files say the versions were read
    friend void PrintTo(const GetVersionCase& c, std::ostream* os) { *os << c.knobs; }
};

class GetVersionTest : public AppTest, public ::testing::WithParamInterface<GetVersionCase> {};

TEST_P(GetVersionTest, WritesBothResultFiles)
{
    const GetVersionCase& c = GetParam();
    Start(c.knobs, {QStringLiteral("getversion")});
    ASSERT_TRUE(RunUntilClosed(15000));
    EXPECT_EQ(ResultFile(kErrorFileName), c.errorFile);
    EXPECT_EQ(ResultFile(kVersionFileName), c.versionFile);
    EXPECT_EQ(core->exitStatus(), c.exitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, GetVersionTest,
    ::testing::Values(
        GetVersionCase{"NoAmplifier", "absent", "-1\r\n", "-1\r\n", ExitFailed},
        GetVersionCase{"UsbInterfaceTooOld", "product=Ver 0.900", "0\r\n", "-6\r\n", ExitFailed},
        GetVersionCase{"NoReply", "no-reply", "-5\r\n", "-3\r\n", ExitFailed},
        GetVersionCase{"WrongId", "wrong-id", "-5\r\n", "-5\r\n", ExitFailed},
        GetVersionCase{"ThreeLines", "micro=1.108,boot=2.001,flash=1.0.12.255", "0\r\n",
                       "1.108\r\n2.001\r\n1.0.12.255\r\n", ExitOk},
        GetVersionCase{"FiveCharacterFlash", "micro=1.109,boot=B7,flash=12345", "0\r\n",
                       "1.109\r\nB7\r\n1.2.3.45\r\n", ExitOk}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, GetVersionWithoutArrivalQueryWritesTwoLines)
{
    // No version in the product string: no arrival-time query, so no micro
    // version is known and the flash line is left out.
    Start("product=Amp,serial=Ver 1.000,micro=1.108,boot=X", {QStringLiteral("GETVERSION")});
    ASSERT_TRUE(RunUntilClosed(15000));
    EXPECT_EQ(ResultFile(kErrorFileName), "0\r\n");
    EXPECT_EQ(ResultFile(kVersionFileName), "1.108\r\nX\r\n");
}

TEST_F(AppTest, StartIsPostedOnceOnTheThirdTick)
{
    Start("absent", {QStringLiteral("getversion.s")});
    int starts = 0;
    struct Spy : QObject {
        int* count;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == StartJobEvent::kType)
                ++*count;
            return false;
        }
    } spy;
    spy.count = &starts;
    core->installEventFilter(&spy);
    RunUntil([&] { return core->batch().StartDelayTicks == 1; }, 2000);
    EXPECT_EQ(starts, 0);
    ASSERT_TRUE(RunUntil([&] { return starts > 0; }, 1000));
    RunFor(1000);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(core->batch().StartDelayTicks, 0);
    // "getversion.s" is a file name, not the keyword: no version file, and a
    // missing file is -2.
    EXPECT_EQ(ResultFile(kVersionFileName), std::nullopt);
    core->removeEventFilter(&spy);
}

TEST_F(AppTest, InteractiveModePostsNothingAndWritesNoResultFile)
{
    Start("absent");
    RunFor(1000);
    EXPECT_EQ(core->batch().StartDelayTicks, 3);
    EXPECT_FALSE(core->batch().BatchMode);
    EXPECT_EQ(ResultFile(kErrorFileName), std::nullopt);
}

TEST_F(AppTest, StaleResultFilesAreDeletedAtStart)
{
    WriteResultLines(kErrorFileName, {"7"});
    WriteResultLines(kVersionFileName, {"8"});
    Start("absent");
    EXPECT_EQ(ResultFile(kErrorFileName), std::nullopt);
    EXPECT_EQ(ResultFile(kVersionFileName), std::nullopt);
}

TEST_F(AppTest, OnlyTheFirstArgumentCounts)
{
    Start("absent", {QStringLiteral("getversion"), QStringLiteral("other.s")});
    EXPECT_EQ(core->batch().CommandArg, QStringLiteral("getversion"));
    ASSERT_TRUE(RunUntilClosed(3000));
    EXPECT_EQ(ResultFile(kVersionFileName), "-1\r\n");
}

TEST_F(AppTest, UnwritableErrorFileIsReportedOnceAndTheWindowStillCloses)
{
    QDir().mkpath(QDir(dir.path()).filePath(QString::fromLatin1(kErrorFileName) + QStringLiteral("/x")));
    Start("absent", {QStringLiteral("a.s")});
    ASSERT_TRUE(RunUntilClosed(3000));
    int reports = 0;
    for (const auto& line : Log())
        reports += line.rfind("Unable to write to", 0) == 0;
    EXPECT_EQ(reports, 1);
}

// A result file that cannot be written is reported once, whichever write meets
// it, and the run still ends: a calling program waits for the process.
TEST_F(AppTest, AResultFileThatCannotBeWrittenIsReportedOnceAndTheRunStillEnds)
{
    struct Case {
        const char* what;
        const char* knobs;
        bool getversion;
        const char* blocked;                        // made a folder, so no file can be written there
        std::optional<std::string> errorFile;       // what LdrError.txt holds afterwards
    };
    const Case cases[] = {
        {"no amplifier, -1 for the version file", "absent", true, kVersionFileName, "-1\r\n"},
        {"old USB interface, -6 for the version file", "product=Ver 0.900", true, kVersionFileName, "0\r\n"},
        {"no answer, -3 for the version file", "no-reply", true, kVersionFileName, "-5\r\n"},
        {"versions read", "1", true, kVersionFileName, "0\r\n"},
        {"the error file after programming", "1", false, kErrorFileName, std::nullopt},
    };
    EnsureUpgradeFile();
    const QString file = WriteFirmware(QStringLiteral("fw.s"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {kErrorFileName, kVersionFileName}) {
            const QString path = QDir(dir.path()).filePath(QString::fromLatin1(name));
            QDir(path).removeRecursively();
            QFile::remove(path);
        }
        ASSERT_TRUE(QDir().mkpath(QDir(dir.path()).filePath(QString::fromLatin1(c.blocked) + QStringLiteral("/x"))));
        Start(c.knobs, {c.getversion ? QStringLiteral("getversion") : file});
        ASSERT_TRUE(RunUntilClosed(20000));
        int reports = 0;
        for (const auto& line : Log())
            reports += line.rfind("Unable to write to", 0) == 0 && line.find(c.blocked) != std::string::npos;
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(ResultFile(kErrorFileName), c.errorFile);
        form.reset();
    }
}

// Without a display nobody can close a window left open: a batch run that ends
// without a result ends the process, says why, and leaves no result file.
TEST_F(AppTest, AHeadlessBatchRunWithoutAResultEndsTheProcess)
{
    std::string badField = MakeSRecordFile({});
    badField[badField.find("\r\nS3", 5000) + 20] = 'G';   // a data digit that is not hexadecimal
    const QString badPath = QDir(dir.path()).filePath(QStringLiteral("bad.s"));
    {
        QFile f(badPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(badField.data(), qsizetype(badField.size()));
    }
    struct Case {
        const char* what;
        QString argument;
        bool headless;
        bool ends;
    };
    const Case cases[] = {
        {"another extension, headless", QDir(dir.path()).filePath(QStringLiteral("notes.txt")), true, true},
        {"a field that is not hexadecimal, headless", badPath, true, true},
        {"another extension, with a display", QDir(dir.path()).filePath(QStringLiteral("notes.txt")), false, false},
    };
    WriteFirmware(QStringLiteral("notes.txt"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start("micro=1.105", {c.argument});
        core->setHeadless(c.headless);
        EXPECT_EQ(RunUntilClosed(3000), c.ends);
        // Closed by the operator, a window left without a result ends the same way.
        EXPECT_EQ(core->exitStatus(), ExitUsage);
        EXPECT_EQ(ResultFile(kErrorFileName), std::nullopt);
        form.reset();
    }
}

TEST(KeywordTest, OnlyTheWordInAnyAsciiCase)
{
    const std::pair<const char*, bool> cases[] = {
        {"getversion", true}, {"GetVersion", true}, {"GETVERSION", true}, {"getversion ", false},
        {" getversion", false}, {"getversion.s", false}, {"get version", false}, {"", false},
    };
    for (const auto& [arg, expected] : cases)
        EXPECT_EQ(IsGetVersionKeyword(QString::fromLatin1(arg)), expected) << arg;
    // Only A to Z fold: a capital I with a dot is no i.
    EXPECT_FALSE(IsGetVersionKeyword(QStringLiteral("getvers\u0130on")));
}

// --- The start message from other programs ---

// With --amp each program listens on a socket of its own, named by the selector
// in a form that cannot leave the runtime folder.
TEST(StartMessageTest, TheSocketNameCarriesTheSelectorSafely)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "halvo-loader.sock"},
        {"1-1.4", "halvo-loader@1-1.4.sock"},
        {"sim-2", "halvo-loader@sim-2.sock"},
        {"serial:AB 12", "halvo-loader@serial:AB%2012.sock"},
        {"/dev/hidraw3", "halvo-loader@%2Fdev%2Fhidraw3.sock"},
        {"serial:../x", "halvo-loader@serial:..%2Fx.sock"},
    };
    for (const auto& [amp, name] : cases)
        EXPECT_EQ(StartMessageSocketName(QString::fromLatin1(amp)), QString::fromLatin1(name)) << amp;
    // A long selector is cut, and told apart from another with the same start.
    const QString a = StartMessageSocketName(QStringLiteral("serial:") + QString(200, u'A'));
    const QString b = StartMessageSocketName(QStringLiteral("serial:") + QString(199, u'A') + u'B');
    EXPECT_LT(a.size(), 100);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.contains(u'/'));
}

TEST(StartMessageTest, ParsesOnlyWellFormedLines)
{
    intptr_t lParam = -9;
    EXPECT_TRUE(ParseStartMessage("WM_START_JOB 1\n", &lParam));
    EXPECT_EQ(lParam, 1);
    EXPECT_TRUE(ParseStartMessage("WM_START_JOB -4", &lParam));
    EXPECT_EQ(lParam, -4);
    for (const char* bad : {"", "WM_START_JOB", "WM_START_JOB x", "WM_START_JOB 1 2", "start 0", "WM_START_JOB 0x1"})
        EXPECT_FALSE(ParseStartMessage(bad, &lParam)) << bad;
}

TEST(StartMessageServerTest, TakesOverALeftSocketButNotALiveOne)
{
    const QString path = StartMessageSocketPath();
    QObject window;
    {
        // A program that crashed leaves its socket file behind.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        ASSERT_LT(size_t(name.size()), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ASSERT_TRUE(QFile::exists(path));
    }
    StartMessageServer first(&window, {});
    EXPECT_TRUE(first.listening());
    // A second program while the first one runs leaves it in charge.
    StartMessageServer second(&window, {});
    EXPECT_FALSE(second.listening());
    EXPECT_TRUE(first.listening());
}

// What the socket refuses reaches the log in a burst, then at a pace; the rest
// is counted, never written.
TEST(StartMessageTest, RefusalsReachTheLogInABurstThenAtAPace)
{
    using namespace std::chrono_literals;
    RefusalLogBudget budget;
    const auto t0 = RefusalLogBudget::Clock::time_point{} + 1h;
    for (int i = 0; i < RefusalLogBudget::kBurst; ++i)
        EXPECT_TRUE(budget.take(t0)) << i;
    EXPECT_FALSE(budget.take(t0));
    EXPECT_FALSE(budget.take(t0 + RefusalLogBudget::kEvery - 1s));
    EXPECT_EQ(budget.dropped(), 2);
    EXPECT_TRUE(budget.take(t0 + RefusalLogBudget::kEvery + 1s));
    budget.logged();
    EXPECT_EQ(budget.dropped(), 0);
    EXPECT_FALSE(budget.take(t0 + RefusalLogBudget::kEvery + 2s));
    // A long quiet spell gives back the burst, and no more.
    const auto later = t0 + 1h;
    for (int i = 0; i < RefusalLogBudget::kBurst; ++i)
        EXPECT_TRUE(budget.take(later)) << i;
    EXPECT_FALSE(budget.take(later));
}

// A peer that sends nothing but junk, in one connection or in many, costs the
// log a few lines: one per connection at most, and a burst in all. A connection
// of junk is closed by the program, not read to its end.
TEST(StartMessageServerTest, JunkIsLoggedOncePerConnectionAndClosedWithinABudget)
{
    QObject window;
    std::vector<QString> logged;
    StartMessageServer server(&window, [&logged](const QString& line) { logged.push_back(line); });
    ASSERT_TRUE(server.listening());
    const QByteArray path = QFile::encodeName(StartMessageSocketPath());

    // Each connection from a thread of its own, blocking, as another program's.
    auto peer = [&path](int lines, std::atomic<int>* closedByServer) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return;
        }
        const std::string junk = "junk\n";
        for (int i = 0; i < lines; ++i)
            if (::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) < 0)
                break;
        // The program ends the connection, or this end gives up after 5 s.
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            ++*closedByServer;
        ::close(fd);
    };
    auto serve = [](std::thread& t, std::atomic<bool>& done) {
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        t.join();
    };

    std::atomic<int> closed{0};
    std::atomic<bool> done{false};
    std::thread flood([&] {
        peer(10000, &closed);
        done = true;
    });
    serve(flood, done);
    EXPECT_EQ(closed, 1) << "a connection of junk is closed by the program";
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], QStringLiteral("Ignored a start message that is not one: junk%0A"));

    done = false;
    std::thread many([&] {
        for (int i = 0; i < 40; ++i)
            peer(StartMessageServer::kJunkLinesPerConnection, &closed);
        done = true;
    });
    serve(many, done);
    EXPECT_EQ(closed, 41);
    EXPECT_EQ(logged.size(), size_t(RefusalLogBudget::kBurst));
}

TEST_F(AppTest, StartMessageThroughTheSocketRunsTheDriver)
{
    // Another program's bytes come in the machine's time.
    realTime = true;
    Start("absent");
    // Garbage is logged and ignored; lParam 2 does nothing; lParam 0 runs the
    // driver, which finds no amplifier.
    QLocalSocket socket;
    socket.connectToServer(StartMessageSocketPath());
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write("DELETE everything\nWM_START_JOB 2\nWM_START_JOB 0\n");
    ASSERT_TRUE(socket.waitForBytesWritten(2000));
    ASSERT_TRUE(RunUntil([this] { return !dialogs.messages.empty(); }, 3000));
    EXPECT_EQ(dialogs.messages, (std::vector<QString>{QStringLiteral("Amplifier was not found, could not program")}));
    EXPECT_EQ(core->batch().ResultCode, -1);
    EXPECT_TRUE(LogHas("Ignored a start message that is not one: DELETE everything%0A"));
    EXPECT_EQ(LogCount("Ignored a start message that is not one: DELETE everything%0A"), 1);
    EXPECT_FALSE(BtnLoad()->isEnabled()); // the start message's run leaves it off
}

TEST_F(AppTest, SendStartMessageReachesTheRunningProgram)
{
    realTime = true;
    Start("absent");
    int result = -1;
    // The client blocks while it sends; let the server side run meanwhile.
    std::thread client([&] { result = SendStartMessage(7); });
    ASSERT_TRUE(RunUntil([&] { return result != -1; }, 5000));
    client.join();
    EXPECT_EQ(result, 0);
}

} // namespace
} // namespace halvo::test
