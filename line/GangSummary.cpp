#include "line/GangSummary.h"

#include "core/ResultFiles.h"
#include "core/SafeFiles.h"
#include "text/TextTable.h"

#include <QTextStream>

#include <vector>
#include <fcntl.h>

namespace halvo {

QStringList GangSummaryHeader()
{
    return {QStringLiteral("port"),           QStringLiteral("result"),        QStringLiteral("meaning"),
            QStringLiteral("usb_serial"),     QStringLiteral("amp_serial"),    QStringLiteral("version_before"),
            QStringLiteral("version_after"),  QStringLiteral("seconds")};
}

// The cells follow the order of GangSummaryHeader, and the two must change together. Seconds get
// one decimal: 83.46 becomes "83.5".
QStringList GangSummaryCells(const WorkerOutcome& w)
{
    return {w.amp.port,    w.resultText(),    w.meaning(),     w.amp.usbSerial,
            w.ampSerial,   w.versionBefore,   w.versionAfter,  QString::number(w.seconds.count(), 'f', 1)};
}

namespace {

// The summary, as a table for people or CSV (GangResult.csv).
void WriteGangSummary(QTextStream& out, const std::vector<WorkerOutcome>& outcomes, bool csv)
{
    std::vector<QStringList> rows;
    for (const WorkerOutcome& w : outcomes)
        rows.push_back(GangSummaryCells(w));
    if (csv)
        WriteCsv(out, GangSummaryHeader(), rows);
    else
        WriteAlignedTable(out, GangSummaryHeader(), rows);
}

// Replaces GangResult.csv in the working folder (ReplaceFile): a reader sees
// the old summary or the new one whole. False, with *error, when it could not
// be written; the name is gone then.
bool WriteGangResultFile(const std::vector<WorkerOutcome>& outcomes, FileError* error)
{
    QString csv;
    {
        // The stream ends with this block, so the text in `csv` is complete before it is converted
        // and written.
        QTextStream stream(&csv);
        WriteGangSummary(stream, outcomes, true);
    }
    return ReplaceFile(AT_FDCWD, QString::fromLatin1(kGangResultFileName), csv.toUtf8(), error);
}

// The table as the gang prints it at its end, with its last line.
QString GangSummaryText(const std::vector<WorkerOutcome>& outcomes, const Station& station)
{
    QString table;
    QTextStream out(&table);
    out << '\n';
    WriteGangSummary(out, outcomes, false);
    out << QStringLiteral("%1 of %2 amplifier(s) done%3\n")
               .arg(station.counts().done)
               .arg(station.jobsStarted())
               .arg(station.interrupted() ? QStringLiteral(" (interrupted)") : QString());
    out.flush();
    return table;
}

// Each port of a gang has one job.
std::vector<WorkerOutcome> Outcomes(const Station& station)
{
    std::vector<WorkerOutcome> outcomes;
    for (const auto& port : station.ports())
        if (port->jobs > 0)
            outcomes.push_back(port->job);
    return outcomes;
}

} // namespace

bool GangReport::Prepare(FileError* error)
{
    return RemoveFile(AT_FDCWD, QString::fromLatin1(kGangResultFileName), error) &&
           ProbeWritable(AT_FDCWD, 4096, error);
}

GangReport::GangReport(const Station& station, TerminalBoard::Write write, SayLine say)
    : station_(station), write_(std::move(write)), say_(std::move(say))
{
}

void GangReport::ended()
{
    const std::vector<WorkerOutcome> all = Outcomes(station_);
    FileError error;
    written_ = WriteGangResultFile(all, &error);
    write_(GangSummaryText(all, station_).toStdString());
    if (!written_)
        say_(error.text());
}

int GangReport::exitStatus() const
{
    return written_ && station_.everyJobDone() && !station_.interrupted() ? ExitOk : ExitFailed;
}

} // namespace halvo
