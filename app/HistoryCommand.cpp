/*
 * Runs the job-history commands and turns their outcome into the process's exit status. The entry
 * point at the end reads the setup from the environment, hands a sync, a central setup or an audit
 * to its own function, and otherwise prints rows or statistics itself. Sync and audit share one
 * helper that checks the setup and opens the station's history before the central one is touched.
 * Results go to standard output and failures to standard error, so redirected JSON or CSV holds no
 * error text.
 */
#include "app/HistoryCommand.h"

#include "app/CommandLine.h"
#include "history/CentralHistory.h"
#include "history/HistoryAudit.h"
#include "history/HistoryPrint.h"
#include "history/HistorySchema.h"
#include "history/HistorySync.h"
#include "history/LocalHistory.h"
#include "link/Selection.h"

#include <QTextStream>

#include <cstdio>

namespace halvo {

namespace {

void Error(const QString& text)
{
    std::fprintf(stderr, "halvo-loader: %s\n", qPrintable(text));
}

// Fields the command line leaves out keep the query's own defaults. Parse's result is dereferenced
// without a test, so cl.amp must hold a valid selector by the time this runs.
HistoryQuery QueryOf(const CommandLine& cl)
{
    HistoryQuery query;
    if (cl.amp) {
        // The selector's kind picks which one field receives the value: a serial selector fills
        // usbSerial, any other kind fills port.
        const AmpSelector selector = *AmpSelector::Parse(cl.amp->toStdString(), nullptr);
        (selector.kind() == AmpSelector::Kind::Serial ? query.usbSerial : query.port) =
            QString::fromStdString(selector.value());
    }
    if (cl.limit)
        query.limit = *cl.limit;
    query.station = cl.station;
    query.since = cl.since;
    return query;
}

// Sends every unsent row. A row written while the sync runs goes with the
// next one, unless the sync finds it on a later pass.
// The station's own history, for --sync or --audit (`option`) against the
// central one; none, said on standard error, with the exit status in *status:
// a usage error without a central history, `unreadable` when the station's
// own cannot be read.
std::unique_ptr<LocalHistory> StationsOwnHistory(const HistorySetup& setup, const char* option, int unreadable,
                                                 int* status)
{
    *status = ExitUsage;
    if (!setup.error.isEmpty()) {
        Error(setup.error);
        return nullptr;
    }
    // The setup error is tested first, so a setting that is present but wrong gets its own message
    // rather than this one.
    if (!setup.central) {
        Error(QStringLiteral("%1: no central job history is set (HALVO_HISTORY=postgresql://..., or the key "
                             "history in %2)")
                  .arg(QLatin1String(option), QStringLiteral("halvo-loader.conf")));
        return nullptr;
    }
    OpenedLocalHistory local = LocalHistory::Open(setup.localPath);
    if (!local.history) {
        Error(QStringLiteral("the job history %1 cannot be read: %2").arg(setup.localPath, local.error));
        *status = unreadable;
    }
    // After a failed open this moves out a null pointer, which is what callers test. *status is
    // ExitUsage even on success, so it means something only when the pointer is null.
    return std::move(local.history);
}

// Returns ExitOk only when the sync ran through, nothing was refused and no row was left behind;
// rows already sent stay counted in the printed total either way.
int Sync(const HistorySetup& setup)
{
    int status = ExitOk;
    OpenedLocalHistory local;
    local.history = StationsOwnHistory(setup, "--sync", ExitFailed, &status);
    if (!local.history)
        return status;
    CentralHistoryOptions options;
    options.station = setup.station;
    OpenedCentralHistory central = CentralHistory::Open(*setup.central, options);
    if (!central.history) {
        QString why;
        ForwardingNotices notices;
        Error(*notices.Failed(local.history->CountUnsent(&why), central.error));
        return ExitFailed;
    }
    QTextStream out(stdout);
    int64_t sent = 0;
    SyncOutcome outcome;
    // A row the central history refused for what it holds is said once, by
    // the pass that met it; the sync goes on past it.
    QStringList refused;
    // Another pass follows only when the last one sent something and still left rows behind. If
    // pass one sends 40 and keeps 2, and pass two sends those 2 and keeps none, the loop ends with
    // sent at 42. The limit of three keeps a station that goes on writing jobs from holding the
    // sync forever.
    for (int pass = 0; pass < 3; ++pass) {
        outcome = SendUnsentRows(*local.history, *central.history);
        sent += outcome.sent;
        refused += outcome.refused;
        // A pass that sent nothing would only repeat itself, and an unset kept count is taken as
        // zero; both end the loop.
        if (outcome.stopped || outcome.sent == 0 || outcome.kept.value_or(0) == 0)
            break;
    }
    // The total is printed and flushed before any failure is reported, so a partial sync still
    // says how far it got and the lines come in that order on a terminal.
    out << QStringLiteral("%1 job(s) sent to the central job history %2\n").arg(sent).arg(central.history->Path());
    out.flush();
    for (const QString& line : refused)
        Error(line);
    if (outcome.stopped) {
        Error(QStringLiteral("the sync stopped: %1").arg(outcome.error));
        return ExitFailed;
    }
    if (!refused.isEmpty())
        return ExitFailed;
    if (outcome.kept.value_or(0) > 0) {
        Error(QStringLiteral("%1 job(s) written while the sync ran are still kept on this station").arg(*outcome.kept));
        return ExitFailed;
    }
    return ExitOk;
}

// The central history's schema, roles and row-level security, made or
// brought up to date by its owner.
int SetUpCentral(const HistorySetup& setup)
{
    if (!setup.error.isEmpty()) {
        Error(setup.error);
        return ExitUsage;
    }
    if (!setup.central) {
        Error(QStringLiteral("--setup-central: no central job history is set (HALVO_HISTORY=postgresql://..., or the "
                             "key history in %1)")
                  .arg(QStringLiteral("halvo-loader.conf")));
        return ExitUsage;
    }
    const CentralSetupOutcome outcome = CentralHistory::SetUp(*setup.central);
    if (!outcome.ok) {
        Error(outcome.error);
        return ExitFailed;
    }
    QTextStream out(stdout);
    // Both texts use the same four placeholders, so one chain of arguments serves whichever is
    // chosen.
    out << (outcome.changed ? QStringLiteral("The central job history %1 is set up: schema version %2, the roles %3 "
                                             "and %4, each station's rows its own\n")
                            : QStringLiteral("The central job history %1 was set up already: nothing changed "
                                             "(schema version %2, the roles %3 and %4)\n"))
               .arg(setup.central->Display())
               .arg(CentralSchemaVersion())
               .arg(QLatin1String(kWriterRole), QLatin1String(kReaderRole));
    return ExitOk;
}

// This station's rows against the central history's: 0 when they agree, 1
// when they differ, 2 when it cannot tell.
int Audit(const HistorySetup& setup, const CommandLine& cl)
{
    int status = ExitOk;
    OpenedLocalHistory local;
    // An unreadable local history yields ExitUsage here, where the sync passes ExitFailed: for an
    // audit, ExitFailed already means that the histories differ.
    local.history = StationsOwnHistory(setup, "--audit", ExitUsage, &status);
    if (!local.history)
        return status;
    // Only read: an audit changes nothing, and a reader's or a writer's role
    // will do.
    OpenedCentralHistory central = CentralHistory::OpenReadOnly(*setup.central);
    if (!central.history) {
        Error(QStringLiteral("--audit cannot tell: %1").arg(central.error));
        return ExitUsage;
    }
    QString error;
    const std::optional<HistoryAudit> audit =
        AuditHistories(*local.history, *central.history, setup.station, &error);
    if (!audit) {
        Error(QStringLiteral("--audit cannot tell: %1").arg(error));
        return ExitUsage;
    }
    QTextStream out(stdout);
    if (cl.json)
        WriteAuditJson(out, *audit, central.history->Path());
    else if (cl.csv)
        WriteAuditCsv(out, *audit);
    else
        WriteAuditText(out, *audit, central.history->Path());
    out.flush();
    return audit->Agrees() ? ExitOk : ExitFailed;
}

} // namespace

// The first of sync, setupCentral and audit that is set wins, and the rest are ignored.
int RunHistoryCommand(const CommandLine& cl)
{
    const HistorySetup setup = HistorySetup::FromEnvironment();
    if (cl.sync)
        return Sync(setup);
    if (cl.setupCentral)
        return SetUpCentral(setup);
    if (cl.audit)
        return Audit(setup, cl);

    // A faulty central setting still counts as central, so it ends in an error instead of quietly
    // showing this station's rows. With --local the setting is not looked at.
    const bool central = !cl.local && (setup.central || !setup.error.isEmpty());
    if (central && !setup.central) {
        Error(setup.error + QStringLiteral(" (--local reads this station's history)"));
        return ExitUsage;
    }
    const QString place = central ? setup.central->Display() : setup.localPath;
    std::unique_ptr<HistoryReader> reader;
    QString error;
    if (central) {
        OpenedCentralHistory opened = CentralHistory::Open(*setup.central);
        reader = std::move(opened.history);
        error = opened.error;
    } else {
        OpenedLocalHistory opened = LocalHistory::Open(setup.localPath);
        reader = std::move(opened.history);
        error = opened.error;
    }
    const HistoryQuery query = QueryOf(cl);
    const StatsGrouping by = ParseStatsGrouping(cl.by).value_or(StatsGrouping::All);
    // At most one of these gets a value. A history without matching rows still gives an engaged,
    // empty vector and is printed; only a failed open or read leaves both unset.
    std::optional<std::vector<HistoryRow>> rows;
    std::optional<std::vector<HistoryStats>> stats;
    if (reader) {
        if (cl.stats)
            stats = reader->Stats(query, by, &error);
        else
            rows = reader->Read(query, &error);
    }
    if (!rows && !stats) {
        // error comes from the open or from the read, whichever failed. The hint about --local is
        // added only when the central history was being read.
        Error(QStringLiteral("the job history %1 cannot be read: %2%3")
                  .arg(place, error, central ? QStringLiteral(" (--local reads this station's)") : QString()));
        return ExitFailed;
    }
    QTextStream out(stdout);
    if (stats) {
        // JSON takes precedence when both formats are asked for, here and for the rows below.
        if (cl.json)
            WriteStatsJson(out, *stats, by, place);
        else if (cl.csv)
            WriteStatsCsv(out, *stats);
        else
            WriteStatsTable(out, *stats, by);
    } else if (cl.json) {
        WriteHistoryJson(out, *rows, place);
    } else if (cl.csv) {
        WriteHistoryCsv(out, *rows);
    } else {
        WriteHistoryTable(out, *rows);
    }
    out.flush();
    return ExitOk;
}

} // namespace halvo
