#include "history/CentralHistory.h"

#include "history/HistorySchema.h"
#include "CentralAccess.h"
#include "HistorySql.h"
#include "LineTables.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include <dlfcn.h>
#include <sys/socket.h>

namespace halvo {

namespace {

const QString kDriver = QStringLiteral("QPSQL");

// PostgreSQL's text holds no NUL character; a row that held one could never
// be forwarded and would hold up every row after it.
QString CentralText(const QString& s)
{
    QString text = SqlText(s);
    text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    return text;
}

// SQLSTATE class 22, "data exception": the server cannot take a value the
// statement holds, such as a time it cannot read.
bool RefusedForItsValues(const QSqlError& error)
{
    return error.nativeErrorCode().startsWith(QLatin1String("22"));
}

// SQLSTATE 42501, "insufficient privilege": with the table's privileges held,
// what row-level security says of a row.
bool RefusedByPolicy(const QSqlError& error)
{
    return error.nativeErrorCode() == QLatin1String("42501");
}

// The socket of the connection Qt's driver holds: libpq's PQsocket, found in
// the libpq the driver has loaded (the program itself links no libpq). -1 when
// it cannot be had.
int SocketOf(const QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // Qt names the type as libpq declares it: "PGconn*" or "pg_conn*".
    if (!handle.isValid() ||
        (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return -1;
    void* conn = *static_cast<void* const*>(handle.data());
    void* libpq = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
    if (!libpq || !conn)
        return -1;
    using SocketFunction = int (*)(const void*);
    const auto socketOf = reinterpret_cast<SocketFunction>(dlsym(libpq, "PQsocket"));
    const int fd = socketOf ? socketOf(conn) : -1;
    dlclose(libpq);
    return fd;
}

} // namespace

// A thread that waits out each bounded call and, when the call has not ended
// by its bound, shuts the connection's socket down: libpq's wait for the
// answer ends at once with an error, on the caller's thread. The socket stays
// libpq's (shut down, not closed), so nothing else can come to hold its number.
struct CentralCallWatch::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    int fd = -1;
    bool fired = false;
    bool cutting = false;
    bool stop = false;
    std::thread thread;

    void Run()
    {
        std::unique_lock lock(mutex);
        while (!stop) {
            if (!deadline) {
                changed.wait(lock);
                continue;
            }
            const auto due = *deadline;
            if (changed.wait_until(lock, due, [&] { return stop || deadline != due; }))
                continue;
            shutdown(fd, SHUT_RDWR);
            fired = true;
            deadline.reset();
        }
    }
};

CentralCallWatch::CentralCallWatch() : state_(std::make_unique<State>())
{
    state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

CentralCallWatch::~CentralCallWatch()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

void CentralCallWatch::CutNow()
{
    std::lock_guard lock(state_->mutex);
    state_->cutting = true;
    if (state_->deadline)
        state_->deadline = std::chrono::steady_clock::now();
    state_->changed.notify_all();
}

void CentralCallWatch::Arm(int fd, std::chrono::milliseconds bound)
{
    std::lock_guard lock(state_->mutex);
    state_->fd = fd;
    state_->deadline = std::chrono::steady_clock::now() + (state_->cutting ? std::chrono::milliseconds(0) : bound);
    state_->fired = false;
    state_->changed.notify_all();
}

bool CentralCallWatch::Disarm()
{
    std::lock_guard lock(state_->mutex);
    state_->deadline.reset();
    return state_->fired;
}

// One bounded call: armed while it lives, and what to add to a failure's
// reason when the bound cut it off.
class CentralHistory::BoundedCall {
public:
    explicit BoundedCall(CentralHistory& history) : history_(history)
    {
        if (history.callBoundMs_ <= 0)
            return;
        const int fd = SocketOf(history.Database());
        if (fd < 0)
            return;
        if (!history.watch_)
            history.watch_ = std::make_shared<CentralCallWatch>();
        history.watch_->Arm(fd, std::chrono::milliseconds(history.callBoundMs_));
        armed_ = true;
    }
    ~BoundedCall() { End(); }
    // Ends the call's bound; why a failure happened, when the bound was the cause.
    QString End()
    {
        if (!armed_)
            return QString();
        armed_ = false;
        return history_.watch_->Disarm()
                   ? QStringLiteral("; no end within %1 ms: the connection was cut off").arg(history_.callBoundMs_)
                   : QString();
    }

private:
    CentralHistory& history_;
    bool armed_ = false;
};

CentralHistory::CentralHistory(QString display) : HistoryReader(Engine::Postgres, std::move(display)) {}

OpenedCentralHistory CentralHistory::Open(const CentralHistoryUrl& url, const CentralHistoryOptions& options)
{
    std::unique_ptr<CentralHistory> history(new CentralHistory(url.Display()));
    QString error;
    if (!history->Prepare(url, options, false, &error))
        return {nullptr, error};
    return {std::move(history), QString()};
}

OpenedCentralHistory CentralHistory::OpenReadOnly(const CentralHistoryUrl& url, const CentralHistoryOptions& options)
{
    std::unique_ptr<CentralHistory> history(new CentralHistory(url.Display()));
    QString error;
    if (!history->Prepare(url, options, true, &error))
        return {nullptr, error};
    return {std::move(history), QString()};
}

bool CentralHistory::PublishLine(const LineUpdate& update, QString* error)
{
    QString why;
    bool busy = false;
    BoundedCall call(*this);
    const bool written = WriteLineUpdate(Database(), true, update, &why, &busy);
    const QString cut = call.End();
    if (!written) {
        *error = Failure(QStringLiteral("cannot publish the line's state"), why + cut);
        return false;
    }
    return true;
}

bool CentralHistory::ListenToLine(std::function<void()> heard)
{
    QSqlDriver* driver = Database().driver();
    if (!driver || !driver->subscribeToNotification(QString::fromLatin1(kLineChannel)))
        return false;
    QObject::connect(driver, &QSqlDriver::notification, driver, [heard = std::move(heard)](const QString&) { heard(); });
    return true;
}

CentralSetupOutcome CentralHistory::SetUp(const CentralHistoryUrl& url)
{
    CentralSetupOutcome outcome;
    CentralHistory history(url.Display());
    if (!history.Connect(url, {}, &outcome.error))
        return outcome;
    const QSqlDatabase db = history.Database();
    QString why;
    SchemaFailure failure;
    const std::optional<QString> before = CentralAccessState(db, &why);
    const std::optional<int> version = before ? CheckCentralSchema(db, &failure) : std::nullopt;
    if (!before) {
        outcome.error = history.Failure(QStringLiteral("cannot read its roles"), why);
        return outcome;
    }
    if (!MigrateCentralSchema(db, 0, &failure)) {
        outcome.error = history.Failure(failure.what, failure.why);
        return outcome;
    }
    if (!SetUpCentralAccess(db, &why)) {
        outcome.error = history.Failure(QStringLiteral("cannot set up its roles"), why);
        return outcome;
    }
    const std::optional<QString> after = CentralAccessState(db, &why);
    if (!after) {
        outcome.error = history.Failure(QStringLiteral("cannot read its roles"), why);
        return outcome;
    }
    outcome.ok = true;
    outcome.changed = *before != *after || version != CentralSchemaVersion();
    return outcome;
}

bool CentralHistory::Connect(const CentralHistoryUrl& url, const CentralHistoryOptions& options, QString* error)
{
    if (!QSqlDatabase::isDriverAvailable(kDriver)) {
        *error = Failure(QStringLiteral("cannot be reached"),
                         QStringLiteral("Qt's PostgreSQL driver is missing (package libqt6sql6-psql)"));
        return false;
    }
    QSqlDatabase db = Connection().Add(kDriver);
    db.setHostName(url.host);
    db.setPort(url.port);
    db.setDatabaseName(url.database);
    db.setUserName(url.user);
    db.setPassword(url.password);
    db.setConnectOptions(url.ConnectOptions());
    if (!db.open()) {
        *error = Failure(QStringLiteral("cannot be reached"), ErrorText(db.lastError()));
        return false;
    }
    QString why;
    // Notices (a table that is there already) are nobody's business on
    // standard error.
    if (!Exec(db, QStringLiteral("SET client_min_messages TO warning"), &why) ||
        (options.statementTimeoutMs > 0 &&
         !Exec(db, QStringLiteral("SET statement_timeout = %1").arg(options.statementTimeoutMs), &why))) {
        *error = Failure(QStringLiteral("cannot set up"), why);
        return false;
    }
    return true;
}

bool CentralHistory::Prepare(const CentralHistoryUrl& url, const CentralHistoryOptions& options, bool readOnly,
                             QString* error)
{
    callBoundMs_ = options.callBoundMs;
    watch_ = options.watch;
    // Making the connection is bounded by libpq's connect_timeout.
    if (!Connect(url, options, error))
        return false;
    BoundedCall call(*this);
    const bool prepared = PrepareConnection(options, readOnly, error);
    const QString cut = call.End();
    if (!prepared)
        *error += cut;
    return prepared;
}

bool CentralHistory::PrepareConnection(const CentralHistoryOptions& options, bool readOnly, QString* error)
{
    const QSqlDatabase db = Database();
    QString why;
    SchemaFailure failure;
    if (readOnly) {
        // Before anything is read: not even a mistake of this program's can
        // write through this session.
        if (!Exec(db, QStringLiteral("SET default_transaction_read_only = on"), &why)) {
            *error = Failure(QStringLiteral("cannot set up"), why);
            return false;
        }
        const std::optional<int> version = CheckCentralSchema(db, &failure);
        if (!version) {
            *error = Failure(failure.what, failure.why);
            return false;
        }
        SetLineTables(*version >= kLineStateSchemaVersion);
        return true;
    }
    if (!MigrateCentralSchema(db, options.statementTimeoutMs, &failure)) {
        *error = Failure(failure.what, failure.why);
        return false;
    }
    return CheckRole(options, error);
}

bool CentralHistory::CheckRole(const CentralHistoryOptions& options, QString* error)
{
    QSqlQuery q(Database());
    if (!q.exec(QStringLiteral("SELECT current_user, row_security_active('jobs'),"
                               " has_table_privilege('jobs', 'SELECT, INSERT, UPDATE')")) ||
        !q.next()) {
        *error = Failure(QStringLiteral("cannot set up"), ErrorText(q.lastError()));
        return false;
    }
    const QString role = q.value(0).toString();
    const bool limited = q.value(1).toBool();
    ownRowsOnly_ = limited && q.value(2).toBool();
    if (limited && !options.station.isEmpty() && role != options.station) {
        *error = Failure(QStringLiteral("refused"),
                         QStringLiteral("this station is \"%1\" but logs in as the role \"%2\", which may write only "
                                        "rows of a station of its own name; the rows stay on this station")
                             .arg(options.station, role));
        return false;
    }
    return true;
}

bool CentralHistory::Receive(const std::vector<HistoryRow>& rows, QString* error, bool* refused)
{
    if (refused)
        *refused = false;
    if (rows.empty())
        return true;
    static const char* const columns[] = {
        "started", "ended", "mode", "job", "port", "usb_serial", "amp_serial", "version_before", "version_after",
        "file_path", "file_size", "file_crc", "result", "program_version", "station", "uuid", "image_sha256",
        "signing_key", "signed_version", "seconds", "revision", "sent_revision"};
    QStringList names;
    QStringList updates;
    for (const char* c : columns) {
        names << QString::fromLatin1(c);
        if (std::string_view(c) != "uuid")
            updates << QStringLiteral("%1 = EXCLUDED.%1").arg(QString::fromLatin1(c));
    }
    const QSqlDatabase db = Database();
    // The values written into the statement by the driver, which quotes and
    // escapes them as the server reads them: a statement with thousands of
    // placeholders costs the server far more to prepare than these to parse.
    // The times go as the rows' texts, which the server reads as the times
    // they name (a value list of an INSERT takes its columns' types).
    const QSqlDriver* driver = db.driver();
    auto literal = [driver](const QVariant& value) {
        QSqlField field(QString(), value.metaType());
        field.setValue(value);
        return driver->formatValue(field);
    };
    const QVariant noText(QMetaType::fromType<QString>());
    const QVariant noNumber(QMetaType::fromType<qlonglong>());
    QStringList values;
    for (const HistoryRow& r : rows) {
        const QVariant row[] = {
            CentralText(r.started),
            r.ended.isEmpty() ? noText : QVariant(CentralText(r.ended)),
            CentralText(r.mode),
            CentralText(r.job),
            CentralText(r.port),
            CentralText(r.usbSerial),
            CentralText(r.ampSerial),
            CentralText(r.versionBefore),
            CentralText(r.versionAfter),
            CentralText(r.filePath),
            OptionalNumber(r.fileSize),
            CentralText(r.fileCrc),
            r.result ? QVariant(qlonglong(*r.result)) : noNumber,
            CentralText(r.programVersion),
            CentralText(r.station),
            CentralText(r.uuid),
            CentralText(r.imageSha256),
            CentralText(r.signingKey),
            CentralText(r.signedVersion),
            OptionalNumber(r.seconds),
            qlonglong(r.revision),
            qlonglong(r.revision),
        };
        static_assert(std::size(row) == std::size(columns));
        QStringList fields;
        for (const QVariant& v : row)
            fields << literal(v);
        values << u'(' + fields.join(u',') + u')';
    }
    // One statement for the lot: a single round trip, and all or nothing.
    const QString sql = QStringLiteral("INSERT INTO jobs (%1) VALUES %2 ON CONFLICT (uuid) DO UPDATE SET %3"
                                       " WHERE jobs.revision < EXCLUDED.revision")
                            .arg(names.join(QLatin1String(", ")), values.join(u','), updates.join(QLatin1String(", ")));
    QSqlQuery q(db);
    BoundedCall call(*this);
    const bool taken = q.exec(sql);
    const QString cut = call.End();
    if (!taken) {
        *error = Failure(QStringLiteral("cannot take rows"), ErrorText(q.lastError()) + cut);
        if (refused)
            *refused = RefusedForItsValues(q.lastError()) || (ownRowsOnly_ && RefusedByPolicy(q.lastError()));
        return false;
    }
    return true;
}

} // namespace halvo
