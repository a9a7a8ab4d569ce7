#include "text/TextTable.h"

#include <algorithm>

namespace halvo {

namespace {

// A field with a separator, a quote or any control character is quoted, so
// that a reader takes it whole as it came.
QString CsvField(const QString& text)
{
    const bool plain = std::none_of(text.begin(), text.end(), [](QChar c) {
        return c == u',' || c == u'"' || IsControlUnit(c.unicode());
    });
    if (plain)
        return text;
    QString quoted = text;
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
            cells << EscapeControls(cell);
        lines.push_back(std::move(cells));
    }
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
