// The PostgreSQL cluster of one ctest run, shared by every test of the
// postgres tier (the fixture PostgresCluster, tests/history/CMakeLists.txt):
//
//   history_postgres_cluster start FILE   starts a cluster and names it in FILE
//   history_postgres_cluster stop FILE    stops the cluster FILE names, removes
//                                         its folder and FILE
//
// FILE is one per build tree, so two ctest runs on one tree at once would
// share it. FILE names the run that started its cluster (this program's
// parent, ctest): a start or a stop that finds the cluster of another run
// still going leaves it to that run and fails, saying so; a cluster left by a
// run that has ended (one that never reached its stop) is stopped and removed
// first. Exit 0 when done; 1, with the reason on standard error, when not.

#include "tools/HistoryTestbed.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <unistd.h>

using namespace halvo;

namespace {

int Failed(const QString& why)
{
    std::fprintf(stderr, "history_postgres_cluster: %s\n", qPrintable(why));
    return 1;
}

// The ctest run this program is an entry of.
QString ThisRun()
{
    return ProcessIdentity(getppid());
}

// Stops and removes the cluster `file` names, and the file; true when there
// was none. The cluster of another run that still goes on is left alone.
bool RemoveCluster(const QString& file, QString* error)
{
    if (!QFile::exists(file))
        return true;
    PostgresServer server;
    QString why;
    // A cluster that no longer runs still has its folder to remove.
    server.Attach(file, &why);
    const QString owner = server.Owner();
    const pid_t ownerPid = pid_t(owner.section(u':', 0, 0).toInt());
    if (!owner.isEmpty() && owner != ThisRun() && ProcessIdentity(ownerPid) == owner) {
        *error = QStringLiteral("%1 names the PostgreSQL cluster of another ctest run on this build tree, which still "
                                "goes on (process %2): the cluster is left to it; run the postgres tier once that "
                                "run has ended")
                     .arg(file)
                     .arg(ownerPid);
        return false;
    }
    if (!server.Remove(error))
        return false;
    if (!QFile::remove(file)) {
        *error = QStringLiteral("cannot remove %1").arg(file);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 || (args[1] != QLatin1String("start") && args[1] != QLatin1String("stop")))
        return Failed(QStringLiteral("usage: history_postgres_cluster start|stop FILE"));
    const QString file = args[2];
    QString error;
    if (!RemoveCluster(file, &error))
        return Failed(error);
    if (args[1] == QLatin1String("stop"))
        return 0;

    PostgresServer server;
    if (!server.Start(&error) || !server.Describe(file, &error, ThisRun()))
        return Failed(error);
    server.Detach();
    std::printf("PostgreSQL cluster on 127.0.0.1:%d, socket in %s\n", server.Port(), qPrintable(server.SocketFolder()));
    return 0;
}
