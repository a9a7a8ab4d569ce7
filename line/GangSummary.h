#pragma once
// A gang's summary: one row per amplifier, as a table for people on standard
// output and as GangResult.csv in the working folder for another program:
//   port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds
// The station's record (StationLog.h) has the same columns and one more.

#include "line/Station.h"
#include "line/TerminalBoard.h"
#include "line/WorkerStatus.h"

#include <QStringList>

#include <functional>

namespace halvo {

struct FileError;

inline constexpr const char* kGangResultFileName = "GangResult.csv";

// The summary's columns, and one worker's cells under them.
QStringList GangSummaryHeader();
QStringList GangSummaryCells(const WorkerOutcome& outcome);

// The summary as a follower of the gang's station: when the shift is over,
// GangResult.csv first (a reader of standard output that went must not cost
// it), then the table on standard output with its last line, "N of M
// amplifier(s) done" and " (interrupted)" when a signal came; a file that
// could not be written is said on standard error. It is the gang's last word:
// it hears the end after everything else that has something to say.
class GangReport : public StationFollower {
public:
    using SayLine = std::function<void(const QString& text)>;

    // Before anything else of a gang: the stale GangResult.csv goes, and a new
    // one must be possible. False, with *error, when not.
    static bool Prepare(FileError* error);

    // `write` takes standard output's text, `say` a line for standard error.
    GangReport(const Station& station, TerminalBoard::Write write, SayLine say);

    void ended() override;
    // 0 only when every amplifier's job did what was asked and no signal came;
    // 1 otherwise, also when no amplifier was present or the summary could not
    // be written.
    int exitStatus() const;

private:
    const Station& station_;
    TerminalBoard::Write write_;
    SayLine say_;
    bool written_ = false;
};

} // namespace halvo
