// The link to the central history verified: a server of the test's own with a
// certificate of a CA made here (openssl). sslmode=verify-full with the right
// CA and the certificate's host name sends the rows over TLS; a wrong CA, a
// wrong host name and a server without TLS where TLS is required each keep the
// rows on the station and are said once with the reason, never with the
// password.

#include "history/CentralHistory.h"
#include "history/LocalHistory.h"
#include "history/Recorder.h"
#include "tests/history/CentralServer.h"
#include "tests/history/QtPrinters.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace halvo {
namespace {

using test::CentralLook;

// Runs openssl with `args` in `folder`; its output on failure.
bool OpenSsl(const QString& folder, const QStringList& args, QString* output)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *output = QStringLiteral("openssl %1: %2").arg(args.join(u' '), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

// A CA (NAME.crt, NAME.key) made in `folder`.
bool MakeCa(const QString& folder, const QString& name, QString* output)
{
    return OpenSsl(folder,
                   {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                    QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=%1").arg(name), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                    QStringLiteral("-out"), name + QStringLiteral(".crt")},
                   output);
}

// server.crt and server.key in `folder`, for the name localhost, signed by the
// CA `ca`.
bool MakeServerCertificate(const QString& folder, const QString& ca, QString* output)
{
    QFile ext(folder + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=DNS:localhost\n") < 0)
        return false;
    ext.close();
    return OpenSsl(folder,
                   {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-keyout"),
                    QStringLiteral("server.key"), QStringLiteral("-out"), QStringLiteral("server.csr")},
                   output) &&
           OpenSsl(folder,
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                    QStringLiteral("-CA"), ca + QStringLiteral(".crt"), QStringLiteral("-CAkey"),
                    ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext"),
                    QStringLiteral("-out"), QStringLiteral("server.crt")},
                   output);
}

// NAME.crt and NAME.key in `folder`: a client certificate for the role NAME,
// signed by the CA `ca`.
bool MakeClientCertificate(const QString& folder, const QString& name, const QString& ca, QString* output)
{
    return OpenSsl(folder,
                   {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=%1").arg(name), QStringLiteral("-keyout"),
                    name + QStringLiteral(".key"), QStringLiteral("-out"), name + QStringLiteral(".csr")},
                   output) &&
           OpenSsl(folder,
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + QStringLiteral(".csr"),
                    QStringLiteral("-CA"), ca + QStringLiteral(".crt"), QStringLiteral("-CAkey"),
                    ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-out"), name + QStringLiteral(".crt")},
                   output) &&
           QFile::setPermissions(folder + u'/' + name + QStringLiteral(".key"),
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

class CentralTlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(server.Start(&error)) << qPrintable(error);
        ASSERT_TRUE(MakeCa(certs.path(), QStringLiteral("line-ca"), &error)) << qPrintable(error);
        ASSERT_TRUE(MakeCa(certs.path(), QStringLiteral("other-ca"), &error)) << qPrintable(error);
        ASSERT_TRUE(MakeServerCertificate(certs.path(), QStringLiteral("line-ca"), &error)) << qPrintable(error);
        // The server's certificate and key beside its cluster, its own.
        const QString folder = server.SocketFolder();
        for (const char* file : {"server.crt", "server.key", "line-ca.crt"}) {
            const QString to = folder + u'/' + QLatin1String(file);
            ASSERT_TRUE(QFile::copy(certs.filePath(QLatin1String(file)), to)) << file;
            ASSERT_TRUE(QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            if (geteuid() == 0) {
                const passwd* postgres = getpwnam("postgres");
                ASSERT_TRUE(postgres);
                ASSERT_EQ(chown(QFile::encodeName(to).constData(), postgres->pw_uid, postgres->pw_gid), 0);
            }
        }
        {
            QSqlDatabase db = server.Superuser(QStringLiteral("postgres"), QStringLiteral("tls-setup"));
            ASSERT_TRUE(db.open()) << qPrintable(db.lastError().text());
            QSqlQuery q(db);
            for (const QString& sql : {QStringLiteral("ALTER SYSTEM SET ssl_cert_file = '%1/server.crt'").arg(folder),
                                       QStringLiteral("ALTER SYSTEM SET ssl_key_file = '%1/server.key'").arg(folder),
                                       QStringLiteral("ALTER SYSTEM SET ssl_ca_file = '%1/line-ca.crt'").arg(folder),
                                       QStringLiteral("ALTER SYSTEM SET ssl = on"),
                                       QStringLiteral("SELECT pg_reload_conf()")})
                ASSERT_TRUE(q.exec(sql)) << qPrintable(sql) << ": " << qPrintable(q.lastError().text());
            // The reload is the postmaster's, a moment later.
            bool on = false;
            for (int i = 0; i < 200 && !on; ++i) {
                {
                    QSqlDatabase fresh = server.Superuser(QStringLiteral("postgres"), QStringLiteral("tls-look"));
                    if (fresh.open()) {
                        QSqlQuery s(fresh);
                        on = s.exec(QStringLiteral("SHOW ssl")) && s.next() && s.value(0).toString() == u"on";
                    }
                    fresh.close();
                }
                QSqlDatabase::removeDatabase(QStringLiteral("tls-look"));
                if (!on)
                    QThread::msleep(20);
            }
            ASSERT_TRUE(on) << "the server did not turn TLS on";
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("tls-setup"));
        ASSERT_TRUE(server.MakeDatabase(QStringLiteral("line"), QStringLiteral("station"), password, &error))
            << qPrintable(error);
    }

    QString FileParameter(const char* key, const QString& file)
    {
        return QStringLiteral("&%1=").arg(QLatin1String(key)) +
               QString::fromLatin1(QUrl::toPercentEncoding(certs.filePath(file), "/"));
    }
    // postgresql://station:PASSWORD@HOST:PORT/line?sslmode=MODE&sslrootcert=CA.crt
    CentralHistoryUrl UrlOf(const QString& host, int port, const QString& mode, const QString& ca = {},
                            const QString& more = {})
    {
        QString text = QStringLiteral("postgresql://station:%1@%2:%3/line?sslmode=%4").arg(password, host).arg(port).arg(mode);
        if (!ca.isEmpty())
            text += FileParameter("sslrootcert", ca + QStringLiteral(".crt"));
        text += more;
        QString why;
        const std::optional<CentralHistoryUrl> url = CentralHistoryUrl::Parse(text, &why);
        EXPECT_TRUE(url) << qPrintable(why);
        return url.value_or(CentralHistoryUrl{});
    }

    // `jobs` jobs recorded by a station forwarding to `url`; what it said.
    QStringList RecordJobs(const CentralHistoryUrl& url, const QString& file, int jobs)
    {
        HistorySetup setup;
        setup.localPath = certs.filePath(file);
        setup.central = url;
        setup.station = QStringLiteral("line-1");
        QStringList reports;
        JobRecorder recorder(setup, [&reports](const QString& line) { reports << line; });
        for (int job = 0; job < jobs; ++job) {
            recorder.Start({});
            recorder.Finish({});
            EXPECT_TRUE(recorder.Flush());
        }
        return reports;
    }
    int64_t Unsent(const QString& file)
    {
        OpenedLocalHistory kept = LocalHistory::Open(certs.filePath(file));
        EXPECT_TRUE(kept.history) << qPrintable(kept.error);
        QString error;
        return kept.history ? kept.history->CountUnsent(&error).value_or(-1) : -1;
    }

    PostgresServer server;
    QTemporaryDir certs;
    const QString password = QStringLiteral("Pw-tls-") + QUuid::createUuid().toString(QUuid::Id128).left(16);
};

TEST_F(CentralTlsTest, VerifyFullSendsOverTlsAndRefusesAWrongCaOrNameOrNoTlsOnce)
{
    // The run's shared server has no TLS: where TLS is required, it is refused.
    PostgresServer* plain = nullptr;
    const test::CentralDatabase plainDb = test::MakeCentralDatabase(&plain);
    ASSERT_TRUE(plain);

    const struct {
        const char* what;
        CentralHistoryUrl url;
        const char* reason;
    } refused[] = {
        {"wrong CA", UrlOf(QStringLiteral("localhost"), server.Port(), QStringLiteral("verify-full"),
                           QStringLiteral("other-ca")),
         "certificate verify failed"},
        {"wrong name", UrlOf(QStringLiteral("127.0.0.1"), server.Port(), QStringLiteral("verify-full"),
                             QStringLiteral("line-ca")),
         "does not match host name \"127.0.0.1\""},
        {"no TLS", [&] {
             CentralHistoryUrl u = UrlOf(QStringLiteral("127.0.0.1"), plain->Port(), QStringLiteral("require"));
             u.user = plainDb.role;
             u.password = plainDb.password;
             u.database = plainDb.name;
             return u;
         }(),
         "server does not support SSL, but SSL was required"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const QString file = QLatin1String(c.what) + QStringLiteral(".sqlite");
        const QStringList reports = RecordJobs(c.url, file, 3);
        ASSERT_EQ(reports.size(), 1) << qPrintable(reports.join(u'\n'));
        EXPECT_TRUE(reports[0].startsWith(QLatin1String("The central job history cannot be reached: 1 job(s) kept on "
                                                        "this station until it can (history postgresql://")))
            << qPrintable(reports[0]);
        EXPECT_TRUE(reports[0].contains(QLatin1String(c.reason))) << qPrintable(reports[0]);
        EXPECT_FALSE(reports[0].contains(password) || reports[0].contains(plainDb.password));
        EXPECT_EQ(Unsent(file), 3);
    }

    // The right CA and name: the rows go, over TLS.
    const CentralHistoryUrl verified =
        UrlOf(QStringLiteral("localhost"), server.Port(), QStringLiteral("verify-full"), QStringLiteral("line-ca"));
    EXPECT_TRUE(RecordJobs(verified, QStringLiteral("verified.sqlite"), 3).isEmpty());
    EXPECT_EQ(Unsent(QStringLiteral("verified.sqlite")), 0);
    OpenedCentralHistory open = CentralHistory::Open(verified);
    ASSERT_TRUE(open.history) << qPrintable(open.error);
    QSqlDatabase look = server.Superuser(QStringLiteral("line"), QStringLiteral("tls-sessions"));
    ASSERT_TRUE(look.open());
    {
        QSqlQuery q(look);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT bool_and(s.ssl), count(*), (SELECT count(*) FROM jobs)"
                                          " FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid)"
                                          " WHERE a.usename = 'station'")) &&
                    q.next())
            << qPrintable(q.lastError().text());
        EXPECT_TRUE(q.value(0).toBool());
        EXPECT_EQ(q.value(1).toInt(), 1);
        EXPECT_EQ(q.value(2).toInt(), 3);
    }
    look.close();
    look = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("tls-sessions"));
}

// Where the server asks for a client certificate (pg_hba "cert"), the one the
// URL names logs the role in without a password; without it, or with one of
// another CA, the server refuses, and says why.
TEST_F(CentralTlsTest, AClientCertificateLogsInWhereTheServerAsksForOne)
{
    QString error;
    ASSERT_TRUE(MakeClientCertificate(certs.path(), QStringLiteral("badge"), QStringLiteral("line-ca"), &error))
        << qPrintable(error);
    ASSERT_TRUE(MakeClientCertificate(certs.path(), QStringLiteral("forged"), QStringLiteral("other-ca"), &error))
        << qPrintable(error);
    {
        // "forged" is a certificate for the name badge too, of the other CA.
        QFile::remove(certs.filePath(QStringLiteral("forged.crt")));
        ASSERT_TRUE(OpenSsl(certs.path(),
                            {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"),
                             QStringLiteral("forged.key"), QStringLiteral("-subj"), QStringLiteral("/CN=badge"),
                             QStringLiteral("-out"), QStringLiteral("forged.csr")},
                            &error) &&
                    OpenSsl(certs.path(),
                            {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                             QStringLiteral("forged.csr"), QStringLiteral("-CA"), QStringLiteral("other-ca.crt"),
                             QStringLiteral("-CAkey"), QStringLiteral("other-ca.key"), QStringLiteral("-CAcreateserial"),
                             QStringLiteral("-out"), QStringLiteral("forged.crt")},
                            &error))
            << qPrintable(error);
    }
    {
        QSqlDatabase db = server.Superuser(QStringLiteral("line"), QStringLiteral("tls-hba"));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("SHOW hba_file")) && q.next());
        const QString hba = q.value(0).toString();
        QFile file(hba);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray rules = "hostssl all badge 127.0.0.1/32 cert\n" + file.readAll();
        file.close();
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(rules), rules.size());
        file.close();
        for (const QString& sql : {QStringLiteral("CREATE ROLE badge LOGIN"), QStringLiteral("SELECT pg_reload_conf()")})
            ASSERT_TRUE(q.exec(sql)) << qPrintable(sql) << ": " << qPrintable(q.lastError().text());
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("tls-hba"));
    // A station has made the schema and sent a row.
    ASSERT_TRUE(RecordJobs(UrlOf(QStringLiteral("localhost"), server.Port(), QStringLiteral("verify-full"),
                                 QStringLiteral("line-ca")),
                           QStringLiteral("station.sqlite"), 1)
                    .isEmpty());
    CentralLook look(server, QStringLiteral("line"));
    look.Exec(QStringLiteral("GRANT SELECT ON ALL TABLES IN SCHEMA public TO badge"));

    const auto badgeUrl = [&](const QString& more) {
        CentralHistoryUrl url = UrlOf(QStringLiteral("localhost"), server.Port(), QStringLiteral("verify-full"),
                                      QStringLiteral("line-ca"), more);
        url.user = QStringLiteral("badge");
        url.password.clear();
        return url;
    };
    const struct {
        const char* what;
        QString more;
        const char* said;   // nullptr: it logs in
    } cases[] = {
        {"its certificate", FileParameter("sslcert", QStringLiteral("badge.crt")) +
                                FileParameter("sslkey", QStringLiteral("badge.key")),
         nullptr},
        {"none", FileParameter("sslcert", QStringLiteral("none.crt")) +
                     FileParameter("sslkey", QStringLiteral("none.key")),
         "connection requires a valid client certificate"},
        {"another CA's", FileParameter("sslcert", QStringLiteral("forged.crt")) +
                             FileParameter("sslkey", QStringLiteral("forged.key")),
         "SSL error: tlsv1 alert unknown ca"},
    };
    // The reload is the postmaster's, a moment later: the first case waits
    // for it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenedCentralHistory opened;
        for (int i = 0; i < 100; ++i) {
            opened = CentralHistory::OpenReadOnly(badgeUrl(c.more));
            if (opened.history || c.said)
                break;
            QThread::msleep(20);
        }
        if (!c.said) {
            ASSERT_TRUE(opened.history) << qPrintable(opened.error);
            QString why;
            const std::optional<std::vector<HistoryRow>> rows = opened.history->Read({}, &why);
            ASSERT_TRUE(rows) << qPrintable(why);
            EXPECT_EQ(rows->size(), 1u);
        } else {
            EXPECT_FALSE(opened.history);
            EXPECT_TRUE(opened.error.contains(QLatin1String(c.said))) << qPrintable(opened.error);
        }
    }
}

} // namespace
} // namespace halvo
