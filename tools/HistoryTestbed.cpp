#include "tools/HistoryTestbed.h"

#include "tools/HistoryRelay.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <vector>
#include <pwd.h>
#include <unistd.h>

namespace halvo {

namespace {

QString Bin(const char* tool)
{
    return QStringLiteral("%1/%2").arg(QLatin1String(kPostgresBin), QLatin1String(tool));
}

// A loopback port nobody listens on right now; 0 when there is none.
int FreePort()
{
    int port = 0;
    QString why;
    const int fd = ListenOnLoopback(0, &port, &why);
    if (fd < 0)
        return 0;
    close(fd);
    return port;
}

QString Quoted(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1String("'"), QLatin1String("''"));
    return u'\'' + quoted + u'\'';
}

using Clock = std::chrono::steady_clock;

// What Run gives pg_ctl beyond its own wait (-t), so that pg_ctl says why it
// gave up before Run would have to kill it.
constexpr int kPgCtlMarginSeconds = 10;
// How long a postmaster killed by its pid may take to go.
constexpr int kKillWaitSeconds = 5;
// pg_ctl's wait for a stop, when the caller leaves it to the bound.
constexpr int kStopWaitSeconds = HALVO_POSTGRES_STOP_SECONDS - kPgCtlMarginSeconds - kKillWaitSeconds;
static_assert(kStopWaitSeconds > 0, "HALVO_POSTGRES_STOP_SECONDS leaves pg_ctl no time to stop the server");

int MsLeft(Clock::time_point deadline)
{
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

} // namespace

QString ProcessIdentity(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return {};
    // "PID (COMMAND) STATE ..." where COMMAND may hold spaces and parentheses:
    // the fields are counted after its last ')'. The start time is field 22.
    const QByteArray stat = file.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return {};
    return QStringLiteral("%1:%2").arg(pid).arg(QString::fromLatin1(fields[19]));
}

PostgresServer::~PostgresServer()
{
    if (!owned_)
        return;
    QString error;
    if (!Remove(&error))
        std::fprintf(stderr, "PostgresServer: %s\n", qPrintable(error));
}

QString PostgresServer::DataFolder() const
{
    return folder_ + QStringLiteral("/data");
}

bool PostgresServer::Run(const QStringList& command, QString* output, int timeoutMs) const
{
    // Plain fork and exec rather than QProcess: the server is also stopped
    // from a destructor at the program's end, when Qt may be gone.
    QStringList args = command;
    // The server refuses to run as root: then it runs as postgres.
    if (geteuid() == 0)
        args = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("postgres"),
                           QStringLiteral("--")} + args;
    std::vector<QByteArray> bytes;
    for (const QString& a : args)
        bytes.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *output = QStringLiteral("no pipe");
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    QByteArray text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd fd{pipeFds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, n);
    }
    close(pipeFds[0]);
    int status = 0;
    // Its output has ended; the process itself ends a moment later (pg_ctl
    // leaves the server behind, which holds no copy of the pipe).
    pid_t ended = 0;
    while (pid > 0 && (ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        usleep(5000);
    if (pid < 0 || ended != pid) {
        // Still running past its time: ended for it.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        *output = QString::fromLocal8Bit(text) + QStringLiteral("(%1: no end in time)").arg(command.join(u' '));
        return false;
    }
    *output = QString::fromLocal8Bit(text);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PostgresServer::Start(QString* error)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(HALVO_POSTGRES_START_SECONDS);
    if (!QFileInfo(Bin("initdb")).isExecutable() || !QFileInfo(Bin("pg_ctl")).isExecutable()) {
        *error = QStringLiteral("the PostgreSQL 15 server is not installed (%1 is missing): tools/install-deps "
                                "installs it (package postgresql-15)")
                     .arg(Bin("initdb"));
        return false;
    }
    // A short path: the socket's name must fit in 107 bytes.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/halvo-pg-XXXXXX"));
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    dir.setAutoRemove(false);
    folder_ = dir.path();
    owned_ = true;
    if (geteuid() == 0) {
        const passwd* postgres = getpwnam("postgres");
        if (!postgres) {
            *error = QStringLiteral("the tests run as root and there is no user postgres to run the server");
            return false;
        }
        if (chown(QFile::encodeName(folder_).constData(), postgres->pw_uid, postgres->pw_gid) != 0) {
            *error = QStringLiteral("cannot hand %1 to the user postgres").arg(folder_);
            return false;
        }
    }
    QString output;
    if (!Run({Bin("initdb"), QStringLiteral("-D"), DataFolder(), QStringLiteral("-U"), QStringLiteral("postgres"),
              QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--locale=C"), QStringLiteral("-N")},
             &output, MsLeft(deadline))) {
        *error = QStringLiteral("initdb failed: ") + output;
        return false;
    }
    // Written through the server's user: the file is the cluster's.
    const QString hba = QStringLiteral("local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n");
    if (!Run({QStringLiteral("/bin/sh"), QStringLiteral("-c"),
              QStringLiteral("printf '%s' \"$1\" > \"$2\""), QStringLiteral("sh"), hba,
              DataFolder() + QStringLiteral("/pg_hba.conf")},
             &output, MsLeft(deadline))) {
        *error = QStringLiteral("cannot write pg_hba.conf: ") + output;
        return false;
    }
    // Another process may take the free port between the look and the start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = FreePort();
        if (StartServer(deadline, error))
            return true;
    }
    return false;
}

bool PostgresServer::StartServer(Clock::time_point deadline, QString* error)
{
    const int wait = MsLeft(deadline) / 1000 - kPgCtlMarginSeconds;
    if (wait < 1) {
        *error = QStringLiteral("the server did not start within %1 s").arg(HALVO_POSTGRES_START_SECONDS);
        return false;
    }
    // Enough connections for every test of a run at once, each with a few
    // programs and their workers.
    const QString options =
        QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -c unix_socket_directories=%2 -c fsync=off "
                       "-c synchronous_commit=off -c full_page_writes=off -c max_connections=300")
            .arg(port_)
            .arg(folder_);
    const QString log = folder_ + QStringLiteral("/log");
    QString output;
    if (!Run({Bin("pg_ctl"), QStringLiteral("-D"), DataFolder(), QStringLiteral("-l"), log,
              QStringLiteral("-o"), options, QStringLiteral("-w"), QStringLiteral("-t"), QString::number(wait),
              QStringLiteral("start")},
             &output, (wait + kPgCtlMarginSeconds) * 1000)) {
        QFile file(log);
        *error = QStringLiteral("the server did not start: ") + output +
                 (file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString());
        return false;
    }
    return true;
}

bool PostgresServer::Stop(QString* error)
{
    // Fast, not immediate: the server runs with synchronous_commit off, and
    // an immediate stop would lose commits it has answered, which no station
    // could know of.
    return StopServer(kStopWaitSeconds, error, QStringLiteral("fast"));
}

bool PostgresServer::Resume(QString* error)
{
    return StartServer(Clock::now() + std::chrono::seconds(HALVO_POSTGRES_START_SECONDS), error);
}

// The file holds lines "key=value": the server's port, its folder and its
// owner.
bool PostgresServer::Describe(const QString& file, QString* error, const QString& owner) const
{
    QSaveFile out(file);
    const QByteArray text =
        QStringLiteral("port=%1\nfolder=%2\nowner=%3\n").arg(port_).arg(folder_, owner).toUtf8();
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

bool PostgresServer::Attach(const QString& file, QString* error)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file, in.errorString());
        return false;
    }
    for (const QByteArray& line : in.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        const QByteArray key = line.left(eq);
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        if (key == "port")
            port_ = value.toInt();
        else if (key == "folder")
            folder_ = value;
        else if (key == "owner")
            owner_ = value;
    }
    owned_ = false;
    QString output;
    if (port_ <= 0 || folder_.isEmpty() ||
        !Run({Bin("pg_ctl"), QStringLiteral("-D"), DataFolder(), QStringLiteral("status")}, &output,
             kPgCtlMarginSeconds * 1000)) {
        *error = QStringLiteral("no PostgreSQL server runs as %1 says (port %2, folder %3): %4")
                     .arg(file)
                     .arg(port_)
                     .arg(folder_, output.trimmed());
        return false;
    }
    return true;
}

pid_t PostgresServer::Postmaster() const
{
    QFile file(DataFolder() + QStringLiteral("/postmaster.pid"));
    if (folder_.isEmpty() || !file.open(QIODevice::ReadOnly))
        return 0;
    const pid_t pid = pid_t(file.readLine().trimmed().toInt());
    // The number may have been given to another process since: the
    // postmaster is the one that names this data folder.
    QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (pid <= 0 || ProcessIdentity(pid).isEmpty() || !command.open(QIODevice::ReadOnly) ||
        !command.readAll().split('\0').contains(QFile::encodeName(DataFolder())))
        return 0;
    return pid;
}

bool PostgresServer::StopServer(int waitSeconds, QString* error, const QString& mode)
{
    if (!QFile::exists(DataFolder() + QStringLiteral("/postmaster.pid")))
        return true;
    QString output;
    if (Run({Bin("pg_ctl"), QStringLiteral("-D"), DataFolder(), QStringLiteral("-m"), mode,
             QStringLiteral("-w"), QStringLiteral("-t"), QString::number(waitSeconds), QStringLiteral("stop")},
            &output, (waitSeconds + kPgCtlMarginSeconds) * 1000))
        return true;
    // pg_ctl could not stop it: the postmaster goes by its pid, and its
    // backends, which watch it, with it. A pid file that names no postmaster
    // of this cluster is one a server left behind when it went.
    const pid_t pid = Postmaster();
    if (pid == 0)
        return true;
    kill(pid, SIGKILL);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kKillWaitSeconds);
    while (!ProcessIdentity(pid).isEmpty() && Clock::now() < deadline)
        usleep(20000);
    if (ProcessIdentity(pid).isEmpty())
        return true;
    *error = QStringLiteral("the server (postmaster %1) does not stop: %2").arg(pid).arg(output.trimmed());
    return false;
}

bool PostgresServer::Remove(QString* error, int stopWaitSeconds)
{
    bool ok = true;
    if (!folder_.isEmpty()) {
        // A server left running without its folder could be found no more.
        if (!StopServer(stopWaitSeconds > 0 ? stopWaitSeconds : kStopWaitSeconds, error)) {
            *error += QStringLiteral("; its folder %1 is kept").arg(folder_);
            ok = false;
        } else if (!QDir(folder_).removeRecursively()) {
            *error = QStringLiteral("cannot remove %1").arg(folder_);
            ok = false;
        }
    }
    folder_.clear();
    owned_ = false;
    return ok;
}

bool PostgresServer::MakeDatabase(const QString& database, const QString& role, const QString& password,
                                  QString* error)
{
    const QString name = QStringLiteral("halvo-testbed-make-%1").arg(database);
    bool ok = true;
    {
        QSqlDatabase db = Superuser(QStringLiteral("postgres"), name);
        if (!db.open()) {
            *error = db.lastError().text();
            ok = false;
        }
        const QStringList statements = {
            QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD %2").arg(role, Quoted(password)),
            QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(database, role),
        };
        for (const QString& sql : statements) {
            QSqlQuery q(db);
            if (ok && !q.exec(sql)) {
                // The statement holds the password: the error shows the reason only.
                *error = q.lastError().text();
                ok = false;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

QString PostgresServer::Url(const QString& role, const QString& password, const QString& database, int port) const
{
    return QStringLiteral("postgresql://%1:%2@127.0.0.1:%3/%4")
        .arg(role, password)
        .arg(port > 0 ? port : port_)
        .arg(database);
}

QSqlDatabase PostgresServer::Superuser(const QString& database, const QString& connectionName) const
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    db.setHostName(folder_);
    db.setPort(port_);
    db.setUserName(QStringLiteral("postgres"));
    db.setDatabaseName(database);
    return db;
}

bool WriteGeneratedJobs(const QString& connectionName, bool central, const GeneratedJobs& jobs, QString* error)
{
    // Every column from the row number i, in each engine's own words.
    const QString start = QStringLiteral("(%1 + i * %2)").arg(jobs.firstStart).arg(jobs.spacingSeconds);
    const QString length = QStringLiteral("(10 + i % 7)");
    const QString unfinished = QStringLiteral("(i % 50 = 49)");
    const QString result = QStringLiteral("CASE WHEN %1 THEN NULL WHEN i % 9 = 8 THEN -3 WHEN i % 13 = 12 THEN -7 ELSE 0 END")
                               .arg(unfinished);
    QString time, endTime, uuid, rows;
    if (central) {
        time = QStringLiteral("to_timestamp(%1)");
        uuid = QStringLiteral("gen_random_uuid()::text");
        rows = QStringLiteral("generate_series(0, %1) AS g(i)").arg(jobs.count - 1);
    } else {
        time = QStringLiteral("strftime('%Y-%m-%dT%H:%M:%SZ', %1, 'unixepoch')");
        uuid = QStringLiteral(
            "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' ||"
            " substr('89ab', 1 + (abs(random()) % 4), 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))");
        rows = QStringLiteral("n");
    }
    endTime = time.arg(start + u'+' + length);
    const QString sent = jobs.sent ? QStringLiteral("2") : QStringLiteral("0");
    QString sql = QStringLiteral(
                      "INSERT INTO jobs (started, ended, mode, job, port, usb_serial, amp_serial, version_before,"
                      " version_after, file_path, file_size, file_crc, result, program_version, station, uuid,"
                      " seconds, revision, sent_revision)"
                      " SELECT %1, CASE WHEN %2 THEN NULL ELSE %3 END, 'gang', 'program',"
                      " 'sim-' || (i % 4 + 1), 'SIM000' || (i % 4 + 1), '48414C56102030405060708011223344',"
                      " '1.108', '1.110', '/srv/fw/amp-1.1' || (i % 3) || '.s', 657000, '0A1B', %4, '2.25', %5, %6,"
                      " CASE WHEN %2 THEN NULL ELSE %7 END, 2, %8 FROM %9")
                      .arg(time.arg(start), unfinished, endTime, result, Quoted(jobs.station), uuid, length, sent, rows);
    if (!central)
        sql.prepend(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1) ")
                        .arg(jobs.count - 1));
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    QSqlQuery q(db);
    if (jobs.count > 0 && !q.exec(sql)) {
        *error = q.lastError().text();
        return false;
    }
    return true;
}

} // namespace halvo
