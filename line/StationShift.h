#pragma once
// A shift that outlives the station's process: systemd restarts a station
// that crashed or whose watchdog ran out, and the restarted one goes on with
// the same shift. StationShift.json in the working folder holds what the
// station needs for that (KeptShift: the counts, and each port whose job ended
// with the amplifier on it), replaced whole as each job starts and ends and as
// an amplifier is taken off; a shift that ends (Stop) removes it, so the next
// start begins a new shift. Only a station systemd runs keeps its shift: it
// is the one that is started again by itself.
//
// What the restart leaves as it was: the record (StationLog.csv: each line
// appended and synced as its job ended, before the shift is kept; a line cut
// off by the crash ended on the next start) and the history (the workers'
// rows: one left unfinished by a killed worker stays unfinished; rows are
// forwarded by their UUID, never twice). An amplifier whose job was running
// when the process died is no ended job: once it is back (or still there) it
// gets a job as if newly plugged in, and the job cut off has no line in the
// record, which holds the jobs the station saw end.

#include "line/Station.h"

#include <QString>

#include <optional>

namespace halvo {

inline constexpr const char* kStationShiftName = "StationShift.json";

class ShiftKeeper : public StationFollower {
public:
    // Keeps the shift of `station` in `name` in the working folder. What
    // cannot be written is said once through `say`; the jobs go on.
    ShiftKeeper(const Station& station, QString name, std::function<void(const QString&)> say);

    // The shift an earlier life left in `name`: none when there is no file
    // (the last shift ended), or, with *why, when it cannot be read (a new
    // shift begins then).
    static std::optional<KeptShift> Read(const QString& name, QString* why);
    static QByteArray Write(const KeptShift& shift);
    // The station's shift as it stands.
    static KeptShift Of(const Station& station);

    void jobStarted(const StationPort&) override { keep(); }
    void jobEnded(const StationPort&) override { keep(); }
    void removed(const StationPort&) override { keep(); }
    void ended() override;

private:
    void keep();

    const Station& station_;
    QString name_;
    std::function<void(const QString&)> say_;
    bool failed_ = false;
};

} // namespace halvo
