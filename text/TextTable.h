#pragma once
// Rows of text for a person (aligned columns) or for another program (CSV), as
// the program prints its history, its list of amplifiers and a gang's summary.

#include "text/ShownText.h"

#include <QStringList>
#include <QTextStream>

#include <vector>

namespace halvo {

// The header line, then one line per row, each column as wide as its widest
// cell, two blanks between columns, no trailing blanks. Control characters in a
// cell are escaped (EscapeControls), so every row stays on one line.
void WriteAlignedTable(QTextStream& out, const QStringList& header, const std::vector<QStringList>& rows);

// RFC 4180: the header row, then one record per row, CR LF after each; a field
// holding a comma, a double quote or any control character is quoted, with its
// quotes doubled, and otherwise kept as it came.
void WriteCsv(QTextStream& out, const QStringList& header, const std::vector<QStringList>& rows);

} // namespace halvo
