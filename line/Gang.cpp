#include "line/Gang.h"

namespace halvo {

GangLines::GangLines(const Station& station, bool terminal, TerminalBoard::Write write, SayLine say)
    : station_(station), board_(terminal, std::move(write)), say_(std::move(say))
{
}

void GangLines::rosterTaken()
{
    QStringList ports;
    for (const auto& port : station_.ports())
        ports << port->port;
    if (ports.isEmpty()) {
        say_(QStringLiteral("no amplifier found"));
        return;
    }
    board_.line(QStringLiteral("%1 amplifier(s): %2. Amplifiers that arrive from now on are not picked up.")
                    .arg(ports.size())
                    .arg(ports.join(QLatin1String(", "))));
    board_.setRows(rows());
    board_.draw();
}

QString GangLines::rowOf(const StationPort& port) const
{
    qsizetype widest = 0;
    for (const auto& p : station_.ports())
        widest = std::max(widest, p->port.size());
    const WorkerOutcome& job = port.job;
    QString text = port.port.leftJustified(widest, u' ') + QStringLiteral("  ");
    if (job.ended())
        return text + (job.result ? QStringLiteral("result %1 (%2)").arg(job.resultText(), job.meaning()) : job.meaning());
    text += (job.phase ? job.phaseName() : QStringLiteral("waiting")).leftJustified(12, u' ');
    // The percentage is programming's: before it there is none to show.
    if (job.progress == 0 && job.phase != Phase::Programming)
        return text.trimmed();
    return text + QStringLiteral("%1%").arg(job.progress / 10, 3);
}

QStringList GangLines::rows() const
{
    QStringList rows;
    for (const auto& port : station_.ports())
        rows << rowOf(*port);
    return rows;
}

void GangLines::portChanged(const StationPort& port)
{
    if (board_.terminal()) {
        board_.setRows(rows());
        return;
    }
    // A job's end has a line of its own.
    if (port.jobs == 0 || port.job.ended())
        return;
    if (shown_[port.port].take(port.job) != ShownProgress::Moved::No)
        board_.line(rowOf(port));
}

void GangLines::jobEnded(const StationPort& port)
{
    // A job without a worker has its line on standard error, and its row in the summary.
    if (!board_.terminal() && port.job.notStarted.isEmpty())
        board_.line(rowOf(port));
}

void GangLines::workerNotStarted(const StationPort& port, const QString& why)
{
    say_(Station::NotStartedLine(port, why));
}

// One of the gang's own back on its port after its job (a re-plug): its one
// job is over, and nothing is to be said.
void GangLines::leftAlone(const StationPort&) {}

void GangLines::passedOver(const ListedAmp& amp)
{
    board_.line(QStringLiteral("An amplifier arrived on port %1 during the run: not picked up").arg(amp.port));
}

void GangLines::said(const QString& text)
{
    board_.line(text);
}

void GangLines::ended()
{
    board_.draw();
}

} // namespace halvo
