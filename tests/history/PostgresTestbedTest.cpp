// The PostgreSQL testbed's own promises, on servers of its own: a server that
// pg_ctl cannot stop is stopped for sure before its folder goes, and the
// cluster of a ctest run is left to that run while it goes on.

#include "tests/history/QtPrinters.h"
#include "tools/HistoryTestbed.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo {
namespace {

QByteArray FileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

TEST(PostgresServerTest, AServerThatPgCtlCannotStopIsKilledBeforeItsFolderGoes)
{
    PostgresServer server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << qPrintable(error);
    const QString folder = server.SocketFolder();
    const pid_t postmaster = server.Postmaster();
    ASSERT_GT(postmaster, 0);
    // A stopped process takes no signal to shut down: pg_ctl gives up on it.
    ASSERT_EQ(kill(postmaster, SIGSTOP), 0);
    const bool removed = server.Remove(&error, 1);
    const bool gone = ProcessIdentity(postmaster).isEmpty();
    if (!gone)
        kill(postmaster, SIGKILL);
    EXPECT_TRUE(removed) << qPrintable(error);
    EXPECT_TRUE(gone) << "the server was left running";
    EXPECT_FALSE(QDir(folder).exists());
}

class PostgresClusterTest : public ::testing::Test {
protected:
    // history_postgres_cluster COMMAND file: its exit code, and its standard
    // error in *said.
    int Cluster(const char* command, QString* said)
    {
        QProcess p;
        p.start(QStringLiteral(HISTORY_POSTGRES_CLUSTER), {QString::fromLatin1(command), file});
        EXPECT_TRUE(p.waitForFinished(200000)) << qPrintable(p.errorString());
        *said = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("postgres-cluster"));
};

// Two ctest runs on one build tree share the file that names the run's
// cluster. A run whose file names the cluster of another run that is still
// going leaves that cluster alone and says why; one left by a run that has
// ended is removed before a new one starts.
TEST_F(PostgresClusterTest, TheClusterOfAnotherRunStillGoingIsLeftToIt)
{
    // Another run: a process that is not this one, alive while the test needs.
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        pause();
        _exit(0);
    }
    const QString owner = ProcessIdentity(run);
    ASSERT_FALSE(owner.isEmpty());
    const QString folder = dir.filePath(QStringLiteral("halvo-pg-other"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/data")));
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QStringLiteral("port=1\nfolder=%1\nowner=%2\n").arg(folder, owner).toUtf8());
    }
    const QByteArray described = FileBytes(file);
    for (const char* command : {"start", "stop"}) {
        SCOPED_TRACE(command);
        QString said;
        EXPECT_EQ(Cluster(command, &said), 1) << qPrintable(said);
        EXPECT_TRUE(said.contains(QStringLiteral("names the PostgreSQL cluster of another ctest run on this build "
                                                 "tree, which still goes on (process %1)")
                                      .arg(run)))
            << qPrintable(said);
        EXPECT_TRUE(QDir(folder + QStringLiteral("/data")).exists());
        EXPECT_EQ(FileBytes(file), described);
    }

    kill(run, SIGKILL);
    waitpid(run, nullptr, 0);
    QString said;
    ASSERT_EQ(Cluster("start", &said), 0) << qPrintable(said);
    EXPECT_FALSE(QDir(folder).exists()) << "the cluster the ended run left behind";
    PostgresServer started;
    QString error;
    ASSERT_TRUE(started.Attach(file, &error)) << qPrintable(error);
    EXPECT_EQ(started.Owner(), ProcessIdentity(getpid()));
    const QString startedFolder = started.SocketFolder();
    ASSERT_EQ(Cluster("stop", &said), 0) << qPrintable(said);
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(QDir(startedFolder).exists());
}

} // namespace
} // namespace halvo
