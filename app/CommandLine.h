#pragma once
// The command line: options first, then one argument, the firmware file or the
// keyword "getversion"; what follows that argument is ignored. An argument
// that starts with "--" and is no option is a usage error, never a file name;
// "--" alone ends the options, so a file whose name starts with "--" can still
// be given. Which mode a command line asks for, and which options go with it,
// the modes' rows say (app/modes/Mode.h).

#include "core/ReleasePolicy.h"
#include "core/ResultFiles.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace halvo {

struct Mode;

struct CommandLine {
    const Mode* mode = nullptr;       // the mode asked for
    QString argument;                 // the file or keyword of a job, --all and --station, and the file of --check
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
    bool audit = false;               // --audit (--history): this station's rows against the central history
    bool setupCentral = false;        // --setup-central (--history): the central history's schema and roles
    QString serve;                    // --serve [ADDRESS:]PORT: where the line's web server listens
    QString imageOf;                  // --image-of FILE (a worker): the file the image it programs was read from
    std::optional<uint16_t> expectCrc;   // --expect-crc XXXX: the image's CRC-16 the file must hold
    // The release policy's options (core/ReleasePolicy.h).
    QString signature;                // --signature PATH: the file's signature, instead of FILE.minisig
    QStringList trustedKeys;          // --trusted-key FILE, each: a key to trust besides the folders'
    bool requireSignature = false;    // --require-signature: an unsigned file is refused
    bool allowOlder = false;          // --allow-older: a signed image older than the amplifier's is programmed
    QString config;                   // --config FILE (--station): the station's configuration file
    bool checkConfig = false;         // --check-config (--station --config FILE): check it, run nothing
    QStringList options;              // the options given, in their order
    QString error;                    // a usage error: what is wrong, for standard error

    bool ok() const { return error.isEmpty(); }
};

// Parses the arguments after the program's name.
CommandLine ParseCommandLine(const QStringList& arguments);

// The release policy the command line runs under: the configuration's, with
// its options on top (a requirement or an allowance given either way holds).
ReleaseSettings ReleaseSettingsOf(const CommandLine& cl);

// What --help prints.
QString UsageText();

} // namespace halvo
