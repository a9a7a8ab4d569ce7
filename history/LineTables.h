#pragma once
// The writing of the line's live state (history/LineState.h) into the tables
// of schema step 5, on either engine: one transaction per publication, so
// that a reader sees a station's row and its ports as one. Inside the history
// only, as HistorySql.h.

#include "history/LineState.h"

#include <QString>

class QSqlDatabase;

namespace halvo {

// Writes `update`; on PostgreSQL (`central`) it also notifies kLineChannel.
// On failure the reason is in *why and *busy is set when it was a lock.
bool WriteLineUpdate(const QSqlDatabase& db, bool central, const LineUpdate& update, QString* why, bool* busy);

} // namespace halvo
