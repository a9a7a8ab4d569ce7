/*
 * Shows lines and a board of rows on standard output, tracking how many rows stand below the last
 * line so that they can be overwritten in place. Changed rows wait for a single-shot timer, while
 * a line redraws the board at once.
 */
#include "line/TerminalBoard.h"

#include "text/ShownText.h"
#include "core/Output.h"

namespace halvo {

TerminalBoard::TerminalBoard(bool terminal, Write write) : terminal_(terminal), write_(std::move(write))
{
    if (!write_)
        write_ = [](std::string text) { StandardOutput().write(std::move(text)); };
    redraw_.setSingleShot(true);
    redraw_.setInterval(kRedrawMs);
    QObject::connect(&redraw_, &QTimer::timeout, [this] { draw(); });
}

void TerminalBoard::setRows(const QStringList& rows)
{
    if (!terminal_ || rows == rows_)
        return;
    rows_ = rows;
    dirty_ = true;
    // A timer already running is not restarted, so steady changes cannot keep putting the redraw
    // off.
    if (!redraw_.isActive())
        redraw_.start();
}

void TerminalBoard::draw()
{
    if (!terminal_ || (!dirty_ && drawn_ == rows_.size()))
        return;
    QString text;
    // Every row ends in a newline, leaving the cursor just below the board: with 3 rows drawn,
    // going up 3 reaches the first.
    if (drawn_ > 0)
        text += QStringLiteral("\x1b[%1A").arg(drawn_);
    for (const QString& row : rows_)
        text += QStringLiteral("\r\x1b[2K") + EscapeControls(row) + u'\n';
    drawn_ = int(rows_.size());
    dirty_ = false;
    redraw_.stop();
    send(text);
}

void TerminalBoard::line(const QString& text)
{
    if (!terminal_) {
        send(EscapeControls(text) + u'\n');
        return;
    }
    QString out;
    // The board goes, the line takes its place, and the board comes back below.
    if (drawn_ > 0)
        out += QStringLiteral("\x1b[%1A\x1b[J").arg(drawn_);
    out += EscapeControls(text) + u'\n';
    drawn_ = 0;
    dirty_ = true;
    send(out);
    draw();
}

void TerminalBoard::send(const QString& text)
{
    if (!text.isEmpty())
        write_(text.toStdString());
}

} // namespace halvo
