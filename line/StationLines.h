#pragma once
// The station as text on standard output, for a run without a display (and
// beside the window). Plain lines, one per port event:
//   sim-2 working SIM0002                      a job began (the USB serial string)
//   sim-2 working programming                  its phase changed
//   sim-2 working 25 %                         each quarter of programming
//   sim-2 done 0 10.4 s SIM0002  [done 3, failed 1, yield 75.0 %]
//   sim-2 failed -7 (image rejected) 10.6 s SIM0002  [done 3, failed 2, yield 60.0 %]
//   sim-2 empty: removed                       the amplifier was taken off
// and the station's own lines between them. On a terminal the ports are a
// board redrawn in place, with the counts below it, and the lines of results,
// removals and the station's own scroll above it.

#include "line/Station.h"
#include "line/TerminalBoard.h"

#include <map>

namespace halvo {

class StationLines : public StationFollower {
public:
    // `resultLines`: false where each job's end is a journal entry of its own
    // (StationService.h), which says the same.
    StationLines(const Station& station, bool terminal, TerminalBoard::Write write = {}, bool resultLines = true);

    // A job's result line, with the counts of the shift after it.
    static QString ResultLine(const StationPort& port, const StationCounts& counts);
    static QString CountsText(const StationCounts& counts);

    void portChanged(const StationPort& port) override;
    void jobStarted(const StationPort& port) override;
    void jobEnded(const StationPort& port) override;
    void removed(const StationPort& port) override;
    void said(const QString& text) override;
    void passedOver(const ListedAmp& amp) override;
    void stopping(bool aborting) override;
    void ended() override;

private:
    QStringList rows() const;
    QString rowOf(const StationPort& port) const;

    const Station& station_;
    TerminalBoard board_;
    std::map<QString, ShownProgress> shown_;
    bool resultLines_ = true;
};

} // namespace halvo
