/*
 * Builds the SQL that gives the two group roles their rights in a central history, runs it, and
 * reads the resulting rights back from PostgreSQL's catalogs. Two layers work together: grants
 * open a table to a role, and row-level security policies then decide which of its rows the role
 * meets. CentralHistory::SetUp reads the state, runs the setup on the migrated schema and reads
 * the state again, so that comparing the two texts shows a change.
 */
#include "CentralAccess.h"

#include "HistorySql.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

namespace halvo {

namespace {

// The tables a station writes its own rows of, and whether it deletes them.
struct OwnRows {
    const char* table;
    bool deletes;
};
// A table added here also has to be named in the reader's GRANT and in CentralAccessState's query,
// which list the tables on their own.
constexpr OwnRows kOwnRowTables[] = {{"jobs", false}, {"line_stations", false}, {"line_ports", true}};

// The statements, every name in them this program's own: no outside text
// reaches them.
QStringList AccessStatements()
{
    // The roles come first: a GRANT or a policy naming a role that does not exist fails.
    QStringList sql;
    // Roles belong to the cluster, not to the database: another database's
    // setup may make them at the same moment.
    for (const char* role : {kWriterRole, kReaderRole})
        sql << QStringLiteral("DO $$ BEGIN"
                              " IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') THEN"
                              " CREATE ROLE %1 NOLOGIN; END IF;"
                              " EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$")
                   .arg(QLatin1String(role));
    sql << QStringLiteral("GRANT SELECT ON history_schema, jobs, line_stations, line_ports TO %1")
               .arg(QLatin1String(kReaderRole));
    sql << QStringLiteral("GRANT SELECT ON history_schema TO %1").arg(QLatin1String(kWriterRole));
    // Drawing a new id with nextval needs this right besides INSERT on the table.
    sql << QStringLiteral("GRANT USAGE ON SEQUENCE jobs_id_seq TO %1").arg(QLatin1String(kWriterRole));
    for (const OwnRows& t : kOwnRowTables) {
        const QString table = QLatin1String(t.table);
        // SELECT, limited to its own rows like the rest: an INSERT that meets
        // a row already there (ON CONFLICT) reads it, and --audit reads them.
        sql << QStringLiteral("GRANT SELECT, INSERT, UPDATE%1 ON %2 TO %3")
                   .arg(t.deletes ? QStringLiteral(", DELETE") : QString(), table, QLatin1String(kWriterRole));
        // From here on, a role that is not the owner and has no matching policy sees no rows,
        // whatever its grants.
        sql << QStringLiteral("ALTER TABLE %1 ENABLE ROW LEVEL SECURITY").arg(table);
        struct Policy {
            const char* name;
            const char* rule;
        };
        // current_user is the login role, not the group: a station logged in as "st1" may insert a
        // row of "st1", and one of "st2" is refused. For an update, USING tests the row as it was
        // and WITH CHECK as it becomes, so a row can be neither taken over nor given away.
        QList<Policy> policies = {
            {"own_select", "FOR SELECT TO WRITER USING (station = current_user)"},
            {"own_insert", "FOR INSERT TO WRITER WITH CHECK (station = current_user)"},
            {"own_update", "FOR UPDATE TO WRITER USING (station = current_user) WITH CHECK (station = current_user)"},
            {"read_all", "FOR SELECT TO READER USING (true)"},
        };
        if (t.deletes)
            policies.append(Policy{"own_delete", "FOR DELETE TO WRITER USING (station = current_user)"});
        // CREATE POLICY has no IF NOT EXISTS, hence the lookup. It goes by name alone: a rule
        // edited above does not reach a database that already has a policy of that name.
        for (const Policy& p : policies) {
            const QString rule = QString::fromLatin1(p.rule)
                                     .replace(QLatin1String("WRITER"), QLatin1String(kWriterRole))
                                     .replace(QLatin1String("READER"), QLatin1String(kReaderRole));
            sql << QStringLiteral("DO $$ BEGIN"
                                  " IF NOT EXISTS (SELECT FROM pg_policies WHERE schemaname = current_schema()"
                                  " AND tablename = '%1' AND policyname = 'halvo_%2') THEN"
                                  " CREATE POLICY halvo_%2 ON %1 %3; END IF; END $$")
                       .arg(table, QLatin1String(p.name), rule);
        }
    }
    return sql;
}

} // namespace

std::optional<QString> CentralAccessState(const QSqlDatabase& db, QString* why)
{
    // Each list is sorted, so row order cannot make equal rights look different. Without coalesce,
    // a table with no grants yet would give NULL, and string_agg would drop it along with its row
    // security flag.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral(
            "SELECT concat_ws(E'\\n',"
            " (SELECT string_agg(rolname || ' ' || rolcanlogin, ',' ORDER BY rolname) FROM pg_roles"
            "  WHERE rolname IN ('%1', '%2')),"
            " (SELECT string_agg(relname || ' ' || coalesce(relacl::text, '') || ' ' || relrowsecurity, ','"
            "  ORDER BY relname) FROM pg_class WHERE relnamespace = current_schema()::regnamespace"
            "  AND relname IN ('history_schema', 'jobs', 'jobs_id_seq', 'line_stations', 'line_ports')),"
            " (SELECT string_agg(concat_ws(' ', tablename, policyname, cmd, roles::text, qual, with_check), ','"
            "  ORDER BY tablename, policyname) FROM pg_policies WHERE schemaname = current_schema()))")
                    .arg(QLatin1String(kWriterRole), QLatin1String(kReaderRole))) ||
        !q.next()) {
        *why = ErrorText(q.lastError());
        return std::nullopt;
    }
    return q.value(0).toString();
}

bool SetUpCentralAccess(const QSqlDatabase& db, QString* why)
{
    if (!Exec(db, QStringLiteral("BEGIN"), why))
        return false;
    for (const QString& sql : AccessStatements())
        if (!Exec(db, sql, why)) {
            // The rollback's own error goes here, so *why keeps the reason of the statement that
            // failed.
            QString ignored;
            Exec(db, QStringLiteral("ROLLBACK"), &ignored);
            return false;
        }
    if (Exec(db, QStringLiteral("COMMIT"), why))
        return true;
    QString ignored;
    Exec(db, QStringLiteral("ROLLBACK"), &ignored);
    return false;
}

} // namespace halvo
