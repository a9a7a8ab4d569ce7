#pragma once
// What a supervisor shows on its standard output while its workers run. On a
// terminal: a board of rows, one per amplifier, redrawn in place, with the
// supervisor's own lines scrolling above it; the board is redrawn a moment
// after a change rather than at every status line, so a hundred progress lines
// a second cost one redraw. On anything else (a file, a pipe): plain lines, as
// the caller chooses them. Every text is shown with its control characters
// escaped: an amplifier's strings never steer the terminal.

#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <string>

namespace halvo {

class TerminalBoard {
public:
    using Write = std::function<void(std::string text)>;

    // `terminal`: the output is a terminal. `write` takes the text (standard
    // output when empty).
    explicit TerminalBoard(bool terminal, Write write = {});

    bool terminal() const { return terminal_; }
    // The board's rows (on a terminal; elsewhere they are not shown), drawn
    // within kRedrawMs.
    void setRows(const QStringList& rows);
    // Draws the rows now, when they changed since they were drawn last.
    void draw();
    // One line: above the board on a terminal, else on its own.
    void line(const QString& text);

    static constexpr int kRedrawMs = 100;

private:
    void send(const QString& text);

    bool terminal_;
    Write write_;
    QStringList rows_;
    int drawn_ = 0;        // rows on the screen below the last line
    bool dirty_ = false;
    QTimer redraw_;
};

} // namespace halvo
