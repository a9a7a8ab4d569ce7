#pragma once
// The PostgreSQL server a test program shares: started at the first test that
// asks for it, stopped and removed when the program ends. A machine without
// the server binaries fails the tests that need it, with the reason; they are
// never skipped.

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
            if (!server->Start(&failure))
                server.reset();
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
inline CentralDatabase MakeCentralDatabase(PostgresServer** server)
{
    static int count = 0;
    CentralDatabase db;
    QString error;
    *server = CentralServer::Get(&error);
    EXPECT_TRUE(*server) << qPrintable(error);
    if (!*server)
        return db;
    db.name = QStringLiteral("central_%1").arg(++count);
    db.role = QStringLiteral("line_%1").arg(count);
    // A password worth looking for in every output and file.
    db.password = QStringLiteral("Pw-") + QUuid::createUuid().toString(QUuid::Id128).left(20);
    EXPECT_TRUE((*server)->MakeDatabase(db.name, db.role, db.password, &error)) << qPrintable(error);
    db.url = (*server)->Url(db.role, db.password, db.name);
    return db;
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
