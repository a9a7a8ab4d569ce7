/*
 * Turns a station's events into text, either as lines or as a table with one row per port and the
 * counts below. On a terminal portChanged() sets the whole table anew; elsewhere it writes a line
 * only when a working job reaches a new phase or quarter. What was last said of each port is held
 * in shown_, which jobStarted() resets. The other events write their lines in both cases.
 */
#include "line/StationLines.h"

namespace halvo {

namespace {

QString Seconds(double seconds)
{
    return QString::number(seconds, 'f', 1) + QStringLiteral(" s");
}

QString Joined(const QStringList& parts)
{
    // Empty parts are dropped, so a missing serial or result text leaves no double blank.
    QStringList kept;
    for (const QString& part : parts)
        if (!part.isEmpty())
            kept << part;
    return kept.join(u' ');
}

} // namespace

StationLines::StationLines(const Station& station, bool terminal, TerminalBoard::Write write, bool resultLines)
    : station_(station), board_(terminal, std::move(write)), resultLines_(resultLines)
{
}

QString StationLines::CountsText(const StationCounts& counts)
{
    // There may be no yield to give, and a dash then stands in its place; a yield of 97.46 is
    // shown as "97.5 %".
    const std::optional<double> yield = counts.yieldPercent();
    return QStringLiteral("done %1, failed %2, yield %3")
        .arg(counts.done)
        .arg(counts.failed)
        .arg(yield ? QString::number(*yield, 'f', 1) + QStringLiteral(" %") : QStringLiteral("-"));
}

QString StationLines::ResultLine(const StationPort& port, const StationCounts& counts)
{
    const WorkerOutcome& job = port.job;
    const bool done = job.succeeded();
    // The meaning in brackets is added only for a failed job, and the counts are those the caller
    // passes in.
    return Joined({port.port, done ? QStringLiteral("done") : QStringLiteral("failed"), job.resultText(),
                   done ? QString() : u'(' + job.meaning() + u')', Seconds(job.seconds.count()), job.amp.usbSerial}) +
           QStringLiteral("  [") + CountsText(counts) + u']';
}

QString StationLines::rowOf(const StationPort& port) const
{
    const WorkerOutcome& job = port.job;
    QString text = port.port + QStringLiteral("  ") + QString::fromLatin1(PortStateName(port.state()));
    switch (port.state()) {
    case PortState::Working:
        // A job that has no phase yet is shown as "start".
        text += u' ' + (job.phase ? job.phaseName() : QStringLiteral("start"));
        // Progress counts in tenths of a percent: 500 gives "50 %".
        if (job.phase == Phase::Programming)
            text += QStringLiteral(" %1 %").arg(job.progress / 10);
        return text;
    case PortState::Done:
    case PortState::Failed:
        return Joined({text, job.resultText(), port.state() == PortState::Failed ? u'(' + job.meaning() + u')' : QString(),
                       Seconds(job.seconds.count()), job.amp.usbSerial});
    case PortState::Empty:
        return text;
    }
    return text;
}

QStringList StationLines::rows() const
{
    QStringList rows;
    for (const auto& port : station_.ports())
        rows << rowOf(*port);
    rows << CountsText(station_.counts());
    return rows;
}

void StationLines::portChanged(const StationPort& port)
{
    if (board_.terminal()) {
        board_.setRows(rows());
        return;
    }
    // Off a terminal the end of a job is left to jobEnded() and an emptied port to removed(), so
    // only progress is written here.
    if (port.state() != PortState::Working)
        return;
    ShownProgress& shown = shown_[port.port];
    switch (shown.take(port.job)) {
    case ShownProgress::Moved::Phase:
        board_.line(Joined({port.port, QStringLiteral("working"), port.job.phaseName()}));
        break;
    // A quarter is written as its percentage, so quarter 2 gives "50 %".
    case ShownProgress::Moved::Quarter:
        // Programming's start is its phase's line.
        if (shown.quarter() > 0)
            board_.line(Joined({port.port, QStringLiteral("working"), QStringLiteral("%1 %").arg(shown.quarter() * 25)}));
        break;
    case ShownProgress::Moved::No:
        break;
    }
}

void StationLines::jobStarted(const StationPort& port)
{
    // Without this reset the new job's progress would be measured against what was said of the
    // port's previous job.
    shown_[port.port] = ShownProgress{};
    board_.line(Joined({port.port, QStringLiteral("working"), port.job.amp.usbSerial}));
}

void StationLines::jobEnded(const StationPort& port)
{
    if (resultLines_)
        board_.line(ResultLine(port, station_.counts()));
}

void StationLines::passedOver(const ListedAmp& amp)
{
    board_.line(QStringLiteral("%1: an amplifier arrived (USB serial %2) on a port this station does not take: left alone")
                    .arg(amp.port, amp.usbSerial));
}

void StationLines::removed(const StationPort& port)
{
    board_.line(port.port + QStringLiteral(" empty: removed"));
}

void StationLines::said(const QString& text)
{
    board_.line(text);
}

void StationLines::stopping(bool aborting)
{
    // An abort is announced first whatever the count; otherwise the count decides whether there
    // are jobs to wait for.
    const int running = station_.running();
    if (aborting)
        board_.line(QStringLiteral("Aborting the %1 running job(s): each ends with -4").arg(running));
    else if (running > 0)
        board_.line(QStringLiteral("Stopping: no new job starts; the %1 running job(s) end first "
                                   "(stop again to abort them)")
                        .arg(running));
    else
        board_.line(QStringLiteral("Stopping: no job is running"));
}

void StationLines::ended()
{
    // The rows are set once more before the draw, so that the last table carries the final counts,
    // and the closing line follows it.
    board_.setRows(rows());
    board_.draw();
    board_.line(QStringLiteral("The station has ended: %1 job(s), %2")
                    .arg(station_.jobsStarted())
                    .arg(CountsText(station_.counts())));
}

} // namespace halvo
