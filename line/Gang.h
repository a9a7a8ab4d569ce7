#pragma once
// `halvo-loader --all FILE|getversion`: one worker per amplifier present, each
// this same program run as
//   halvo-loader --gang-worker --amp PORT --status-fd 3 -- FILE
// in its own result folder ./PORT/ (its LdrError.txt, AmpVersion.txt and the
// log of its standard output, "halvo-loader.log"). The supervisor follows the
// workers' status lines, shows one line per amplifier, and at the end prints a
// summary and writes GangResult.csv into the working folder.

#include "line/AmpList.h"
#include "link/Clock.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvo {

inline constexpr const char* kGangResultFileName = "GangResult.csv";
inline constexpr const char* kWorkerLogName = "halvo-loader.log";

// What the supervisor learns of one worker.
struct WorkerOutcome {
    ListedAmp amp;
    QString folder;                   // the worker's result folder
    QString phase;                    // the last phase it reported
    int progress = 0;                 // 0..1000
    std::optional<int> result;        // its last result code
    std::optional<int> inUseBy;       // the process that holds its amplifier (0: unknown)
    QString ampSerial;                // 32 hexadecimal digits, when it reported one
    QString versionBefore;            // micro version before the result, and after it
    QString versionAfter;
    QString notStarted;               // why no worker was started for it
    std::optional<int> exitStatus;    // set once it has ended
    int signal = 0;                   // the signal that ended it, if one did
    std::chrono::duration<double> seconds{0};

    bool ended() const { return exitStatus.has_value() || signal != 0; }
    // The job did what was asked: the worker's exit status says so.
    bool succeeded() const { return exitStatus == 0 && signal == 0; }
    // Takes one status line ("phase programming", "result 0", ...).
    void statusLine(const QString& line);
    // The result column: the code, or empty when the worker gave none.
    QString resultText() const;
    // The meaning column.
    QString meaning() const;
};

// A port as a folder name: letters, digits, '.', '-' and '_' stay, anything
// else becomes '_'; never empty, "." or "..".
QString WorkerFolderName(const QString& port);

// The summary, as a table for people or CSV (GangResult.csv): port, result,
// meaning, usb_serial, amp_serial, version_before, version_after, seconds.
void WriteGangSummary(QTextStream& out, const std::vector<WorkerOutcome>& outcomes, bool csv);

// The controller's first look at the bus, started and settled; null when no
// controller can be made (said on standard error).
using BusLook = std::function<std::unique_ptr<HidController>(Clock& clock)>;

// Runs the gang; the process's exit status: 0 only when every amplifier's job did
// what was asked, 1 otherwise (also when no amplifier is present), 2 for a
// usage error.
int RunGang(int argc, char* argv[], const QString& argument, const BusLook& look);

} // namespace halvo
