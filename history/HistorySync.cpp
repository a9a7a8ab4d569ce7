#include "history/HistorySync.h"

namespace halvo {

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
        if (!rows)
            break;
        if (rows->empty())
            break;
        if (!to.Receive(*rows, &outcome.error)) {
            outcome.centralFailed = true;
            break;
        }
        outcome.sent += int64_t(rows->size());
        if (!from.MarkSent(*rows, &outcome.error))
            break;
        after = rows->back().id;
    }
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
