/*
 * Turns a header and rows of strings into aligned columns or CSV records on a text stream. Both
 * writers share one test for control characters but treat them differently: the table replaces
 * them with visible escapes before it measures anything, while CSV keeps them as they are inside a
 * quoted field. No state is kept between calls.
 */
#include "history/TextTable.h"

#include <algorithm>

namespace halvo {

namespace {

// Tab, CR and LF fall in the first range, so this one test also gets a CSV field with a line break
// quoted.
bool IsControl(char16_t u)
{
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

// A field with a separator, a quote or any control character is quoted, so
// that a reader takes it whole as it came.
QString CsvField(const QString& text)
{
    const bool plain = std::none_of(text.begin(), text.end(), [](QChar c) {
        return c == u',' || c == u'"' || IsControl(c.unicode());
    });
    if (plain)
        return text;
    QString quoted = text;
    // Doubling comes before the outer quotes go on, or those would be doubled too: a"b becomes
    // "a""b".
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return u'"' + quoted + u'"';
}

} // namespace

bool IsRawByteAt(const QString& text, qsizetype i)
{
    const char16_t u = text[i].unicode();
    // The test for i == 0 must stay ahead of the look at the unit before, which does not exist at
    // the start of the text.
    return u >= 0xDC80 && u <= 0xDCFF && (i == 0 || !QChar::isHighSurrogate(text[i - 1].unicode()));
}

QString EscapeControls(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        // The low byte is the value shown in both cases: U+001B gives \x1b and a lone U+DCE9 gives
        // \xe9.
        if (IsControl(u) || IsRawByteAt(text, i))
            shown += QStringLiteral("\\x%1").arg(unsigned(u & 0xFF), 2, 16, QLatin1Char('0'));
        else
            shown += text[i];
    }
    return shown;
}

void WriteAlignedTable(QTextStream& out, const QStringList& header, const std::vector<QStringList>& rows)
{
    std::vector<QStringList> lines{header};
    for (const QStringList& row : rows) {
        QStringList cells;
        // Escaping comes before measuring, since one control character grows to four in the
        // output.
        for (const QString& cell : row)
            cells << EscapeControls(cell);
        lines.push_back(std::move(cells));
    }
    // The header sets how many columns are aligned. Cells of a row beyond them are still printed,
    // unpadded, and a shorter row just ends early.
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
