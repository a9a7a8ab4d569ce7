#pragma once
// `halvo-loader --all FILE|getversion`: a gang, the station (Station.h) on a
// shift of the amplifiers present at its start, each of which gets one worker
// (StationRun.h). What is the gang's own are followers: its lines here, and
// its summary, GangResult.csv and its exit status (GangSummary.h).
//
// Its lines on standard output: "N amplifier(s): sim-1, sim-2. Amplifiers
// that arrive from now on are not picked up." (or "no amplifier found" on
// standard error), then one row per amplifier, "port  phase  pct%", redrawn in
// place on a terminal; on anything else a line at each change of phase, at
// each quarter of programming and at the end. An amplifier that arrives during
// the run is said once per port; the gang's own amplifiers coming back after
// their restart or a re-plug are not.

#include "line/GangSummary.h"
#include "line/Station.h"
#include "line/TerminalBoard.h"

#include <QString>

#include <functional>
#include <map>

namespace halvo {

class GangLines : public StationFollower {
public:
    using SayLine = std::function<void(const QString& text)>;

    // `write` takes standard output's text, `say` a line for standard error.
    GangLines(const Station& station, bool terminal, TerminalBoard::Write write, SayLine say);

    void rosterTaken() override;
    void portChanged(const StationPort& port) override;
    void jobEnded(const StationPort& port) override;
    void workerNotStarted(const StationPort& port, const QString& why) override;
    void leftAlone(const StationPort& port) override;
    void passedOver(const ListedAmp& amp) override;
    void said(const QString& text) override;
    void ended() override;

private:
    QString rowOf(const StationPort& port) const;
    QStringList rows() const;

    const Station& station_;
    TerminalBoard board_;
    SayLine say_;
    std::map<QString, ShownProgress> shown_;
};

} // namespace halvo
