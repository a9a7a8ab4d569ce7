// The PostgreSQL cluster of one ctest run, shared by every test of the
// postgres tier (the fixture PostgresCluster, tests/history/CMakeLists.txt):
//
//   history_postgres_cluster start FILE   starts a cluster and names it in FILE
//   history_postgres_cluster stop FILE    stops the cluster FILE names, removes
//                                         its folder and FILE
//
// A start finds FILE left by a run that never reached its stop: that cluster
// is stopped and removed first. Exit 0 when done; 1, with the reason on
// standard error, when not.

#include "tools/HistoryTestbed.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using namespace halvo;

namespace {

int Failed(const QString& why)
{
    std::fprintf(stderr, "history_postgres_cluster: %s\n", qPrintable(why));
    return 1;
}

// Stops and removes the cluster `file` names, and the file; true when there
// was none.
bool RemoveCluster(const QString& file, QString* error)
{
    if (!QFile::exists(file))
        return true;
    PostgresServer server;
    QString why;
    // A cluster that no longer runs still has its folder to remove.
    server.Attach(file, &why);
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
    if (!server.Start(&error) || !server.Describe(file, &error))
        return Failed(error);
    server.Detach();
    std::printf("PostgreSQL cluster on 127.0.0.1:%d, socket in %s\n", server.Port(), qPrintable(server.SocketFolder()));
    return 0;
}
