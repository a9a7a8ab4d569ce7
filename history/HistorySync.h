#pragma once
// Store and forward: the rows of this station's history that the central
// history does not hold yet go there, a chunk at a time. Each chunk is taken
// by the central history in one statement (a row per UUID, a later revision
// replacing an earlier one) and only then marked as sent here, and only on the
// rows not written again meanwhile. A process killed anywhere in between
// leaves rows unsent that the central history may hold already: the next sync
// sends them again, and they replace themselves. Nothing is lost, nothing is
// doubled.
//
// A row the central history refuses for what it holds (a time it cannot
// read, in a file edited by hand or written by another program) would fail its
// chunk at every sync, for good, and every row after it with it. A chunk
// refused so goes again a row at a time: the others go, and the row to blame
// stays on this station, marked (LocalHistory::MarkRefused) so that no later
// sync sends it or says it again until it is written again. It is said once,
// by the sync that marks it.

#include "history/CentralHistory.h"
#include "history/LocalHistory.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace halvo {

// Rows per chunk: a round trip and a local transaction each.
inline constexpr int kSyncChunkRows = 500;

struct SyncOutcome {
    int64_t sent = 0;            // rows the central history took
    std::optional<int64_t> kept; // unsent rows left on this station (refused ones aside), when they could be counted
    // Why not every unsent row was sent: what stopped the sync early, else
    // the lines of the rows refused; empty when every row went.
    QString error;
    bool stopped = false;        // the sync stopped early, for the reason in error
    bool centralFailed = false;  // it stopped on the central history's failure (else this station's)
    // A line for each row the central history refused for what it holds and
    // this sync marked: kept on this station, said once (above).
    QStringList refused;

    bool ok() const { return error.isEmpty(); }
};

// Sends the unsent rows of this station's history to the central one, oldest
// first, until none is left, `goOn` says no (checked between chunks) or
// something fails.
SyncOutcome SendUnsentRows(LocalHistory& from, CentralHistory& to, const std::function<bool()>& goOn = {},
                           int chunkRows = kSyncChunkRows);

// The two lines a station says about its central history, each once: when a
// sync fails, and when one works again after that.
class ForwardingNotices {
public:
    // The line to say for a failed sync, or nothing when it was said already.
    std::optional<QString> Failed(std::optional<int64_t> kept, const QString& why);
    // The line to say for a sync that went through, or nothing when the
    // central history was not behind.
    std::optional<QString> Succeeded(const QString& central, int64_t sent);

private:
    bool behind_ = false;
};

} // namespace halvo
