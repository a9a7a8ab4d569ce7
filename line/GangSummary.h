#pragma once
// A gang's summary: one row per amplifier, as a table for people on standard
// output and as GangResult.csv in the working folder for another program:
//   port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds
// The station's record (StationLog.h) has the same columns and one more.

#include "line/WorkerStatus.h"

#include <QStringList>
#include <QTextStream>

#include <vector>

namespace halvo {

struct FileError;

inline constexpr const char* kGangResultFileName = "GangResult.csv";

// The summary's columns, and one worker's cells under them.
QStringList GangSummaryHeader();
QStringList GangSummaryCells(const WorkerOutcome& outcome);

// The summary, as a table for people or CSV (GangResult.csv).
void WriteGangSummary(QTextStream& out, const std::vector<WorkerOutcome>& outcomes, bool csv);

// Replaces GangResult.csv in the working folder (ReplaceFile): a reader sees
// the old summary or the new one whole. False, with *error, when it could not
// be written; the name is gone then.
bool WriteGangResultFile(const std::vector<WorkerOutcome>& outcomes, FileError* error);

// The table as the gang prints it at its end, with its last line: "N of M
// amplifier(s) done", and " (interrupted)" when it was.
QString GangSummaryText(const std::vector<WorkerOutcome>& outcomes, bool interrupted);

} // namespace halvo
