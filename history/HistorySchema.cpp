#include "history/HistorySchema.h"

#include "HistorySql.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace halvo {

namespace {

// Step i takes the schema from version i to i + 1, on each engine. A later
// version appends a step and never edits one that has shipped: databases in
// the field went through it as it was. A step may leave an engine as it is
// (no statements); that engine's databases then keep their version.
// ":station" is this station's name.
struct MigrationStep {
    std::vector<const char*> local;     // SQLite
    std::vector<const char*> central;   // PostgreSQL
};

const std::vector<MigrationStep>& Migrations()
{
    static const std::vector<MigrationStep> steps = {
        // 0 -> 1: the job table. AUTOINCREMENT keeps ids from ever being reused,
        // so an id written down on the line names one job for good.
        {
            {
                "CREATE TABLE jobs ("
                " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " started TEXT NOT NULL,"
                " ended TEXT,"
                " mode TEXT NOT NULL,"
                " job TEXT NOT NULL,"
                " port TEXT NOT NULL DEFAULT '',"
                " usb_serial TEXT NOT NULL DEFAULT '',"
                " amp_serial TEXT NOT NULL DEFAULT '',"
                " version_before TEXT NOT NULL DEFAULT '',"
                " version_after TEXT NOT NULL DEFAULT '',"
                " file_path TEXT NOT NULL DEFAULT '',"
                " file_size INTEGER,"
                " file_crc TEXT NOT NULL DEFAULT '',"
                " result INTEGER,"
                " program_version TEXT NOT NULL DEFAULT '')",
                "CREATE INDEX jobs_newest ON jobs (started, id)",
            },
            {
                "CREATE TABLE jobs ("
                " id BIGSERIAL PRIMARY KEY,"
                " started TEXT NOT NULL,"
                " ended TEXT,"
                " mode TEXT NOT NULL,"
                " job TEXT NOT NULL,"
                " port TEXT NOT NULL DEFAULT '',"
                " usb_serial TEXT NOT NULL DEFAULT '',"
                " amp_serial TEXT NOT NULL DEFAULT '',"
                " version_before TEXT NOT NULL DEFAULT '',"
                " version_after TEXT NOT NULL DEFAULT '',"
                " file_path TEXT NOT NULL DEFAULT '',"
                " file_size BIGINT,"
                " file_crc TEXT NOT NULL DEFAULT '',"
                " result INTEGER,"
                " program_version TEXT NOT NULL DEFAULT '')",
                "CREATE INDEX jobs_newest ON jobs (started, id)",
            },
        },
        // 1 -> 2: many stations. Each row names its station and carries a UUID,
        // its identity across stations. revision counts the row's writes and
        // sent_revision is the revision the central history holds: a row with
        // revision > sent_revision is still to be forwarded (on the central
        // history the two are equal). seconds is the job's length once it has
        // ended, kept so that statistics over many rows need not parse times;
        // jobs_days serves them by day without touching the table.
        {
            {
                "ALTER TABLE jobs ADD COLUMN station TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE jobs ADD COLUMN uuid TEXT",
                "ALTER TABLE jobs ADD COLUMN seconds INTEGER",
                "ALTER TABLE jobs ADD COLUMN revision INTEGER NOT NULL DEFAULT 1",
                "ALTER TABLE jobs ADD COLUMN sent_revision INTEGER NOT NULL DEFAULT 0",
                // The rows from before were this station's; each gets a random
                // (version 4) UUID.
                "UPDATE jobs SET station = :station,"
                " uuid = lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' ||"
                " substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + (abs(random()) % 4), 1) ||"
                " substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),"
                " seconds = CASE WHEN ended IS NULL THEN NULL"
                " ELSE CAST(strftime('%s', ended) AS INTEGER) - CAST(strftime('%s', started) AS INTEGER) END",
                "CREATE UNIQUE INDEX jobs_uuid ON jobs (uuid)",
                "CREATE INDEX jobs_unsent ON jobs (id) WHERE revision > sent_revision",
                "CREATE INDEX jobs_days ON jobs (substr(started, 1, 10), result, seconds, started)",
            },
            {
                "ALTER TABLE jobs ADD COLUMN station TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE jobs ADD COLUMN uuid TEXT",
                "ALTER TABLE jobs ADD COLUMN seconds BIGINT",
                "ALTER TABLE jobs ADD COLUMN revision BIGINT NOT NULL DEFAULT 1",
                "ALTER TABLE jobs ADD COLUMN sent_revision BIGINT NOT NULL DEFAULT 0",
                "UPDATE jobs SET uuid = gen_random_uuid()::text,"
                " seconds = CASE WHEN ended IS NULL THEN NULL"
                " ELSE CAST(EXTRACT(EPOCH FROM ended::timestamptz - started::timestamptz) AS BIGINT) END",
                "CREATE UNIQUE INDEX jobs_uuid ON jobs (uuid)",
                "CREATE INDEX jobs_unsent ON jobs (id) WHERE revision > sent_revision",
                "CREATE INDEX jobs_days ON jobs (substr(started, 1, 10), result, seconds, started)",
            },
        },
        // 2 -> 3: the central history's times become timestamptz, so that SQL
        // tools can group and compare them as times without parsing texts. A
        // station's SQLite keeps its ISO 8601 texts (SQLite has no time type).
        // The day index is made again on the UTC day, which PostgreSQL can
        // index; started stays in it so that the statistics need only the
        // index.
        {
            {},
            {
                "DROP INDEX jobs_days",
                "ALTER TABLE jobs ALTER COLUMN started TYPE timestamptz USING started::timestamptz,"
                " ALTER COLUMN ended TYPE timestamptz USING ended::timestamptz",
                "CREATE INDEX jobs_days ON jobs (((started AT TIME ZONE 'UTC')::date), result, seconds, started)",
            },
        },
        // 3 -> 4: which image each job programmed: its SHA-256, and for a
        // signed image the key that signed it and the version it brings. Rows
        // from before keep empty texts.
        {
            {
                "ALTER TABLE jobs ADD COLUMN image_sha256 TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE jobs ADD COLUMN signing_key TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE jobs ADD COLUMN signed_version TEXT NOT NULL DEFAULT ''",
            },
            {
                "ALTER TABLE jobs ADD COLUMN image_sha256 TEXT NOT NULL DEFAULT '',"
                " ADD COLUMN signing_key TEXT NOT NULL DEFAULT '',"
                " ADD COLUMN signed_version TEXT NOT NULL DEFAULT ''",
            },
        },
        // 4 -> 5: the line's live state, which the stations publish and the
        // line's page reads (history/LineState.h): a row per station (its
        // shift, its counts and its heartbeat, on the database's clock) and a
        // row per port it has seen. Rows are replaced in place, never added
        // per change. An amplifier is looked up by its serial number or its
        // USB serial string, so both get an index.
        {
            {
                "CREATE TABLE line_stations ("
                " station TEXT PRIMARY KEY,"
                " shift TEXT NOT NULL,"
                " file_path TEXT NOT NULL DEFAULT '',"
                " file_crc TEXT NOT NULL DEFAULT '',"
                " shift_started TEXT NOT NULL,"
                " done INTEGER NOT NULL DEFAULT 0,"
                " failed INTEGER NOT NULL DEFAULT 0,"
                " per_hour REAL,"
                " heartbeat TEXT NOT NULL,"
                " ended TEXT)",
                "CREATE TABLE line_ports ("
                " station TEXT NOT NULL,"
                " port TEXT NOT NULL,"
                " state TEXT NOT NULL,"
                " phase TEXT NOT NULL DEFAULT '',"
                " percent INTEGER,"
                " usb_serial TEXT NOT NULL DEFAULT '',"
                " result INTEGER,"
                " job_started TEXT,"
                " job_seconds REAL,"
                " changed TEXT NOT NULL,"
                " PRIMARY KEY (station, port))",
                "CREATE INDEX jobs_amp ON jobs (amp_serial)",
                "CREATE INDEX jobs_usb ON jobs (usb_serial)",
            },
            {
                "CREATE TABLE line_stations ("
                " station TEXT PRIMARY KEY,"
                " shift TEXT NOT NULL,"
                " file_path TEXT NOT NULL DEFAULT '',"
                " file_crc TEXT NOT NULL DEFAULT '',"
                " shift_started timestamptz NOT NULL,"
                " done BIGINT NOT NULL DEFAULT 0,"
                " failed BIGINT NOT NULL DEFAULT 0,"
                " per_hour DOUBLE PRECISION,"
                " heartbeat timestamptz NOT NULL,"
                " ended timestamptz)",
                "CREATE TABLE line_ports ("
                " station TEXT NOT NULL,"
                " port TEXT NOT NULL,"
                " state TEXT NOT NULL,"
                " phase TEXT NOT NULL DEFAULT '',"
                " percent INTEGER,"
                " usb_serial TEXT NOT NULL DEFAULT '',"
                " result INTEGER,"
                " job_started timestamptz,"
                " job_seconds DOUBLE PRECISION,"
                " changed timestamptz NOT NULL,"
                " PRIMARY KEY (station, port))",
                "CREATE INDEX jobs_amp ON jobs (amp_serial)",
                "CREATE INDEX jobs_usb ON jobs (usb_serial)",
            },
        },
    };
    return steps;
}

using EngineSteps = std::vector<const char*> MigrationStep::*;

// The version after the last step that changes the engine.
int LastVersionOf(EngineSteps engine)
{
    const auto& steps = Migrations();
    for (size_t step = steps.size(); step > 0; --step)
        if (!(steps[step - 1].*engine).empty())
            return int(step);
    return 0;
}

// The schema version and whether the database holds anything.
struct SchemaState {
    int64_t version = 0;
    int64_t objects = 0;
};

// Read together in one statement: two reads could fall on either side of
// another worker's schema creation and see its tables without its version.
std::optional<SchemaState> ReadLocalState(const QSqlDatabase& db, SchemaFailure* failure)
{
    QSqlQuery q(db);
    const QString sql =
        QStringLiteral("SELECT user_version, (SELECT count(*) FROM sqlite_master) FROM pragma_user_version");
    if (!q.exec(sql) || !q.next()) {
        failure->busy = failure->busy || IsBusy(q.lastError());
        failure->what = QStringLiteral("cannot read the schema version");
        failure->why = q.lastError().isValid() ? ErrorText(q.lastError()) : QStringLiteral("no answer to %1").arg(sql);
        return std::nullopt;
    }
    return SchemaState{q.value(0).toLongLong(), q.value(1).toLongLong()};
}

// On a central history, under the schema lock: the version table's value, and
// whether a table "jobs" is there (objects 1) without it.
std::optional<SchemaState> ReadCentralState(const QSqlDatabase& db, SchemaFailure* failure)
{
    failure->what = QStringLiteral("cannot read the schema version");
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT to_regclass('history_schema') IS NOT NULL, to_regclass('jobs') IS NOT NULL")) ||
        !q.next()) {
        failure->why = ErrorText(q.lastError());
        return std::nullopt;
    }
    const bool versioned = q.value(0).toBool();
    SchemaState state;
    state.objects = q.value(1).toBool() ? 1 : 0;
    if (!versioned)
        return state;
    QSqlQuery v(db);
    if (!v.exec(QStringLiteral("SELECT max(version) FROM history_schema")) || !v.next()) {
        failure->why = ErrorText(v.lastError());
        return std::nullopt;
    }
    state.version = v.value(0).toLongLong();
    // A versioned database counts as made, whatever it holds.
    state.objects = 0;
    return state;
}

// Whether a database in this state may be opened.
bool Acceptable(const SchemaState& state, SchemaFailure* failure)
{
    failure->what = QStringLiteral("refused");
    if (state.version > HistorySchemaVersion()) {
        failure->why = QStringLiteral("schema version %1 is newer than this program's %2; "
                                      "the database is left unchanged, use a newer program")
                           .arg(state.version)
                           .arg(HistorySchemaVersion());
        return false;
    }
    if (state.version == 0 && state.objects > 0) {
        failure->why = QStringLiteral("not a job history (it holds tables but no schema version); left unchanged");
        return false;
    }
    return true;
}

// Ends the transaction the migration began, on a failure already said.
bool RolledBack(const QSqlDatabase& db)
{
    QString ignored;
    Exec(db, QStringLiteral("ROLLBACK"), &ignored);
    return false;
}

// Whether this session may bring the schema from `version` up to date: it
// makes the tables in an empty database, or it owns them (a member of their
// owner's role). A station that logs in as a writer (--history --setup-central)
// may not, and is told what the owner must do instead of failing at a
// statement; its rows stay where they are.
bool MayChangeCentralSchema(const QSqlDatabase& db, int version, SchemaFailure* failure)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT CASE WHEN to_regclass('history_schema') IS NULL"
                               " THEN has_schema_privilege(current_schema(), 'CREATE')"
                               " ELSE pg_has_role((SELECT relowner FROM pg_class"
                               " WHERE oid = to_regclass('history_schema')), 'USAGE') END")) ||
        !q.next()) {
        failure->what = QStringLiteral("cannot read the schema version");
        failure->why = ErrorText(q.lastError());
        return false;
    }
    if (q.value(0).toBool())
        return true;
    failure->what = QStringLiteral("refused");
    failure->why = QStringLiteral("schema version %1 is older than this program's %2, and this role may not change "
                                  "it; the database's owner must run halvo-loader --history --setup-central")
                       .arg(version)
                       .arg(CentralSchemaVersion());
    return false;
}

} // namespace

int HistorySchemaVersion()
{
    return int(Migrations().size());
}

int LocalSchemaVersion()
{
    return LastVersionOf(&MigrationStep::local);
}

int CentralSchemaVersion()
{
    return LastVersionOf(&MigrationStep::central);
}

std::optional<int> CheckLocalSchema(const QSqlDatabase& db, SchemaFailure* failure)
{
    const std::optional<SchemaState> state = ReadLocalState(db, failure);
    if (!state || !Acceptable(*state, failure))
        return std::nullopt;
    return int(state->version);
}

bool MigrateLocalSchema(const QSqlDatabase& db, const QString& station, SchemaFailure* failure)
{
    // IMMEDIATE takes the write lock at once: two workers that open a new file
    // together queue here, and the second finds the schema already made.
    if (!Exec(db, QStringLiteral("BEGIN IMMEDIATE"), &failure->why, {}, &failure->busy)) {
        failure->what = QStringLiteral("cannot update the schema");
        return false;
    }
    const std::optional<SchemaState> state = ReadLocalState(db, failure);
    if (!state || !Acceptable(*state, failure))
        return RolledBack(db);
    const int target = std::max(int(state->version), LocalSchemaVersion());
    const auto& steps = Migrations();
    for (size_t step = size_t(state->version); step < size_t(target); ++step)
        for (const char* sql : steps[step].local)
            if (!Exec(db, QString::fromLatin1(sql), &failure->why, station, &failure->busy)) {
                failure->what = QStringLiteral("cannot update the schema to version %1").arg(step + 1);
                return RolledBack(db);
            }
    if ((target != state->version &&
         !Exec(db, QStringLiteral("PRAGMA user_version = %1").arg(target), &failure->why)) ||
        !Exec(db, QStringLiteral("COMMIT"), &failure->why, {}, &failure->busy)) {
        failure->what = QStringLiteral("cannot update the schema");
        return RolledBack(db);
    }
    return true;
}

std::optional<int> CheckCentralSchema(const QSqlDatabase& db, SchemaFailure* failure)
{
    const std::optional<SchemaState> state = ReadCentralState(db, failure);
    if (!state || !Acceptable(*state, failure))
        return std::nullopt;
    if (state->version == 0) {
        failure->what = QStringLiteral("refused");
        failure->why = QStringLiteral("no job history yet: no station has written to it");
        return std::nullopt;
    }
    return int(state->version);
}

bool MigrateCentralSchema(const QSqlDatabase& db, int lockWaitMs, SchemaFailure* failure)
{
    // SET LOCAL: the session's own limits return with the end of the
    // transaction.
    if (!Exec(db, QStringLiteral("BEGIN"), &failure->why) ||
        !Exec(db, QStringLiteral("SET LOCAL statement_timeout = 0"), &failure->why) ||
        !Exec(db, QStringLiteral("SET LOCAL lock_timeout = %1").arg(std::max(lockWaitMs, 0)), &failure->why) ||
        !Exec(db, QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kCentralSchemaLockKey), &failure->why)) {
        failure->what = QStringLiteral("cannot read the schema version");
        return RolledBack(db);
    }
    const std::optional<SchemaState> state = ReadCentralState(db, failure);
    if (!state || !Acceptable(*state, failure))
        return RolledBack(db);
    const int target = std::max(int(state->version), CentralSchemaVersion());
    if (target != state->version && !MayChangeCentralSchema(db, int(state->version), failure))
        return RolledBack(db);
    if (state->version == 0 &&
        (!Exec(db, QStringLiteral("CREATE TABLE history_schema (version INTEGER NOT NULL)"), &failure->why) ||
         !Exec(db, QStringLiteral("INSERT INTO history_schema (version) VALUES (0)"), &failure->why))) {
        failure->what = QStringLiteral("cannot make the schema");
        return RolledBack(db);
    }
    const auto& steps = Migrations();
    for (size_t step = size_t(state->version); step < size_t(target); ++step)
        for (const char* sql : steps[step].central)
            if (!Exec(db, QString::fromLatin1(sql), &failure->why)) {
                failure->what = QStringLiteral("cannot update the schema to version %1").arg(step + 1);
                return RolledBack(db);
            }
    // A schema that was current is committed too: a connection that cannot
    // end its transaction is not one to write through.
    if ((target != state->version &&
         !Exec(db, QStringLiteral("UPDATE history_schema SET version = %1").arg(target), &failure->why)) ||
        !Exec(db, QStringLiteral("COMMIT"), &failure->why)) {
        failure->what = target != state->version ? QStringLiteral("cannot update the schema")
                                                 : QStringLiteral("cannot read the schema version");
        return RolledBack(db);
    }
    return true;
}

} // namespace halvo
