#include "app/history/HistoryPrint.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace halvo {

namespace {

QString Shown(QString text)
{
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control)
            c = u'?';
    return text;
}

QString Versions(const HistoryRow& r)
{
    if (r.versionAfter.isEmpty())
        return r.versionBefore;
    if (r.versionBefore.isEmpty())
        return QStringLiteral("-> ") + r.versionAfter;
    return r.versionBefore + QStringLiteral(" -> ") + r.versionAfter;
}

QString OptionalNumber(const std::optional<int64_t>& n)
{
    return n ? QString::number(*n) : QString();
}

QString CsvField(const QString& text)
{
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\r') && !text.contains(u'\n'))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return u'"' + quoted + u'"';
}

} // namespace

void WriteHistoryTable(QTextStream& out, const std::vector<HistoryRow>& rows)
{
    std::vector<QStringList> lines;
    lines.push_back({QStringLiteral("id"), QStringLiteral("started"), QStringLiteral("ended"), QStringLiteral("mode"),
                     QStringLiteral("job"), QStringLiteral("port"), QStringLiteral("usb_serial"),
                     QStringLiteral("versions"), QStringLiteral("file"), QStringLiteral("crc"),
                     QStringLiteral("result")});
    for (const HistoryRow& r : rows) {
        QStringList cells = {QString::number(r.id),
                             r.started,
                             r.Finished() ? r.ended : QStringLiteral("unfinished"),
                             r.mode,
                             r.job,
                             r.port,
                             r.usbSerial,
                             Versions(r),
                             QFileInfo(r.filePath).fileName(),
                             r.fileCrc,
                             r.result ? QString::number(*r.result) : QString()};
        for (QString& cell : cells)
            cell = Shown(cell);
        lines.push_back(std::move(cells));
    }
    std::vector<qsizetype> widths(lines.front().size(), 0);
    for (const QStringList& cells : lines)
        for (qsizetype i = 0; i < cells.size(); ++i)
            widths[size_t(i)] = std::max(widths[size_t(i)], cells[i].size());
    for (const QStringList& cells : lines) {
        QString line;
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (i > 0)
                line += QLatin1String("  ");
            line += cells[i].leftJustified(widths[size_t(i)]);
        }
        // Trailing blanks of the last columns help nobody and upset diffs.
        while (line.endsWith(u' '))
            line.chop(1);
        out << line << '\n';
    }
}

void WriteHistoryCsv(QTextStream& out, const std::vector<HistoryRow>& rows)
{
    QStringList header;
    for (const char* c : kHistoryColumns)
        header << QString::fromLatin1(c);
    out << header.join(u',') << "\r\n";
    for (const HistoryRow& r : rows) {
        const QStringList fields = {QString::number(r.id), r.started,  r.ended,          r.mode,
                                    r.job,                 r.port,     r.usbSerial,      r.ampSerial,
                                    r.versionBefore,       r.versionAfter, r.filePath,   OptionalNumber(r.fileSize),
                                    r.fileCrc,             r.result ? QString::number(*r.result) : QString(),
                                    r.programVersion};
        QStringList quoted;
        for (const QString& f : fields)
            quoted << CsvField(f);
        out << quoted.join(u',') << "\r\n";
    }
}

} // namespace halvo
