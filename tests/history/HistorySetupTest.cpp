// Where the history lives: the central history's URL taken apart and shown
// without its password, the environment against the configuration file, and
// the times --since takes.

#include "history/HistoryRows.h"
#include "history/HistorySetup.h"
#include "tests/history/QtPrinters.h"
#include "tests/history/ScopedEnv.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(CentralHistoryUrlTest, AUrlIsTakenApartAsLibpqTakesItAndShownWithoutItsPassword)
{
    struct Case {
        const char* url;
        const char* user;
        const char* password;
        const char* host;
        int port;
        const char* database;
        const char* display;
    };
    const Case cases[] = {
        {"postgresql://line@db.factory/halvo", "line", "", "db.factory", 5432, "halvo",
         "postgresql://line@db.factory:5432/halvo"},
        {"postgres://line:s3cret@10.0.0.5:6543/jobs?sslmode=verify-full", "line", "s3cret", "10.0.0.5", 6543, "jobs",
         "postgresql://line@10.0.0.5:6543/jobs?sslmode=verify-full"},
        // An '@' or '/' in the password is percent-encoded; the last '@' ends it.
        {"postgresql://line:p%40ss%2Fw0rd@db/halvo", "line", "p@ss/w0rd", "db", 5432, "halvo",
         "postgresql://line@db:5432/halvo"},
        {"postgresql://line@%2Frun%2Fpostgresql/halvo", "line", "", "/run/postgresql", 5432, "halvo",
         "postgresql://line@%2Frun%2Fpostgresql:5432/halvo"},
        {"postgresql://line@[::1]:5433/halvo", "line", "", "::1", 5433, "halvo", "postgresql://line@[::1]:5433/halvo"},
        {"postgresql://db/halvo", "", "", "db", 5432, "halvo", "postgresql://db:5432/halvo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        QString why;
        const std::optional<CentralHistoryUrl> url = CentralHistoryUrl::Parse(QString::fromLatin1(c.url), &why);
        ASSERT_TRUE(url) << qPrintable(why);
        EXPECT_EQ(url->user, QString::fromLatin1(c.user));
        EXPECT_EQ(url->password, QString::fromLatin1(c.password));
        EXPECT_EQ(url->host, QString::fromLatin1(c.host));
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->database, QString::fromLatin1(c.database));
        EXPECT_EQ(url->Display(), QString::fromLatin1(c.display));
        if (!url->password.isEmpty()) {
            EXPECT_FALSE(url->Display().contains(url->password));
            EXPECT_FALSE(url->ConnectOptions().contains(url->password));
        }
        // The program's own time-out, whatever the URL says.
        EXPECT_TRUE(url->ConnectOptions().split(u';').contains(QStringLiteral("connect_timeout=2")))
            << qPrintable(url->ConnectOptions());
    }
}

TEST(CentralHistoryUrlTest, AUrlThatCannotBeUsedIsRefusedWithoutQuotingIt)
{
    const char* password = "Zq9-secret";
    struct Case {
        QString url;
        const char* reason;
    };
    const Case cases[] = {
        {QStringLiteral("postgresql://line:%1@db").arg(QLatin1String(password)), "names no database"},
        {QStringLiteral("postgresql://line:%1@db:54x/halvo").arg(QLatin1String(password)), "port"},
        {QStringLiteral("postgresql://line:%1@db:70000/halvo").arg(QLatin1String(password)), "port"},
        {QStringLiteral("postgresql://line:%1@/halvo").arg(QLatin1String(password)), "no host"},
        {QStringLiteral("postgresql://line:%1@db/halvo?connect_timeout=60").arg(QLatin1String(password)),
         "a parameter other than"},
        {QStringLiteral("postgresql://line:%1@db/halvo?sslmode=").arg(QLatin1String(password)), "without a value"},
        {QStringLiteral("postgresql://line:%1@db/halvo?sslrootcert=/a;b").arg(QLatin1String(password)), "';'"},
        // An unencoded '/' in the password cuts the URL in the wrong place.
        {QStringLiteral("postgresql://line:ab/%1@db/halvo").arg(QLatin1String(password)), "port"},
        {QStringLiteral("mysql://line:%1@db/halvo").arg(QLatin1String(password)), "not a postgresql:// URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.url));
        QString why;
        EXPECT_FALSE(CentralHistoryUrl::Parse(c.url, &why));
        EXPECT_TRUE(why.contains(QLatin1String(c.reason))) << qPrintable(why);
        EXPECT_FALSE(why.contains(QLatin1String(password))) << qPrintable(why);
    }
}

// The TLS parameters reach libpq quoted, so a path with blanks stays one value.
TEST(CentralHistoryUrlTest, ParametersReachTheDriverQuoted)
{
    QString why;
    const auto url = CentralHistoryUrl::Parse(
        QStringLiteral("postgresql://line@db/halvo?sslmode=require&sslrootcert=/etc/ssl/line%20ca.pem"), &why);
    ASSERT_TRUE(url) << qPrintable(why);
    const QStringList options = url->ConnectOptions().split(u';');
    EXPECT_TRUE(options.contains(QStringLiteral("sslmode='require'"))) << qPrintable(options.join(u';'));
    EXPECT_TRUE(options.contains(QStringLiteral("sslrootcert='/etc/ssl/line ca.pem'"))) << qPrintable(options.join(u';'));
}

class HistorySetupTest : public ::testing::Test {
protected:
    void WriteConfig(const QByteArray& text)
    {
        ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("config/halvo-loader"))));
        QFile f(dir.filePath(QStringLiteral("config/halvo-loader/halvo-loader.conf")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    QTemporaryDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit()};
    ScopedEnv configDirs{"XDG_CONFIG_DIRS", dir.filePath(QStringLiteral("nowhere")).toLocal8Bit()};
    ScopedEnv data{"XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit()};
    ScopedEnv history{"HALVO_HISTORY", ""};
    ScopedEnv local{"HALVO_HISTORY_LOCAL", ""};
    ScopedEnv station{"HALVO_STATION", ""};
    ScopedEnv localOnly{kHistoryLocalOnlyVariable, ""};
    ScopedEnv chosenConfig{kConfigurationVariable, ""};
    ScopedEnv credentials{"CREDENTIALS_DIRECTORY", ""};
};

TEST_F(HistorySetupTest, TheEnvironmentWinsOverTheConfigurationFileWhichWinsOverTheDefaults)
{
    const QString defaultLocal = dir.filePath(QStringLiteral("data/halvo-loader/history.sqlite"));
    struct Case {
        const char* what;
        QByteArray file;          // the configuration file; empty: none
        QByteArray history;       // HALVO_HISTORY
        QByteArray localPath;     // HALVO_HISTORY_LOCAL
        QByteArray stationName;   // HALVO_STATION
        QString expectedLocal;
        QString expectedCentral;  // Display(); empty: none
        QString expectedStation;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, {}, {}, defaultLocal, {}, QSysInfo::machineHostName()},
        {"a file", {}, "/srv/jobs.sqlite", {}, "line-1", QStringLiteral("/srv/jobs.sqlite"), {}, QStringLiteral("line-1")},
        {"a URL", {}, "postgresql://line:pw@db/halvo", {}, {}, defaultLocal,
         QStringLiteral("postgresql://line@db:5432/halvo"), QSysInfo::machineHostName()},
        {"a URL and a local file", {}, "postgresql://line@db/halvo", "/var/tmp/spool.sqlite", {},
         QStringLiteral("/var/tmp/spool.sqlite"), QStringLiteral("postgresql://line@db:5432/halvo"),
         QSysInfo::machineHostName()},
        {"the file's keys", "# the line's history\nhistory = postgresql://line@db/halvo\n\nstation=bench 4\n", {}, {},
         {}, defaultLocal, QStringLiteral("postgresql://line@db:5432/halvo"), QStringLiteral("bench 4")},
        {"the environment over the file", "history = postgresql://line@db/halvo\nstation = bench 4\n",
         "/srv/jobs.sqlite", {}, "line-9", QStringLiteral("/srv/jobs.sqlite"), {}, QStringLiteral("line-9")},
        {"HALVO_HISTORY_LOCAL without a central history", {}, "/srv/jobs.sqlite", "/var/tmp/spool.sqlite", {},
         QStringLiteral("/srv/jobs.sqlite"), {}, QSysInfo::machineHostName()},
        {"HALVO_HISTORY_LOCAL with no history named", {}, {}, "/var/lib/halvo-station/history.sqlite", {},
         QStringLiteral("/var/lib/halvo-station/history.sqlite"), {}, QSysInfo::machineHostName()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(dir.filePath(QStringLiteral("config/halvo-loader/halvo-loader.conf")));
        if (!c.file.isEmpty())
            WriteConfig(c.file);
        ScopedEnv h("HALVO_HISTORY", c.history);
        ScopedEnv l("HALVO_HISTORY_LOCAL", c.localPath);
        ScopedEnv s("HALVO_STATION", c.stationName);
        const HistorySetup setup = HistorySetup::FromEnvironment();
        EXPECT_TRUE(setup.error.isEmpty()) << qPrintable(setup.error);
        EXPECT_EQ(setup.localPath, c.expectedLocal);
        EXPECT_EQ(setup.central ? setup.central->Display() : QString(), c.expectedCentral);
        EXPECT_EQ(setup.station, c.expectedStation);
        EXPECT_EQ(StationName(), c.expectedStation);
        EXPECT_TRUE(setup.forwardsItself);
    }
}

// A station run with --config reads that file instead of the usual one, and
// a service's central history takes its password from the credential, never
// from that file; a URL's own password comes first.
TEST_F(HistorySetupTest, TheStationsFileIsReadInsteadAndThePasswordComesFromTheCredential)
{
    WriteConfig("history = /srv/usual.sqlite\nstation = usual\n");
    QFile station(dir.filePath(QStringLiteral("station.conf")));
    ASSERT_TRUE(station.open(QIODevice::WriteOnly));
    station.write("image = fw.s\nports = 1-1.4\nhistory = postgresql://line@db/halvo\nstation = bench 7\n");
    station.close();
    ScopedEnv chosen(kConfigurationVariable, station.fileName().toLocal8Bit());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("credentials")));
    QFile credential(dir.filePath(QStringLiteral("credentials/history-password")));
    ASSERT_TRUE(credential.open(QIODevice::WriteOnly));
    credential.write("s3cret pass\n");
    credential.close();

    EXPECT_EQ(HistoryConfigurationFile(), station.fileName());
    HistorySetup setup = HistorySetup::FromEnvironment();
    EXPECT_EQ(setup.station, QStringLiteral("bench 7"));
    ASSERT_TRUE(setup.central);
    EXPECT_EQ(setup.central->Display(), QStringLiteral("postgresql://line@db:5432/halvo"));
    EXPECT_EQ(setup.central->password, QString()) << "no credential was handed over";
    {
        ScopedEnv folder("CREDENTIALS_DIRECTORY", dir.filePath(QStringLiteral("credentials")).toLocal8Bit());
        setup = HistorySetup::FromEnvironment();
        ASSERT_TRUE(setup.central);
        EXPECT_EQ(setup.central->password, QStringLiteral("s3cret pass"));
        EXPECT_FALSE(setup.central->Display().contains(QLatin1String("s3cret")));
        ScopedEnv h("HALVO_HISTORY", "postgresql://line:own@db/halvo");
        setup = HistorySetup::FromEnvironment();
        ASSERT_TRUE(setup.central);
        EXPECT_EQ(setup.central->password, QStringLiteral("own"));
    }
    {
        // A folder without the credential: libpq's own places, as before.
        ScopedEnv folder("CREDENTIALS_DIRECTORY", dir.filePath(QStringLiteral("nowhere")).toLocal8Bit());
        setup = HistorySetup::FromEnvironment();
        ASSERT_TRUE(setup.central);
        EXPECT_EQ(setup.central->password, QString());
    }
}

TEST_F(HistorySetupTest, AWorkerOfASupervisorKeepsItsRowsLocalAndABadUrlLeavesTheLocalHistory)
{
    {
        ScopedEnv h("HALVO_HISTORY", "postgresql://line@db/halvo");
        ScopedEnv w(kHistoryLocalOnlyVariable, "1");
        const HistorySetup setup = HistorySetup::FromEnvironment();
        EXPECT_TRUE(setup.central);
        EXPECT_FALSE(setup.forwardsItself);
    }
    ScopedEnv h("HALVO_HISTORY", "postgresql://line:pw@db");
    const HistorySetup setup = HistorySetup::FromEnvironment();
    EXPECT_FALSE(setup.central);
    EXPECT_EQ(setup.localPath, dir.filePath(QStringLiteral("data/halvo-loader/history.sqlite")));
    EXPECT_TRUE(setup.error.contains(QLatin1String("names no database"))) << qPrintable(setup.error);
}

TEST(HistoryTimeTest, SinceTakesADayOrATimeInUtcUnlessItSaysOtherwise)
{
    auto utc = [](int y, int mo, int d, int h, int mi, int s) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
    };
    const std::pair<const char*, QDateTime> cases[] = {
        {"2024-05-01", utc(2024, 5, 1, 0, 0, 0)},
        {"2024-05-01T12:30:00", utc(2024, 5, 1, 12, 30, 0)},
        {"2024-05-01T12:30", utc(2024, 5, 1, 12, 30, 0)},
        {"2024-05-01T12:30:00Z", utc(2024, 5, 1, 12, 30, 0)},
        {"2024-05-01T12:30:00+02:00", utc(2024, 5, 1, 10, 30, 0)},
        {"2024-5-1", {}},
        {"yesterday", {}},
        {"2024-02-30", {}},
        {"12:30", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const QDateTime got = ParseHistoryTime(QString::fromLatin1(text));
        EXPECT_EQ(got.isValid(), expected.isValid());
        if (expected.isValid()) {
            EXPECT_EQ(got, expected);
        }
    }
}

} // namespace
} // namespace halvo
