#pragma once
// `halvo-loader --history --audit`: this station's own rows against the
// central history's rows of this station, by UUID and revision, field for
// field. What it finds, a row per UUID:
//
//   missing       sent from here, and the central history has no row of it
//   different     the central history's row is not this one (another
//                 revision, or a field that differs)
//   unsent        not sent yet at this revision (waiting, or refused by the
//                 central history and kept here)
//   only-central  the central history holds a row of this station that this
//                 station does not (its file replaced, a row written there by
//                 someone else)
//
// Nothing found: the two agree.

#include "history/HistoryReader.h"
#include "history/LocalHistory.h"

#include <QString>
#include <QTextStream>

#include <cstdint>
#include <optional>
#include <vector>

namespace halvo {

struct AuditFinding {
    QString kind;                            // "missing", "different", "unsent", "only-central"
    QString uuid;
    int64_t id = 0;                          // the row's id here; 0 for only-central
    QString started;
    std::optional<int64_t> localRevision;    // unset for only-central
    std::optional<int64_t> centralRevision;  // unset when the central history has none
};

struct HistoryAudit {
    QString station;
    int64_t localRows = 0;
    int64_t centralRows = 0;
    std::vector<AuditFinding> findings;      // in the order of this station's rows, then only-central ones

    bool Agrees() const { return findings.empty(); }
    int64_t Count(const QString& kind) const;
};

// Reads both sides: every row of `local`, the rows of `station` in `central`.
std::optional<HistoryAudit> AuditHistories(LocalHistory& local, HistoryReader& central, const QString& station,
                                           QString* error);

// For a person: one line that says the outcome, then, when they differ, the
// findings as a table (kind, uuid, id, started, revision_here,
// revision_central).
void WriteAuditText(QTextStream& out, const HistoryAudit& audit, const QString& central);
// CSV: a header row and a record per finding, the table's columns.
void WriteAuditCsv(QTextStream& out, const HistoryAudit& audit);
// The JSON document "halvo-loader-history-audit": "source" (the central
// history's URL without its password), "station", "local_rows",
// "central_rows", a count per kind ("missing", "different", "unsent",
// "only_central"), "agrees", and the findings as rows with the CSV's fields.
void WriteAuditJson(QTextStream& out, const HistoryAudit& audit, const QString& central);

} // namespace halvo
