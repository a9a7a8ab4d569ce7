#pragma once
// Rows of text for a person (aligned columns) or for another program (CSV), as
// the program prints its history, its list of amplifiers and a gang's summary.

#include <QStringList>
#include <QTextStream>

#include <vector>

namespace halvo {

// Control characters (C0, C1 and DEL) as \xHH, so that text a device, a file
// name or a peer supplied is shown on a terminal and never obeyed by it. A
// byte of a file name that is no UTF-8 (core/NativePath.h) shows as that byte.
QString EscapeControls(const QString& text);

// Whether the code unit at `i` stands for a byte of a file name that is no
// UTF-8: a lone U+DC80..U+DCFF. The same units after a high surrogate are the
// second half of a character beyond U+FFFF, and are that character.
bool IsRawByteAt(const QString& text, qsizetype i);

// The header line, then one line per row, each column as wide as its widest
// cell, two blanks between columns, no trailing blanks. Control characters in a
// cell are escaped (EscapeControls), so every row stays on one line.
void WriteAlignedTable(QTextStream& out, const QStringList& header, const std::vector<QStringList>& rows);

// RFC 4180: the header row, then one record per row, CR LF after each; a field
// holding a comma, a double quote or any control character is quoted, with its
// quotes doubled, and otherwise kept as it came.
void WriteCsv(QTextStream& out, const QStringList& header, const std::vector<QStringList>& rows);

} // namespace halvo
