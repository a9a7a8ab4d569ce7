// What the program writes for others, and where: sinks that no reader can
// hold or end, file names as bytes, and files replaced rather than written
// through a name someone else may have placed.

#include "core/NativePath.h"
#include "core/Output.h"
#include "core/SafeFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo {
namespace {

std::string ReadAll(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    return text;
}

TEST(OutputSinkTest, WritesEachTextWholeAndInOrder)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        OutputSink sink(fds[1]);
        for (int i = 0; i < 100; ++i)
            sink.write("line " + std::to_string(i) + "\n");
        EXPECT_TRUE(sink.flush(std::chrono::seconds(10)));
    }
    ::close(fds[1]);
    std::string expected;
    for (int i = 0; i < 100; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(ReadAll(fds[0]), expected);
    ::close(fds[0]);
}

// A reader that never reads: the writer is not held, however much it writes;
// what does not fit is dropped and counted once the reader catches up.
TEST(OutputSinkTest, AReaderThatDoesNotReadHoldsNoWriter)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    {
        OutputSink sink(fds[1], 64 * 1024);
        const std::string line(100, 'x');
        for (int i = 0; i < 10000; ++i)   // a megabyte: far beyond the pipe and the queue
            sink.write(line + "\n");
        EXPECT_FALSE(sink.flush(std::chrono::milliseconds(50)));
        EXPECT_FALSE(sink.failed());
        // The reader comes back: what was kept arrives, then the count of the rest.
        std::string got;
        std::thread reader([&] {
            // To the end of the pipe: everything that went in comes out.
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
                got.append(buf, size_t(n));
        });
        EXPECT_TRUE(sink.flush(std::chrono::seconds(10)));
        sink.write("last\n");
        EXPECT_TRUE(sink.flush(std::chrono::seconds(10)));
        ::close(fds[1]);
        reader.join();
        EXPECT_LT(got.size(), size_t(1000000));
        EXPECT_TRUE(got.ends_with("last\n"));
        // Whole lines only, and one note of what was left out.
        int notes = 0;
        for (const QByteArray& l : QByteArray::fromStdString(got).split('\n')) {
            if (l.endsWith("line(s) not shown: the reader did not keep up)"))
                ++notes;
            else
                EXPECT_TRUE(l == QByteArray::fromStdString(line) || l == "last" || l.isEmpty()) << l.constData();
        }
        EXPECT_EQ(notes, 1);
    }
    ::close(fds[0]);
}

// A reader that went: the write fails without ending the process, the failure
// is told once, and nothing is written after it.
TEST(OutputSinkTest, AReaderThatWentIsToldOnceAndDropsTheRest)
{
    PrepareOutput();   // SIGPIPE ignored, as in the program
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ::close(fds[0]);
    std::atomic<int> failures{0};
    std::atomic<int> error{0};
    OutputSink sink(fds[1]);
    sink.onFailure([&](int e) {
        ++failures;
        error = e;
    });
    for (int i = 0; i < 50; ++i)
        sink.write("into nothing\n");
    EXPECT_TRUE(sink.flush(std::chrono::seconds(10)));
    EXPECT_TRUE(sink.failed());
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(error, EPIPE);
    ::close(fds[1]);
}

struct ByteName {
    const char* what;
    QByteArray bytes;
    const char* readable;
};

// Any name the file system holds survives the trip through the program's
// strings byte for byte, and shows its stray bytes as \xHH.
TEST(NativePathTest, NamesRoundTripByteForByte)
{
    const ByteName names[] = {
        {"ASCII", "fw-1.s", "fw-1.s"},
        {"UTF-8", "caf\xc3\xa9.s", "caf\xc3\xa9.s"},
        {"four-byte UTF-8", "\xf0\x9f\x8e\xb5.s", "\xf0\x9f\x8e\xb5.s"},
        {"Latin-1", "caf\xe9.s", "caf\\xe9.s"},
        {"overlong slash", "a\xc0\xaf" "b", "a\\xc0\\xafb"},
        {"encoded surrogate", "\xed\xa0\x80.s", "\\xed\\xa0\\x80.s"},
        {"cut sequence", "ab\xe2\x82", "ab\\xe2\\x82"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"every high byte", QByteArray("\x80\xff\xfe"), "\\x80\\xff\\xfe"},
    };
    for (const ByteName& n : names) {
        SCOPED_TRACE(n.what);
        const QString path = PathFromNative(n.bytes);
        EXPECT_EQ(NativeFromPath(path), n.bytes);
        EXPECT_EQ(ReadablePath(path), QString::fromUtf8(n.readable));
    }
    // The extension test sees a stray byte as what it is: not a letter of ".s".
    EXPECT_EQ(NativeFromPath(AbsolutePath(PathFromNative("caf\xe9.s"))).right(6), QByteArray("caf\xe9.s"));
}

TEST(NativePathTest, ControlCharactersAndStrayBytesAreShownNeverObeyed)
{
    const QString text = QStringLiteral("a\x1b[31mb\x07") + QChar(0x9b) + QChar(0x7f) + QStringLiteral("\tc") +
                         PathFromNative("\xe9");
    EXPECT_EQ(EscapeControls(text), QStringLiteral("a\\x1b[31mb\\x07\\x9b\\x7f\\x09c\\xe9"));
    EXPECT_EQ(EscapeControls(QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac")), QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac"));
    // A character beyond U+FFFF whose second half lies in the stray bytes'
    // range (U+1F480 is D83D DC80) is a character; a stray byte after it is
    // still a byte.
    const QString skull = QString::fromUtf8("\xf0\x9f\x92\x80");
    ASSERT_EQ(skull.at(1).unicode(), 0xDC80);
    EXPECT_EQ(EscapeControls(skull), skull);
    EXPECT_EQ(ReadablePath(skull), skull);
    EXPECT_EQ(EscapeControls(skull + PathFromNative("\x80")), skull + QStringLiteral("\\x80"));
    EXPECT_EQ(ReadablePath(PathFromNative("\x80") + skull), QStringLiteral("\\x80") + skull);
}

class SafeFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(outside.isValid());
        folder = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
    }
    void TearDown() override { ::close(folder); }
    QByteArray Read(const QString& path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    QTemporaryDir dir;
    QTemporaryDir outside;
    int folder = -1;
};

// A link at the name, to a file of someone else's or to nowhere, is replaced;
// what it pointed to is left exactly as it was.
TEST_F(SafeFilesTest, ALinkAtTheNameIsReplacedNotWrittenThrough)
{
    const QString victim = outside.filePath(QStringLiteral("victim"));
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("precious");
    v.close();
    const QString nowhere = outside.filePath(QStringLiteral("nowhere"));
    ASSERT_TRUE(QFile::link(victim, dir.filePath(QStringLiteral("LdrError.txt"))));
    ASSERT_TRUE(QFile::link(nowhere, dir.filePath(QStringLiteral("AmpVersion.txt"))));

    FileError error;
    EXPECT_TRUE(ReplaceFile(folder, QStringLiteral("LdrError.txt"), "0\r\n", &error)) << qPrintable(error.text());
    EXPECT_TRUE(ReplaceFile(folder, QStringLiteral("AmpVersion.txt"), "1.110\r\n", &error)) << qPrintable(error.text());
    // A log made new meets a link of its own.
    ASSERT_TRUE(QFile::link(victim, dir.filePath(QStringLiteral("halvo-loader.log"))));
    const int log = CreateReplacing(folder, QStringLiteral("halvo-loader.log"), &error);
    ASSERT_GE(log, 0);
    EXPECT_EQ(::write(log, "log\n", 4), 4);
    ::close(log);

    EXPECT_EQ(Read(victim), "precious");
    EXPECT_FALSE(QFileInfo(dir.filePath(QStringLiteral("halvo-loader.log"))).isSymLink());
    EXPECT_EQ(Read(dir.filePath(QStringLiteral("halvo-loader.log"))), "log\n");
    EXPECT_FALSE(QFileInfo::exists(nowhere));
    EXPECT_FALSE(QFileInfo(dir.filePath(QStringLiteral("LdrError.txt"))).isSymLink());
    EXPECT_EQ(Read(dir.filePath(QStringLiteral("LdrError.txt"))), "0\r\n");
    EXPECT_FALSE(QFileInfo(dir.filePath(QStringLiteral("AmpVersion.txt"))).isSymLink());
    // Nothing of the writing is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 3);
}

// A name that cannot be written is said with the absolute path and the real
// reason, and no older content stays at the name.
TEST_F(SafeFilesTest, AFailedReplaceNamesThePathAndTheReasonAndLeavesNothing)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("LdrError.txt")));
    FileError error;
    EXPECT_FALSE(ReplaceFile(folder, QStringLiteral("LdrError.txt"), "0\r\n", &error));
    EXPECT_EQ(error.path, dir.filePath(QStringLiteral("LdrError.txt")));
    EXPECT_EQ(error.text(), QStringLiteral("Unable to write to %1: Is a directory").arg(error.path));
    EXPECT_FALSE(RemoveFile(folder, QStringLiteral("LdrError.txt"), &error));
    EXPECT_EQ(error.error, EISDIR);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
}

TEST_F(SafeFilesTest, AWorkerFolderMustBeOneOfOurOwn)
{
    const QString old = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    QString why;
    const int made = OpenOwnFolder(QStringLiteral("sim-1"), &why);
    EXPECT_GE(made, 0) << qPrintable(why);
    ::close(made);
    EXPECT_GE(OpenOwnFolder(QStringLiteral("sim-1"), &why), 0) << "an existing folder of ours is taken";

    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath(QStringLiteral("sim-2"))));
    EXPECT_LT(OpenOwnFolder(QStringLiteral("sim-2"), &why), 0);
    EXPECT_TRUE(why.contains(QLatin1String("is a symbolic link: refused"))) << qPrintable(why);

    QFile file(dir.filePath(QStringLiteral("sim-3")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_LT(OpenOwnFolder(QStringLiteral("sim-3"), &why), 0);
    EXPECT_TRUE(why.contains(QLatin1String("is not a folder: refused"))) << qPrintable(why);

    if (::geteuid() == 0) {
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sim-4")));
        ASSERT_EQ(::chown(QFile::encodeName(dir.filePath(QStringLiteral("sim-4"))).constData(), 65534, 65534), 0);
        EXPECT_LT(OpenOwnFolder(QStringLiteral("sim-4"), &why), 0);
        EXPECT_TRUE(why.contains(QLatin1String("belongs to another user (uid 65534): refused"))) << qPrintable(why);
    }
    QDir::setCurrent(old);
}

} // namespace
} // namespace halvo
