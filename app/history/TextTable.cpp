/*
 * Both writers match cells to columns by position and keep nothing between calls. The table needs
 * two passes, one to measure every line and one to print, whereas CSV records go out one by one.
 */
#include "app/history/TextTable.h"

#include <algorithm>

namespace halvo {

namespace {

QString Shown(QString text)
{
    // Each control character is replaced one for one, so the text keeps its length.
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control)
            c = u'?';
    return text;
}

QString CsvField(const QString& text)
{
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\r') && !text.contains(u'\n'))
        return text;
    QString quoted = text;
    // Doubling comes before the outer quotes are added, or those would be doubled too: a"b becomes
    // "a""b".
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return u'"' + quoted + u'"';
}

} // namespace

void WriteAlignedTable(QTextStream& out, const QStringList& header, const std::vector<QStringList>& rows)
{
    std::vector<QStringList> lines{header};
    for (const QStringList& row : rows) {
        QStringList cells;
        for (const QString& cell : row)
            cells << Shown(cell);
        lines.push_back(std::move(cells));
    }
    // The header fixes the number of measured columns. A shorter row simply ends early, and cells
    // beyond the header are printed unpadded. Widths count UTF-16 units, so a character outside
    // the basic plane counts as two.
    std::vector<qsizetype> widths(size_t(header.size()), 0);
    for (const QStringList& cells : lines)
        for (qsizetype i = 0; i < cells.size() && size_t(i) < widths.size(); ++i)
            widths[size_t(i)] = std::max(widths[size_t(i)], cells[i].size());
    for (const QStringList& cells : lines) {
        QString line;
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (i > 0)
                line += QLatin1String("  ");
            line += size_t(i) < widths.size() ? cells[i].leftJustified(widths[size_t(i)]) : cells[i];
        }
        // Trailing blanks of the last columns help nobody and upset diffs.
        while (line.endsWith(u' '))
            line.chop(1);
        out << line << '\n';
    }
}

void WriteCsv(QTextStream& out, const QStringList& header, const std::vector<QStringList>& rows)
{
    auto record = [&out](const QStringList& fields) {
        QStringList quoted;
        for (const QString& f : fields)
            quoted << CsvField(f);
        out << quoted.join(u',') << "\r\n";
    };
    record(header);
    for (const QStringList& row : rows)
        record(row);
}

} // namespace halvo
