/*
 * Goes through a text one UTF-16 unit at a time and writes control units and raw file name bytes
 * as escapes.
 */
#include "text/ShownText.h"

namespace halvo {

bool IsControlUnit(char16_t u)
{
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

bool IsRawByteAt(const QString& text, qsizetype i)
{
    const char16_t u = text[i].unicode();
    return u >= 0xDC80 && u <= 0xDCFF && (i == 0 || !QChar::isHighSurrogate(text[i - 1].unicode()));
}

QString EscapeControls(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        // The low byte gives the digits: ESC (0x1B) shows as \x1b, a lone U+DCE9 as \xe9.
        if (IsControlUnit(u) || IsRawByteAt(text, i))
            shown += QStringLiteral("\\x%1").arg(unsigned(u & 0xFF), 2, 16, QLatin1Char('0'));
        else
            shown += text[i];
    }
    return shown;
}

} // namespace halvo
