#pragma once
// `halvo-loader --history`: the rows for a person, as an aligned table, or for
// another program, as CSV. Both take the rows in the order given (History::Read
// gives them newest first).

#include "app/history/History.h"

#include <QTextStream>

#include <vector>

namespace halvo {

// One line per row under a header line: id, started, ended ("unfinished" while
// the job has not ended), mode, job, port, usb_serial, versions ("before ->
// after"), the file's name without its folder, crc and result. Control
// characters in a text show as '?', so every row stays on one line.
void WriteHistoryTable(QTextStream& out, const std::vector<HistoryRow>& rows);

// RFC 4180: a header row naming every column (kHistoryColumns), then one record
// per row with every column; CR LF after each record; a field holding a comma,
// a double quote, CR or LF is quoted, with its quotes doubled. Values that are
// not set (ended, file_size, result while unfinished) are empty fields.
void WriteHistoryCsv(QTextStream& out, const std::vector<HistoryRow>& rows);

} // namespace halvo
