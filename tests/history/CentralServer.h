#pragma once
// The PostgreSQL server a test program uses. Under ctest it is the run's one
// cluster, which the fixture PostgresCluster started and named in the file
// HALVO_TEST_POSTGRES names (tests/history/CMakeLists.txt); a program run by
// hand, without that variable, starts a server of its own at the first test
// that asks for one and removes it when it ends. A machine without the server
// binaries fails the tests that need it, with the reason; they are never
// skipped. Every test works in a database of its own, so that tests of several
// programs share the server at once.

#include "tools/HistoryRelay.h"
#include "tools/HistoryTestbed.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace halvo::test {

class CentralServer {
public:
    // The shared server, or nullptr with the reason in *error.
    static PostgresServer* Get(QString* error)
    {
        static std::unique_ptr<PostgresServer> server;
        static QString failure;
        static bool tried = false;
        if (!tried) {
            tried = true;
            server = std::make_unique<PostgresServer>();
            const QString cluster = qEnvironmentVariable("HALVO_TEST_POSTGRES");
            if (cluster.isEmpty() ? !server->Start(&failure) : !server->Attach(cluster, &failure)) {
                if (!cluster.isEmpty())
                    failure = QStringLiteral("the PostgreSQL cluster of this ctest run (fixture PostgresCluster) "
                                             "cannot be used: ") +
                              failure;
                server.reset();
            }
        }
        *error = failure;
        return server.get();
    }
};

// A database of its own for one test, owned by a role that logs in with a
// password over TCP, as a station would.
struct CentralDatabase {
    QString name;
    QString role;
    QString password;
    QString url;
};

// Makes the database; fails the test (not skips it) when there is no server.
// Names no other test program on the server can have chosen.
inline CentralDatabase MakeCentralDatabase(PostgresServer** server)
{
    CentralDatabase db;
    QString error;
    *server = CentralServer::Get(&error);
    EXPECT_TRUE(*server) << qPrintable(error);
    if (!*server)
        return db;
    const QString unique = QUuid::createUuid().toString(QUuid::Id128).left(16);
    db.name = QStringLiteral("central_") + unique;
    db.role = QStringLiteral("line_") + unique;
    // A password worth looking for in every output and file.
    db.password = QStringLiteral("Pw-") + QUuid::createUuid().toString(QUuid::Id128).left(20);
    EXPECT_TRUE((*server)->MakeDatabase(db.name, db.role, db.password, &error)) << qPrintable(error);
    db.url = (*server)->Url(db.role, db.password, db.name);
    return db;
}

// A central history the test can take away and bring back while the server
// serves the other tests: a relay in front of the server, which `db`'s URL
// then leads through.
inline std::unique_ptr<TcpRelay> RelayTo(const PostgresServer& server, CentralDatabase* db)
{
    auto relay = std::make_unique<TcpRelay>(server.Port());
    QString error;
    EXPECT_TRUE(relay->Start(&error)) << qPrintable(error);
    db->url = server.Url(db->role, db->password, db->name, relay->Port());
    return relay;
}

// The superuser's look into a test's database.
class CentralLook {
public:
    CentralLook(PostgresServer& server, const QString& database)
        : name_(QStringLiteral("look-%1-%2").arg(database).arg(++count_))
    {
        QSqlDatabase db = server.Superuser(database, name_);
        EXPECT_TRUE(db.open()) << qPrintable(db.lastError().text());
    }
    ~CentralLook()
    {
        QSqlDatabase::database(name_, false).close();
        QSqlDatabase::removeDatabase(name_);
    }
    CentralLook(const CentralLook&) = delete;
    CentralLook& operator=(const CentralLook&) = delete;

    QStringList Column(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        EXPECT_TRUE(q.exec(sql)) << qPrintable(sql) << ": " << qPrintable(q.lastError().text());
        QStringList values;
        while (q.next())
            values << q.value(0).toString();
        return values;
    }
    QString Value(const QString& sql)
    {
        const QStringList values = Column(sql);
        return values.isEmpty() ? QString() : values.front();
    }
    void Exec(const QString& sql) { Column(sql); }
    QString ConnectionName() const { return name_; }

private:
    static inline int count_ = 0;
    QString name_;
};

} // namespace halvo::test
