/*
 * Maps each history row to a list of cell texts and leaves padding, quoting and output to the
 * writers in TextTable. The table merges the two versions and shortens the path for reading, while
 * the CSV passes every stored value on as it is.
 */
#include "app/history/HistoryPrint.h"

#include "app/history/TextTable.h"

#include <QFileInfo>
#include <QStringList>

namespace halvo {

namespace {

QString Versions(const HistoryRow& r)
{
    if (r.versionAfter.isEmpty())
        return r.versionBefore;
    // A lone version after keeps its arrow, as in "-> 2.25", so it can't be mistaken for a version
    // before.
    if (r.versionBefore.isEmpty())
        return QStringLiteral("-> ") + r.versionAfter;
    return r.versionBefore + QStringLiteral(" -> ") + r.versionAfter;
}

QString OptionalNumber(const std::optional<int64_t>& n)
{
    return n ? QString::number(*n) : QString();
}

QString Result(const HistoryRow& r)
{
    // Tests whether a result is set, not its value: a stored 0 prints as "0", and an unset one
    // gives an empty cell.
    return r.result ? QString::number(*r.result) : QString();
}

} // namespace

void WriteHistoryTable(QTextStream& out, const std::vector<HistoryRow>& rows)
{
    const QStringList header = {QStringLiteral("id"),   QStringLiteral("started"),    QStringLiteral("ended"),
                                QStringLiteral("mode"), QStringLiteral("job"),        QStringLiteral("port"),
                                QStringLiteral("usb_serial"), QStringLiteral("versions"), QStringLiteral("file"),
                                QStringLiteral("crc"),  QStringLiteral("result")};
    std::vector<QStringList> lines;
    for (const HistoryRow& r : rows)
        lines.push_back({QString::number(r.id), r.started, r.Finished() ? r.ended : QStringLiteral("unfinished"),
                         r.mode, r.job, r.port, r.usbSerial, Versions(r), QFileInfo(r.filePath).fileName(),
                         r.fileCrc, Result(r)});
    WriteAlignedTable(out, header, lines);
}

void WriteHistoryCsv(QTextStream& out, const std::vector<HistoryRow>& rows)
{
    QStringList header;
    // The names come from kHistoryColumns, but the record below lists its values by hand. A column
    // added or moved there must change here too, since nothing checks that the two agree.
    for (const char* c : kHistoryColumns)
        header << QString::fromLatin1(c);
    std::vector<QStringList> records;
    for (const HistoryRow& r : rows)
        records.push_back({QString::number(r.id), r.started, r.ended, r.mode, r.job, r.port, r.usbSerial,
                           r.ampSerial, r.versionBefore, r.versionAfter, r.filePath, OptionalNumber(r.fileSize),
                           r.fileCrc, Result(r), r.programVersion});
    WriteCsv(out, header, records);
}

} // namespace halvo
