// The history written from worker processes, as a gang run does it: several at
// once into one new database, one killed in the middle of its job, one on a
// machine without the SQLite driver.

#include "history/LocalHistory.h"
#include "tests/history/QtPrinters.h"

#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace halvo {
namespace {

class HistoryProcessTest : public ::testing::Test {
protected:
    std::unique_ptr<QProcess> StartWriter(const QString& worker, const QString& what)
    {
        auto p = std::make_unique<QProcess>();
        p->setProgram(QStringLiteral(HISTORY_TEST_WRITER));
        p->setArguments({path, worker, what});
        p->start();
        EXPECT_TRUE(p->waitForStarted(10000)) << qPrintable(p->errorString());
        return p;
    }
    static void Finish(QProcess& p)
    {
        EXPECT_TRUE(p.waitForFinished(60000));
    }
    std::vector<HistoryRow> Rows()
    {
        OpenedLocalHistory opened = LocalHistory::Open(path);
        EXPECT_TRUE(opened.history) << qPrintable(opened.error);
        if (!opened.history)
            return {};
        QString error;
        std::optional<std::vector<HistoryRow>> rows = opened.history->Read({}, &error);
        EXPECT_TRUE(rows) << qPrintable(error);
        return rows.value_or(std::vector<HistoryRow>{});
    }

    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("history.sqlite"));
};

TEST_F(HistoryProcessTest, WorkersWritingAtOnceIntoANewDatabaseLoseNoRow)
{
    constexpr int kJobs = 150;
    const QStringList workers = {QStringLiteral("1-1.2"), QStringLiteral("1-1.3"), QStringLiteral("1-1.4")};
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const QString& w : workers)
        processes.push_back(StartWriter(w, QString::number(kJobs)));
    for (size_t i = 0; i < processes.size(); ++i) {
        Finish(*processes[i]);
        EXPECT_EQ(processes[i]->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(processes[i]->exitCode(), 0) << qPrintable(workers[qsizetype(i)]) << ": "
                                               << processes[i]->readAllStandardError().constData();
    }

    const std::vector<HistoryRow> rows = Rows();
    ASSERT_EQ(rows.size(), size_t(kJobs * workers.size()));
    QSet<int64_t> ids;
    std::map<QString, QSet<int>> jobsOf;
    for (const HistoryRow& r : rows) {
        ids.insert(r.id);
        const int i = r.usbSerial.section(u'-', -1).toInt();
        SCOPED_TRACE(qPrintable(r.usbSerial));
        EXPECT_EQ(r.usbSerial, QStringLiteral("%1-%2").arg(r.port).arg(i));
        EXPECT_EQ(r.mode, QStringLiteral("gang"));
        EXPECT_EQ(r.filePath, QStringLiteral("/fw/%1/%2.s").arg(r.port).arg(i));
        EXPECT_EQ(r.fileSize, 1000 + i);
        EXPECT_EQ(r.fileCrc, QStringLiteral("%1").arg(i, 4, 16, QLatin1Char('0')).toUpper());
        EXPECT_EQ(r.ampSerial, QString::fromLatin1(QByteArray(16, char(i)).toHex().toUpper()));
        EXPECT_EQ(r.versionAfter, QStringLiteral("1.%1").arg(i));
        EXPECT_EQ(r.result, -(i % 8));
        EXPECT_TRUE(r.Finished());
        jobsOf[r.port].insert(i);
    }
    EXPECT_EQ(ids.size(), qsizetype(rows.size()));
    ASSERT_EQ(jobsOf.size(), size_t(workers.size()));
    for (const auto& [port, jobs] : jobsOf) {
        SCOPED_TRACE(qPrintable(port));
        EXPECT_TRUE(workers.contains(port));
        EXPECT_EQ(jobs.size(), kJobs);
        EXPECT_EQ(*std::min_element(jobs.begin(), jobs.end()), 0);
        EXPECT_EQ(*std::max_element(jobs.begin(), jobs.end()), kJobs - 1);
    }
}

TEST_F(HistoryProcessTest, WorkerKilledInItsJobLeavesAnUnfinishedRow)
{
    std::unique_ptr<QProcess> crashed = StartWriter(QStringLiteral("sim-1"), QStringLiteral("crash"));
    Finish(*crashed);
    EXPECT_EQ(crashed->exitStatus(), QProcess::CrashExit) << crashed->readAllStandardError().constData();

    const std::vector<HistoryRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].port, QStringLiteral("sim-1"));
    EXPECT_FALSE(rows[0].Finished());
    EXPECT_FALSE(rows[0].result.has_value());
}

TEST_F(HistoryProcessTest, MissingSqliteDriverIsNamedWithItsPackage)
{
    std::unique_ptr<QProcess> p = StartWriter(QStringLiteral("sim-1"), QStringLiteral("no-driver"));
    Finish(*p);
    EXPECT_EQ(p->exitCode(), 1);
    const QByteArray err = p->readAllStandardError();
    EXPECT_TRUE(err.contains("libqt6sql6-sqlite")) << err.constData();
    EXPECT_TRUE(err.contains(path.toLocal8Bit())) << err.constData();
}

} // namespace
} // namespace halvo
