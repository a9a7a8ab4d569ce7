#pragma once
// `halvo-loader --history`: the rows for a person, as an aligned table, or for
// another program, as CSV or JSON; and `--history --stats`, the same three
// ways. The writers take the rows in the order given (HistoryReader::Read gives
// them newest first, HistoryReader::Stats the groups in ascending order).

#include "history/HistoryRows.h"

#include <QTextStream>

#include <vector>

namespace halvo {

// One line per row under a header line: id, started, ended ("unfinished" while
// the job has not ended), station, mode, job, port, usb_serial, versions
// ("before -> after"), the file's name without its folder, crc and result (the
// code and what it means).
// Control characters in a text are escaped, so every row stays on one line.
void WriteHistoryTable(QTextStream& out, const std::vector<HistoryRow>& rows);

// RFC 4180: a header row naming every column (kHistoryColumns), then one record
// per row with every column; CR LF after each record; a field holding a comma,
// a double quote, CR or LF is quoted, with its quotes doubled. Values that are
// not set (ended, file_size, result while unfinished) are empty fields.
void WriteHistoryCsv(QTextStream& out, const std::vector<HistoryRow>& rows);

// The JSON document "halvo-loader-history": "source" (the file, or the central
// history's URL without its password) and the rows, each with the fields of
// kHistoryColumns; id, file_size and result are numbers, the others texts;
// ended, file_size and result are null while not set.
void WriteHistoryJson(QTextStream& out, const std::vector<HistoryRow>& rows, const QString& source);

// The statistics: a header naming the grouping (day, file, station, port or
// all), then jobs, done, failed, unfinished, yield_percent, median_seconds,
// the last two with one decimal and empty when not set.
void WriteStatsTable(QTextStream& out, const std::vector<HistoryStats>& stats, StatsGrouping by);
// The same as CSV; the first column is "group", and after median_seconds
// come the figures by amplifier (HistoryStats): amplifiers,
// first_pass_yield_percent, last_pass_yield_percent, units_per_hour.
void WriteStatsCsv(QTextStream& out, const std::vector<HistoryStats>& stats);
// The JSON document "halvo-loader-history-stats": "source", "by" and the rows
// with the CSV's fields; counts (amplifiers among them) are numbers, the
// percents, median_seconds and units_per_hour numbers with one decimal, or
// null.
void WriteStatsJson(QTextStream& out, const std::vector<HistoryStats>& stats, StatsGrouping by, const QString& source);

} // namespace halvo
