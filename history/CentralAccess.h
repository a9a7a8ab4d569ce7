#pragma once
// Who may do what in a central history, as --history --setup-central sets it
// up (run by the database's owner, after the schema is brought up to date):
//
//   halvo_writer  the stations' group role. A station logs in as a role named
//                 after the station (its HALVO_STATION), a member of it. It
//                 reads, inserts and updates only the rows whose station is
//                 current_user (row-level security on jobs, line_stations and
//                 line_ports; the line's ports of a new shift are deleted, its
//                 own ones only). It deletes no job and changes no schema.
//   halvo_reader  the line's page and reports: SELECT on every row, nothing
//                 else.
//
// Inside the history only, beside CentralHistory.

#include "history/CentralHistory.h"

#include <QString>

#include <optional>

class QSqlDatabase;

namespace halvo {

// The roles, grants and policies as they are, in one text: equal texts, equal
// access. For telling whether a setup changed anything.
std::optional<QString> CentralAccessState(const QSqlDatabase& db, QString* why);

// Makes what is missing of the roles, grants and policies, in one transaction;
// what is there already is left as it is. Needs the schema at
// CentralSchemaVersion() and, for roles not there yet, CREATEROLE.
bool SetUpCentralAccess(const QSqlDatabase& db, QString* why);

} // namespace halvo
