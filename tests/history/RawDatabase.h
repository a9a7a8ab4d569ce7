#pragma once
// A plain SQLite connection of the tests' own, beside the library's: to look at
// what the library wrote (pragmas, table layout) and to set up databases it must
// refuse or wait for.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <gtest/gtest.h>

namespace halvo {

class RawDatabase {
public:
    explicit RawDatabase(const QString& path) : name_(QStringLiteral("raw-%1").arg(++count_))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open()) << qPrintable(db.lastError().text());
    }
    ~RawDatabase()
    {
        QSqlDatabase::database(name_, false).close();
        QSqlDatabase::removeDatabase(name_);
    }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    void Exec(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        EXPECT_TRUE(q.exec(sql)) << qPrintable(sql) << ": " << qPrintable(q.lastError().text());
    }
    // Column `column` of every row `sql` yields.
    QStringList Column(const QString& sql, int column = 0)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        EXPECT_TRUE(q.exec(sql)) << qPrintable(sql) << ": " << qPrintable(q.lastError().text());
        QStringList values;
        while (q.next())
            values << q.value(column).toString();
        return values;
    }
    // The connection's name, for helpers that take one.
    QString ConnectionName() const { return name_; }
    QString Value(const QString& sql)
    {
        const QStringList values = Column(sql);
        return values.isEmpty() ? QString() : values.front();
    }

private:
    static inline int count_ = 0;
    QString name_;
};

} // namespace halvo
