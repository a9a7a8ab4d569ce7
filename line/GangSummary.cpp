#include "line/GangSummary.h"

#include "core/ResultFiles.h"
#include "core/SafeFiles.h"
#include "text/TextTable.h"

#include <algorithm>
#include <fcntl.h>

namespace halvo {

QStringList GangSummaryHeader()
{
    return {QStringLiteral("port"),           QStringLiteral("result"),        QStringLiteral("meaning"),
            QStringLiteral("usb_serial"),     QStringLiteral("amp_serial"),    QStringLiteral("version_before"),
            QStringLiteral("version_after"),  QStringLiteral("seconds")};
}

QStringList GangSummaryCells(const WorkerOutcome& w)
{
    return {w.amp.port,    w.resultText(),    w.meaning(),     w.amp.usbSerial,
            w.ampSerial,   w.versionBefore,   w.versionAfter,  QString::number(w.seconds.count(), 'f', 1)};
}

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

bool WriteGangResultFile(const std::vector<WorkerOutcome>& outcomes, FileError* error)
{
    QString csv;
    {
        QTextStream stream(&csv);
        WriteGangSummary(stream, outcomes, true);
    }
    return ReplaceFile(AT_FDCWD, QString::fromLatin1(kGangResultFileName), csv.toUtf8(), error);
}

QString GangSummaryText(const std::vector<WorkerOutcome>& outcomes, bool interrupted)
{
    int done = 0;
    for (const WorkerOutcome& o : outcomes)
        done += o.succeeded() ? 1 : 0;
    QString table;
    QTextStream out(&table);
    out << '\n';
    WriteGangSummary(out, outcomes, false);
    out << QStringLiteral("%1 of %2 amplifier(s) done%3\n")
               .arg(done)
               .arg(outcomes.size())
               .arg(interrupted ? QStringLiteral(" (interrupted)") : QString());
    out.flush();
    return table;
}

bool GangReport::Prepare(FileError* error)
{
    return RemoveFile(AT_FDCWD, QString::fromLatin1(kGangResultFileName), error) &&
           ProbeWritable(AT_FDCWD, 4096, error);
}

GangReport::GangReport(const Station& station, TerminalBoard::Write write, SayLine say)
    : station_(station), write_(std::move(write)), say_(std::move(say))
{
}

std::vector<WorkerOutcome> GangReport::outcomes() const
{
    std::vector<WorkerOutcome> outcomes;
    for (const auto& port : station_.ports())
        if (port->jobs > 0)
            outcomes.push_back(port->job);
    return outcomes;
}

void GangReport::ended()
{
    const std::vector<WorkerOutcome> all = outcomes();
    FileError error;
    written_ = WriteGangResultFile(all, &error);
    write_(GangSummaryText(all, station_.interrupted()).toStdString());
    if (!written_)
        say_(error.text());
}

int GangReport::exitStatus() const
{
    const std::vector<WorkerOutcome> all = outcomes();
    const bool everyOneDone =
        !all.empty() && std::all_of(all.begin(), all.end(), [](const WorkerOutcome& o) { return o.succeeded(); });
    return written_ && everyOneDone && !station_.interrupted() ? ExitOk : ExitFailed;
}

} // namespace halvo
