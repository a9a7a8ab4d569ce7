#pragma once
// The schema of the job history, on both engines: a table "jobs" of the same
// columns (kHistoryColumns, then seconds, revision and sent_revision), made and
// brought up to date by one list of migration steps, each step given for
// SQLite and for PostgreSQL side by side. Versions number the steps: a
// database of version v has been through the first v steps (PRAGMA
// user_version in SQLite, the table history_schema in PostgreSQL).
//
// An engine's version moves only with a step that changes that engine: a step
// for one engine alone leaves the other's databases at their version, so that
// older programs go on opening them. Step 3 changes PostgreSQL alone: a
// station's file stays at version 2 until step 4 (the image's SHA-256 and
// signature) changes both.
//
// Refused, and left exactly as they are: a database of a version beyond this
// program's steps (it belongs to a newer program) and one that holds tables
// but no version (somebody else's database).
//
// The engines keep the times differently: SQLite as the ISO 8601 texts a row
// shows, which sort and compare as the times they name; PostgreSQL, from
// version 3, as timestamptz, so that SQL tools on the central history can take
// them as times. HistoryReader says what that changes for a reader.

#include <QString>

#include <optional>

class QSqlDatabase;

namespace halvo {

// The newest schema version this program knows: the number of its steps.
int HistorySchemaVersion();
// The versions this program brings each engine's databases up to: the number
// of the last step that changes the engine. A database between it and
// HistorySchemaVersion() has nothing to do and keeps its version.
int LocalSchemaVersion();
int CentralSchemaVersion();

// Why a schema could not be read, was refused or could not be brought up to
// date: what failed ("refused", "cannot read the schema version", ...) and why.
struct SchemaFailure {
    QString what;
    QString why;
    bool busy = false;   // another connection held the SQLite database locked
};

// SQLite: the version of the schema the database holds, when it is one this
// program opens (its own or older); changes nothing.
std::optional<int> CheckLocalSchema(const QSqlDatabase& db, SchemaFailure* failure);
// SQLite: brings an older schema up to date in one IMMEDIATE transaction, so
// that two workers opening a new file together take turns and the second finds
// it made. The rows already there become `station`'s.
bool MigrateLocalSchema(const QSqlDatabase& db, const QString& station, SchemaFailure* failure);

// The first version whose databases hold the line's live state
// (history/LineState.h).
inline constexpr int kLineStateSchemaVersion = 5;

// PostgreSQL, for a reader that writes nothing (--serve, which may have a
// role that can only SELECT): the version of the schema the database holds,
// when it is a job history this program reads; changes nothing and takes no
// lock.
std::optional<int> CheckCentralSchema(const QSqlDatabase& db, SchemaFailure* failure);

// The key of the advisory lock under which central histories read or change
// their schema ("HALVO" in ASCII): every program of every version takes it.
inline constexpr qlonglong kCentralSchemaLockKey = 0x48414C564F;

// PostgreSQL: checks the schema and brings it up to date in one transaction
// under the advisory lock, so that stations opening the database at once take
// turns and nobody reads a version half-way through a change.
//
// The change runs without the session's statement limit: converting a large
// table takes longer than any one write should, and a change cut off would be
// rolled back and tried again by every station after every job, each try
// holding the table. What stays bounded is the wait for a lock (the schema's,
// the table's) by `lockWaitMs` (0: no bound), so that no station waits for
// another's change, or for a reader of the table, longer than that. A change
// that fails is rolled back whole: the database keeps its version and rows.
bool MigrateCentralSchema(const QSqlDatabase& db, int lockWaitMs, SchemaFailure* failure);

} // namespace halvo
