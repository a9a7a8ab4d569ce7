#pragma once
// Text from outside (a device's strings, a file name, a line from a peer) as
// it is shown on a terminal, in a log or on standard error: never obeyed.

#include <QString>

namespace halvo {

// C0, C1 and DEL.
bool IsControlUnit(char16_t u);

// Control characters (C0, C1 and DEL) as \xHH, so that text a device, a file
// name or a peer supplied is shown on a terminal and never obeyed by it. A
// byte of a file name that is no UTF-8 (core/NativePath.h) shows as that byte.
QString EscapeControls(const QString& text);

// Whether the code unit at `i` stands for a byte of a file name that is no
// UTF-8: a lone U+DC80..U+DCFF. The same units after a high surrogate are the
// second half of a character beyond U+FFFF, and are that character.
bool IsRawByteAt(const QString& text, qsizetype i);

} // namespace halvo
