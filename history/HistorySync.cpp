#include "history/HistorySync.h"

namespace halvo {

namespace {

QString RefusalLine(const HistoryRow& row, const QString& why)
{
    return QStringLiteral("The central job history cannot take job %1 of this station (%2, started \"%3\"): it is "
                          "kept on this station and sent again once it changes (%4)")
        .arg(row.id)
        .arg(row.uuid, row.started, why);
}

// Sends a chunk the central history refused for what one of its rows holds, a
// row at a time; the rows it refuses are marked. False when the sync is to stop
// (outcome->error says why).
bool SendOneByOne(LocalHistory& from, CentralHistory& to, const std::vector<HistoryRow>& rows, SyncOutcome* outcome)
{
    std::vector<HistoryRow> taken;
    QString error;
    for (const HistoryRow& row : rows) {
        QString why;
        bool refused = false;
        if (to.Receive({row}, &why, &refused)) {
            taken.push_back(row);
            continue;
        }
        if (!refused) {
            error = why;
            outcome->centralFailed = true;
            break;
        }
        const std::optional<bool> marked = from.MarkRefused(row, &error);
        if (!marked)
            break;
        if (*marked)
            outcome->refused << RefusalLine(row, why);
    }
    outcome->sent += int64_t(taken.size());
    // What was taken is marked whatever stopped the rest.
    QString marking;
    if (!taken.empty() && !from.MarkSent(taken, &marking) && error.isEmpty())
        error = marking;
    outcome->error = error;
    return error.isEmpty();
}

} // namespace

SyncOutcome SendUnsentRows(LocalHistory& from, CentralHistory& to, const std::function<bool()>& goOn, int chunkRows)
{
    SyncOutcome outcome;
    // Rows are read after the last one sent, so a row written again while the
    // sync runs waits for the next sync instead of going round in this one.
    int64_t after = 0;
    for (;;) {
        if (goOn && !goOn())
            break;
        std::optional<std::vector<HistoryRow>> rows = from.ReadUnsent(after, chunkRows, &outcome.error);
        if (!rows) {
            outcome.stopped = true;
            break;
        }
        if (rows->empty())
            break;
        bool refused = false;
        if (to.Receive(*rows, &outcome.error, &refused)) {
            outcome.sent += int64_t(rows->size());
            if (!from.MarkSent(*rows, &outcome.error)) {
                outcome.stopped = true;
                break;
            }
        } else if (!refused) {
            outcome.stopped = outcome.centralFailed = true;
            break;
        } else if (!SendOneByOne(from, to, *rows, &outcome)) {
            outcome.stopped = true;
            break;
        }
        after = rows->back().id;
    }
    if (!outcome.stopped && !outcome.refused.isEmpty())
        outcome.error = outcome.refused.join(QLatin1String("; "));
    QString why;
    outcome.kept = from.CountUnsent(&why);
    return outcome;
}

std::optional<QString> ForwardingNotices::Failed(std::optional<int64_t> kept, const QString& why)
{
    if (behind_)
        return std::nullopt;
    behind_ = true;
    return QStringLiteral("The central job history cannot be reached: %1 job(s) kept on this station until it can (%2)")
        .arg(kept ? QString::number(*kept) : QStringLiteral("its"), why);
}

std::optional<QString> ForwardingNotices::Succeeded(const QString& central, int64_t sent)
{
    if (!behind_)
        return std::nullopt;
    behind_ = false;
    return QStringLiteral("The central job history has caught up: %1 job(s) kept on this station sent to %2")
        .arg(sent)
        .arg(central);
}

} // namespace halvo
