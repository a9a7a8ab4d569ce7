/*
 * Turns job modes, job kinds, groupings and times into the fixed texts that the history uses, and
 * reads groupings and times back, answering unknown text with an empty optional or an invalid
 * time.
 */
#include "history/HistoryRows.h"

#include <QTimeZone>

namespace halvo {

QString JobModeText(JobMode mode)
{
    switch (mode) {
    case JobMode::Window: return QStringLiteral("window");
    case JobMode::Batch: return QStringLiteral("batch");
    case JobMode::Gang: return QStringLiteral("gang");
    case JobMode::Station: return QStringLiteral("station");
    }
    // Reached only by a value outside the enumerators, which yields a null string.
    return {};
}

QString JobKindText(JobKind job)
{
    switch (job) {
    case JobKind::Program: return QStringLiteral("program");
    case JobKind::Upgrade: return QStringLiteral("upgrade");
    case JobKind::GetVersion: return QStringLiteral("getversion");
    case JobKind::Serial: return QStringLiteral("serial");
    }
    return {};
}

QString HistoryTimeText(const QDateTime& at)
{
    // ISODate drops milliseconds, so 14:34:56.900 at +02:00 becomes 12:34:56Z.
    return at.toUTC().toString(Qt::ISODate);
}

QString StatsGroupingText(StatsGrouping by)
{
    switch (by) {
    case StatsGrouping::All: return QStringLiteral("all");
    case StatsGrouping::Day: return QStringLiteral("day");
    case StatsGrouping::File: return QStringLiteral("file");
    case StatsGrouping::Station: return QStringLiteral("station");
    case StatsGrouping::Port: return QStringLiteral("port");
    }
    return {};
}

std::optional<StatsGrouping> ParseStatsGrouping(const QString& text)
{
    // Matching is exact, so "Day" gives nullopt; a new grouping must join this list or its text
    // won't parse.
    for (StatsGrouping by : {StatsGrouping::All, StatsGrouping::Day, StatsGrouping::File, StatsGrouping::Station,
                             StatsGrouping::Port})
        if (text == StatsGroupingText(by))
            return by;
    return std::nullopt;
}

QDateTime ParseHistoryTime(const QString& text)
{
    const QDate day = QDate::fromString(text, Qt::ISODate);
    // QDate also accepts a date followed by a time, so the length tells a bare day apart.
    if (day.isValid() && text.size() == 10)
        return QDateTime(day, QTime(0, 0), QTimeZone::utc());
    QDateTime at = QDateTime::fromString(text, Qt::ISODate);
    // Requiring the T refuses a date and time separated by a space.
    if (!at.isValid() || !text.contains(u'T'))
        return {};
    // Without an offset of its own the time is UTC, as the history keeps it.
    if (at.timeSpec() == Qt::LocalTime)
        at = QDateTime(at.date(), at.time(), QTimeZone::utc());
    // An explicit offset is converted here: 14:00:00+02:00 becomes 12:00:00 UTC.
    return at.toUTC();
}

} // namespace halvo
