/*
 * Turns history rows and their statistics into an aligned table, CSV or JSON on a text stream.
 * Each writer builds a header or field names and then the cells in the same order, and hands the
 * whole to the shared table, CSV or JSON helper, which does the writing. The tables shorten and
 * join values for a person, while CSV and JSON carry the stored ones for another program. Values
 * that are not set stay distinct from zero in all of them. Names and cells are mostly paired by
 * position alone, so a new column must go to the same place in both.
 */
#include "history/HistoryPrint.h"

#include "text/ResultCodes.h"

#include "text/JsonDocument.h"
#include "text/TextTable.h"

#include <QFileInfo>
#include <QStringList>

#include <cmath>

namespace halvo {

namespace {

// Joins the two versions by which of them is known: 1.2 and 1.3 give "1.2 -> 1.3", 1.3 alone as
// the later one gives "-> 1.3", and 1.2 alone stands without an arrow. With neither, the text is
// empty.
QString Versions(const HistoryRow& r)
{
    if (r.versionAfter.isEmpty())
        return r.versionBefore;
    if (r.versionBefore.isEmpty())
        return QStringLiteral("-> ") + r.versionAfter;
    return r.versionBefore + QStringLiteral(" -> ") + r.versionAfter;
}

// An unset number becomes an empty text, so that it cannot be taken for a 0.
QString OptionalNumber(const std::optional<int64_t>& n)
{
    return n ? QString::number(*n) : QString();
}

// For a person: the image's SHA-256 shortened as git shortens a commit's
// name, and who signed which version of it.
QString ImageShown(const HistoryRow& r)
{
    // A hash shorter than this, or an empty one, comes back as it is.
    return r.imageSha256.left(12);
}

QString SignedShown(const HistoryRow& r)
{
    // The key decides: without one the cell is empty, even if a signed version is there.
    return r.signingKey.isEmpty() ? QString() : r.signingKey + u' ' + r.signedVersion;
}

QString Result(const HistoryRow& r)
{
    // Tests whether a result is set, not its value, because 0 is a real result, the one the
    // statistics count as done.
    return r.result ? QString::number(*r.result) : QString();
}

// For a person: the code and what it means, as the one table of result codes says.
QString ResultShown(const HistoryRow& r)
{
    return r.result ? QString::number(*r.result) + u' ' + QString::fromLatin1(ResultMeaning(*r.result)) : QString();
}

// Yield and median are shown with one decimal everywhere, so that every form
// of the statistics holds the same figures.
std::optional<double> OneDecimal(const std::optional<double>& n)
{
    if (!n)
        return std::nullopt;
    // Halves round away from zero: 66.666 becomes 666.66, then 667, then 66.7.
    return std::round(*n * 10.0) / 10.0;
}

QString OneDecimalText(const std::optional<double>& n)
{
    // Rounds with OneDecimal first, so the text agrees with the JSON number; the fixed format
    // keeps the decimal, as in "50.0".
    return n ? QString::number(*OneDecimal(n), 'f', 1) : QString();
}

// The cells follow the order of kStatsColumns, and the table takes them from the front, so a
// figure meant only for CSV belongs after the first kStatsTableColumns.
QStringList StatsCells(const HistoryStats& s)
{
    return {s.group,
            QString::number(s.jobs),
            QString::number(s.done),
            QString::number(s.failed),
            QString::number(s.unfinished),
            OneDecimalText(s.yieldPercent),
            OneDecimalText(s.medianSeconds),
            QString::number(s.amplifiers),
            OneDecimalText(s.firstPassYieldPercent),
            OneDecimalText(s.lastPassYieldPercent),
            OneDecimalText(s.unitsPerHour)};
}

// WriteStatsJson spells these names out again, so a renamed column has to change there as well.
const QStringList kStatsColumns = {QStringLiteral("group"),      QStringLiteral("jobs"),
                                   QStringLiteral("done"),       QStringLiteral("failed"),
                                   QStringLiteral("unfinished"), QStringLiteral("yield_percent"),
                                   QStringLiteral("median_seconds"), QStringLiteral("amplifiers"),
                                   QStringLiteral("first_pass_yield_percent"), QStringLiteral("last_pass_yield_percent"),
                                   QStringLiteral("units_per_hour")};
// The table a person reads shows the job counts alone.
constexpr int kStatsTableColumns = 7;

} // namespace

void WriteHistoryTable(QTextStream& out, const std::vector<HistoryRow>& rows)
{
    // The order is the table's own, not that of kHistoryColumns, and the cells below must match
    // it.
    const QStringList header = {QStringLiteral("id"),   QStringLiteral("started"),    QStringLiteral("ended"),
                                QStringLiteral("station"),
                                QStringLiteral("mode"), QStringLiteral("job"),        QStringLiteral("port"),
                                QStringLiteral("usb_serial"), QStringLiteral("versions"), QStringLiteral("file"),
                                QStringLiteral("crc"),  QStringLiteral("image"),      QStringLiteral("signed"),
                                QStringLiteral("result")};
    std::vector<QStringList> lines;
    for (const HistoryRow& r : rows)
        lines.push_back({QString::number(r.id), r.started, r.Finished() ? r.ended : QStringLiteral("unfinished"),
                         r.station, r.mode, r.job, r.port, r.usbSerial, Versions(r), QFileInfo(r.filePath).fileName(),
                         r.fileCrc, ImageShown(r), SignedShown(r), ResultShown(r)});
    WriteAlignedTable(out, header, lines);
}

void WriteHistoryCsv(QTextStream& out, const std::vector<HistoryRow>& rows)
{
    // The names come from kHistoryColumns but the cells are listed by hand, so a column added
    // there needs its cell here at the same position.
    QStringList header;
    for (const char* c : kHistoryColumns)
        header << QString::fromLatin1(c);
    std::vector<QStringList> records;
    for (const HistoryRow& r : rows)
        records.push_back({QString::number(r.id), r.started, r.ended, r.mode, r.job, r.port, r.usbSerial,
                           r.ampSerial, r.versionBefore, r.versionAfter, r.filePath, OptionalNumber(r.fileSize),
                           r.fileCrc, Result(r), r.programVersion, r.station, r.uuid, r.imageSha256, r.signingKey,
                           r.signedVersion});
    WriteCsv(out, header, records);
}

void WriteHistoryJson(QTextStream& out, const std::vector<HistoryRow>& rows, const QString& source)
{
    QJsonArray array;
    for (const HistoryRow& r : rows) {
        // Each value takes its name from the same index of kHistoryColumns.
        const QJsonValue values[] = {
            qint64(r.id),  r.started,       JsonTextOrNull(r.ended),
            r.mode,        r.job,           r.port,
            r.usbSerial,   r.ampSerial,     r.versionBefore,
            r.versionAfter, r.filePath,     JsonNumber(r.fileSize),
            r.fileCrc,     r.result ? QJsonValue(*r.result) : QJsonValue(QJsonValue::Null),
            r.programVersion, r.station,    r.uuid,
            r.imageSha256, r.signingKey,    r.signedVersion};
        // Stops the build when a column is added without its value; it compares counts only, so
        // two swapped values would still compile.
        static_assert(std::size(values) == kHistoryColumns.size());
        QJsonObject object;
        for (size_t i = 0; i < kHistoryColumns.size(); ++i)
            object.insert(QString::fromLatin1(kHistoryColumns[i]), values[i]);
        array.append(object);
    }
    WriteJsonDocument(out, QStringLiteral("halvo-loader-history"), array, {{QStringLiteral("source"), source}});
}

void WriteStatsTable(QTextStream& out, const std::vector<HistoryStats>& stats, StatsGrouping by)
{
    // A copy, so that renaming its first column leaves kStatsColumns as the CSV needs it.
    QStringList header = kStatsColumns.mid(0, kStatsTableColumns);
    header[0] = StatsGroupingText(by);
    std::vector<QStringList> lines;
    for (const HistoryStats& s : stats)
        lines.push_back(StatsCells(s).mid(0, kStatsTableColumns));
    WriteAlignedTable(out, header, lines);
}

void WriteStatsCsv(QTextStream& out, const std::vector<HistoryStats>& stats)
{
    // Here the first column stays "group" whatever the grouping, so a reading program finds the
    // same header each time.
    std::vector<QStringList> records;
    for (const HistoryStats& s : stats)
        records.push_back(StatsCells(s));
    WriteCsv(out, kStatsColumns, records);
}

void WriteStatsJson(QTextStream& out, const std::vector<HistoryStats>& stats, StatsGrouping by, const QString& source)
{
    QJsonArray array;
    for (const HistoryStats& s : stats) {
        QJsonObject object;
        object.insert(QStringLiteral("group"), s.group);
        // The casts pick QJsonValue's qint64 constructor; where int64_t is a different type of the
        // same width, the call would be ambiguous without them.
        object.insert(QStringLiteral("jobs"), qint64(s.jobs));
        object.insert(QStringLiteral("done"), qint64(s.done));
        object.insert(QStringLiteral("failed"), qint64(s.failed));
        object.insert(QStringLiteral("unfinished"), qint64(s.unfinished));
        // OneDecimal passes an unset figure through as unset, so it is written as null and not as
        // 0.
        object.insert(QStringLiteral("yield_percent"), JsonNumber(OneDecimal(s.yieldPercent)));
        object.insert(QStringLiteral("median_seconds"), JsonNumber(OneDecimal(s.medianSeconds)));
        object.insert(QStringLiteral("amplifiers"), qint64(s.amplifiers));
        object.insert(QStringLiteral("first_pass_yield_percent"), JsonNumber(OneDecimal(s.firstPassYieldPercent)));
        object.insert(QStringLiteral("last_pass_yield_percent"), JsonNumber(OneDecimal(s.lastPassYieldPercent)));
        object.insert(QStringLiteral("units_per_hour"), JsonNumber(OneDecimal(s.unitsPerHour)));
        array.append(object);
    }
    // The grouping is named once beside the source, since the rows only say "group".
    WriteJsonDocument(out, QStringLiteral("halvo-loader-history-stats"), array,
                      {{QStringLiteral("source"), source}, {QStringLiteral("by"), StatsGroupingText(by)}});
}

} // namespace halvo
