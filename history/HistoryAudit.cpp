/*
 * Matches two lists of job rows by UUID and writes out where they differ. AuditHistories does the
 * reading, gives each mismatch exactly one kind and drops the rows that match, so an empty list of
 * findings means agreement. The three writers work from the resulting HistoryAudit alone and read
 * no history themselves. Text and CSV share one set of columns and records, while the JSON writer
 * builds its objects field by field, so a new field has to be added in both places.
 */
#include "history/HistoryAudit.h"

#include "text/JsonDocument.h"
#include "text/TextTable.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace halvo {

namespace {

// These texts are both the stored kind and the key that Count compares, and they reach the output
// unchanged. The JSON document's count for the last one is spelled with an underscore,
// "only_central", while its rows keep "only-central".
const char* const kMissing = "missing";
const char* const kDifferent = "different";
const char* const kUnsent = "unsent";
const char* const kOnlyCentral = "only-central";

// The order must match the order in which Records fills each record.
const QStringList kAuditColumns = {QStringLiteral("kind"),    QStringLiteral("uuid"),
                                   QStringLiteral("id"),      QStringLiteral("started"),
                                   QStringLiteral("revision_here"), QStringLiteral("revision_central")};

// Every field a station sends, the id aside (each history numbers its rows).
bool SameRow(const HistoryRow& a, const HistoryRow& b)
{
    // A field added to HistoryRow goes unnoticed by the audit until it is compared here. Optional
    // fields are equal when both are unset, but an unset result differs from result 0, so an
    // unfinished row never passes for a done one.
    return a.started == b.started && a.ended == b.ended && a.mode == b.mode && a.job == b.job && a.port == b.port &&
           a.usbSerial == b.usbSerial && a.ampSerial == b.ampSerial && a.versionBefore == b.versionBefore &&
           a.versionAfter == b.versionAfter && a.filePath == b.filePath && a.fileSize == b.fileSize &&
           a.fileCrc == b.fileCrc && a.result == b.result && a.programVersion == b.programVersion &&
           a.station == b.station && a.seconds == b.seconds && a.revision == b.revision;
}

QString NumberOrEmpty(const std::optional<int64_t>& n)
{
    return n ? QString::number(*n) : QString();
}

std::vector<QStringList> Records(const HistoryAudit& audit)
{
    std::vector<QStringList> records;
    // Id 0 stands for a row this station does not hold and becomes an empty cell.
    for (const AuditFinding& f : audit.findings)
        records.push_back({f.kind, f.uuid, f.id ? QString::number(f.id) : QString(), f.started,
                           NumberOrEmpty(f.localRevision), NumberOrEmpty(f.centralRevision)});
    return records;
}

} // namespace

int64_t HistoryAudit::Count(const QString& kind) const
{
    return std::count_if(findings.begin(), findings.end(), [&](const AuditFinding& f) { return f.kind == kind; });
}

std::optional<HistoryAudit> AuditHistories(LocalHistory& local, HistoryReader& central, const QString& station,
                                           QString* error)
{
    std::optional<std::vector<HistoryRow>> here = local.Read({}, error);
    if (!here)
        return std::nullopt;
    // Read before the central rows: if a row were sent between the two reads in the opposite
    // order, it would be absent from the central list yet no longer unsent, and would be reported
    // as missing.
    const std::optional<QSet<QString>> notSent = local.NotSentUuids(error);
    if (!notSent)
        return std::nullopt;
    HistoryQuery query;
    query.station = station;
    const std::optional<std::vector<HistoryRow>> there = central.Read(query, error);
    if (!there)
        return std::nullopt;
    // Read newest first: the findings go oldest first.
    std::reverse(here->begin(), here->end());
    // The hash points into the vector `there`, which must stay alive and unchanged while the hash
    // is used.
    QHash<QString, const HistoryRow*> byUuid;
    for (const HistoryRow& r : *there)
        byUuid.insert(r.uuid, &r);
    HistoryAudit audit;
    audit.station = station;
    audit.localRows = int64_t(here->size());
    audit.centralRows = int64_t(there->size());
    QSet<QString> seen;
    for (const HistoryRow& r : *here) {
        seen.insert(r.uuid);
        const HistoryRow* c = byUuid.value(r.uuid);
        AuditFinding f{QString(), r.uuid, r.id, r.started, r.revision,
                       c ? std::optional<int64_t>(c->revision) : std::nullopt};
        // Unsent is tested first because a waiting row is expected to differ. A row at revision 3
        // here and 2 there is reported once, as unsent, with both revisions shown.
        if (notSent->contains(r.uuid))
            f.kind = QLatin1String(kUnsent);
        else if (!c)
            f.kind = QLatin1String(kMissing);
        else if (!SameRow(r, *c))
            f.kind = QLatin1String(kDifferent);
        else
            continue;
        audit.findings.push_back(f);
    }
    // Walked backwards because this list is still newest first.
    for (auto it = there->rbegin(); it != there->rend(); ++it)
        if (!seen.contains(it->uuid))
            audit.findings.push_back({QLatin1String(kOnlyCentral), it->uuid, 0, it->started, std::nullopt, it->revision});
    return audit;
}

void WriteAuditText(QTextStream& out, const HistoryAudit& audit, const QString& central)
{
    // Equal row counts would not prove agreement: with 10 rows here, one of them missing there and
    // one other row only there, both sides count 10.
    if (audit.Agrees()) {
        out << QStringLiteral("This station's %1 job(s) agree with the central job history %2\n")
                   .arg(audit.localRows)
                   .arg(central);
        return;
    }
    out << QStringLiteral("This station's %1 job(s) and the %2 of it in the central job history %3 differ: %4 "
                          "missing, %5 different, %6 unsent, %7 only there\n")
               .arg(audit.localRows)
               .arg(audit.centralRows)
               .arg(central)
               .arg(audit.Count(QLatin1String(kMissing)))
               .arg(audit.Count(QLatin1String(kDifferent)))
               .arg(audit.Count(QLatin1String(kUnsent)))
               .arg(audit.Count(QLatin1String(kOnlyCentral)));
    WriteAlignedTable(out, kAuditColumns, Records(audit));
}

void WriteAuditCsv(QTextStream& out, const HistoryAudit& audit)
{
    WriteCsv(out, kAuditColumns, Records(audit));
}

void WriteAuditJson(QTextStream& out, const HistoryAudit& audit, const QString& central)
{
    QJsonArray rows;
    for (const AuditFinding& f : audit.findings) {
        QJsonObject object;
        object.insert(QStringLiteral("kind"), f.kind);
        object.insert(QStringLiteral("uuid"), f.uuid);
        // Null rather than 0, so that a reader cannot take it for a real row id.
        object.insert(QStringLiteral("id"), f.id ? QJsonValue(qint64(f.id)) : QJsonValue(QJsonValue::Null));
        object.insert(QStringLiteral("started"), f.started);
        object.insert(QStringLiteral("revision_here"), JsonNumber(f.localRevision));
        object.insert(QStringLiteral("revision_central"), JsonNumber(f.centralRevision));
        rows.append(object);
    }
    WriteJsonDocument(out, QStringLiteral("halvo-loader-history-audit"), rows,
                      {{QStringLiteral("source"), central},
                       {QStringLiteral("station"), audit.station},
                       {QStringLiteral("local_rows"), qint64(audit.localRows)},
                       {QStringLiteral("central_rows"), qint64(audit.centralRows)},
                       {QStringLiteral("missing"), qint64(audit.Count(QLatin1String(kMissing)))},
                       {QStringLiteral("different"), qint64(audit.Count(QLatin1String(kDifferent)))},
                       {QStringLiteral("unsent"), qint64(audit.Count(QLatin1String(kUnsent)))},
                       {QStringLiteral("only_central"), qint64(audit.Count(QLatin1String(kOnlyCentral)))},
                       {QStringLiteral("agrees"), audit.Agrees()}});
}

} // namespace halvo
