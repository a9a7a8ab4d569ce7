#pragma once
// The command line: options first, then one argument, the firmware file or the
// keyword "getversion"; what follows that argument is ignored. An argument
// that starts with "--" and is no option is a usage error, never a file name;
// "--" alone ends the options, so a file whose name starts with "--" can still
// be given.

#include "core/ResultFiles.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace halvo {

struct CommandLine {
    enum class Action {
        Window,        // no argument: the window
        Job,           // a firmware file or "getversion", in batch mode
        Help,          // -h, --help
        Version,       // --version
        Check,         // --check FILE
        PostStartJob,  // --post-start-job N
        List,          // --list: the amplifiers present
        Gang,          // --all FILE: one worker per amplifier present
        History,       // --history: the jobs run so far
        Station,       // --station FILE: a worker for every amplifier plugged in, until stopped
    };
    Action action = Action::Window;
    QString argument;                 // the file or keyword of Job, Gang and Station, and the file of Check
    std::optional<int> statusFd;      // --status-fd N
    intptr_t startJob = 0;            // --post-start-job N
    std::optional<QString> amp;       // --amp SELECTOR
    bool csv = false;                 // --csv (--list, --history)
    bool json = false;                // --json (--list, --check, --history)
    std::optional<int> limit;         // --limit N (--history)
    bool local = false;               // --local (--history): this station's history, not the central one
    QString station;                  // --station NAME (--history): that station's jobs only
    QDateTime since;                  // --since DATE (--history): jobs started then or later (UTC)
    bool stats = false;               // --stats (--history): counts instead of rows
    QString by;                       // --by day|file|station|port (--stats)
    bool sync = false;                // --sync (--history): send the unsent rows to the central history
    bool gangWorker = false;          // --gang-worker: one worker of --all (with --amp)
    bool stationWorker = false;       // --station-worker: one worker of --station (a gang worker whose rows say "station")
    QString imageOf;                  // --image-of FILE (a station worker): the file the image it programs was read from
    std::optional<uint16_t> expectCrc;   // --expect-crc XXXX: the image's CRC-16 the file must hold
    QString error;                    // a usage error: what is wrong, for standard error

    bool ok() const { return error.isEmpty(); }
};

// Parses the arguments after the program's name.
CommandLine ParseCommandLine(const QStringList& arguments);

// What --help prints.
QString UsageText();

} // namespace halvo
