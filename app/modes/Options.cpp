/*
 * Turns the text of command-line options into fields of CommandLine, driven by one table. Each row
 * of the table pairs an option's spelling with a small function that checks the value and stores
 * it, and with the texts for help and usage errors. A lookup by name yields the row, and its
 * function then reports by its result whether the value could be taken. Rules between options are
 * kept as data in the rows, while rules that belong to a single mode stay in that mode's own
 * check.
 */
#include "app/modes/Options.h"

#include "app/CommandLine.h"
#include "history/HistoryRows.h"
#include "line/ImageGuard.h"
#include "link/Selection.h"

#include <cstdint>
#include <optional>

namespace halvo {

namespace {

// A whole decimal integer in [min, max].
std::optional<qlonglong> Number(const QString& text, qlonglong min, qlonglong max)
{
    // toLongLong returns 0 on failure, and 0 lies inside the range StatusFd asks for, so the flag
    // is what tells "abc" or an overflowing number from a real 0. Base 10 is fixed, so "0x10" is
    // refused.
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    // Both bounds are inclusive.
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

// Parses the selector only to validate it and keeps the text, which later users such as RunList
// parse again. They rely on this check having passed, so text that does not parse must not get
// into cl.amp.
bool Amp(CommandLine& cl, const QString& value, QString* why)
{
    // An empty value fails without touching *why, unlike a malformed one, which gets the parser's
    // own reason.
    if (value.isEmpty())
        return false;
    std::string reason;
    if (!AmpSelector::Parse(value.toStdString(), &reason)) {
        *why = QStringLiteral("--amp %1: %2").arg(value, QString::fromStdString(reason));
        return false;
    }
    cl.amp = value;
    return true;
}

// Accepts 0 to 1048576 (1 << 20), which fits an int. Whether the descriptor is open is not tested
// here: main does that with fcntl once the whole line has been parsed.
bool StatusFd(CommandLine& cl, const QString& value, QString*)
{
    const auto fd = Number(value, 0, 1 << 20);
    if (fd)
        cl.statusFd = int(*fd);
    return bool(fd);
}

// The parse result is stored as it comes, so text that is no CRC leaves expectCrc unset, and that
// unset state is also the failure result.
bool ExpectCrc(CommandLine& cl, const QString& value, QString*)
{
    cl.expectCrc = ParseImageCrc(value);
    return bool(cl.expectCrc);
}

// The value is stored before it is tested, so a false result does not mean the field is unchanged.
// The same holds for the other takers of plain text below.
bool ImageOf(CommandLine& cl, const QString& value, QString*)
{
    cl.imageOf = value;
    return !value.isEmpty();
}

bool Signature(CommandLine& cl, const QString& value, QString*)
{
    cl.signature = value;
    return !value.isEmpty();
}

// Appends where the other takers overwrite, which is what lets the option be given several times;
// the keys keep the order of the command line.
bool TrustedKey(CommandLine& cl, const QString& value, QString*)
{
    cl.trustedKeys << value;
    return !value.isEmpty();
}

// Checks just that a name was given; the file is not opened here, so a wrong path passes this
// step.
bool Config(CommandLine& cl, const QString& value, QString*)
{
    cl.config = value;
    return !value.isEmpty();
}

// The upper bound is INT32_MAX so that the narrowing to int loses nothing: 2147483647 is taken,
// 2147483648 is refused, and so is 0.
bool Limit(CommandLine& cl, const QString& value, QString*)
{
    const auto n = Number(value, 1, INT32_MAX);
    if (n)
        cl.limit = int(*n);
    return bool(n);
}

// Serves --station as an option, the station's name beside --history. When the same word chooses a
// mode, the value belongs to that mode's selector instead.
bool Station(CommandLine& cl, const QString& value, QString*)
{
    cl.station = value;
    return !value.isEmpty();
}

// An unreadable date comes back as an invalid QDateTime, so validity doubles as the failure result
// and no separate flag is kept.
bool Since(CommandLine& cl, const QString& value, QString*)
{
    cl.since = ParseHistoryTime(value);
    return cl.since.isValid();
}

// ParseStatsGrouping is used as a test only; cl.by keeps the text, so it has to be parsed again
// where the grouping is applied.
bool By(CommandLine& cl, const QString& value, QString*)
{
    // "all" is what no --by means, not a grouping to ask for.
    if (!ParseStatsGrouping(value) || value == QLatin1String("all"))
        return false;
    cl.by = value;
    return true;
}

// Takes an option without a value. The member pointer is a template argument, so each flag gets a
// function of its own with the same signature as the takers above and can stand in the same table.
// Giving a flag twice just sets true again.
template <bool CommandLine::*flag>
bool Flag(CommandLine& cl, const QString&, QString*)
{
    cl.*flag = true;
    return true;
}

// Names here are matched as text against the option lists of the mode rows, so a spelling changed
// in one place must be changed in the other. A null value marks an option that stands alone, and
// needs is then null too. A pair that cannot go together is written on one of its two rows: --json
// names --csv, and --limit names --stats. Names must stay unique, since a lookup stops at the
// first match.
const Option kOptions[] = {
    {.name = "--amp", .value = "SELECTOR",
     .needs = "--amp needs the amplifier: a USB port (1-1.4), serial:TEXT or /dev/hidrawN", .take = Amp,
     .help = "take only this amplifier: its USB port as Linux names it (1-1.4),\n"
             "serial:TEXT (its USB serial-number string) or its node (/dev/hidraw3);\n"
             "any other amplifier is logged once and left alone",
     .refusal = "--amp has no meaning here"},
    {.name = "--status-fd", .value = "N", .needs = "--status-fd needs a file descriptor number", .take = StatusFd,
     .help = "one line per event to file descriptor N: \"phase NAME\", \"progress N/1000\",\n"
             "\"version NAME TEXT\", \"serial HEX\", \"result CODE\", \"in-use PID\";\n"
             "a station writes its workers' lines after their port (\"sim-2 result 0\")",
     .refusal = "--status-fd follows a single run, or a station's workers"},
    {.name = "--expect-crc", .value = "XXXX",
     .needs = "--expect-crc needs the image's CRC-16 as --check prints it: four hexadecimal digits",
     .take = ExpectCrc,
     .help = "with FILE, --all FILE or --station FILE: refuse to start (exit\n"
             "status 2, no amplifier touched) when the image's CRC-16, as --check\n"
             "prints it, is not XXXX",
     .fileOnly = "checks a firmware file"},
    {.name = "--signature", .value = "PATH", .needs = "--signature needs the file's minisign signature file",
     .take = Signature,
     .help = "with FILE, --all FILE, --station FILE or --check FILE: the file's\n"
             "minisign signature (by default FILE.minisig beside it)",
     .fileOnly = "names a firmware file's signature"},
    {.name = "--trusted-key", .value = "FILE", .needs = "--trusted-key needs a minisign public-key file",
     .take = TrustedKey,
     .help = "trust this minisign public key too, besides those in\n"
             "/etc/halvo-loader/trusted-keys/ and ~/.config/halvo-loader/trusted-keys/\n"
             "(never a key in the image's own folder); may be given more than once",
     .fileOnly = "trusts a key for a firmware file's signature"},
    {.name = "--require-signature", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::requireSignature>,
     .help = "refuse a file without a valid signature by a trusted key (exit\n"
             "status 2, no amplifier touched); a signature that is there but\n"
             "does not verify is refused always",
     .fileOnly = "asks a firmware file for its signature"},
    {.name = "--allow-older", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::allowOlder>,
     .help = "program a signed image whose version is lower than the micro\n"
             "version the amplifier reported (else its job ends with -8)",
     .fileOnly = "lets an older firmware file be programmed"},
    {.name = "--image-of", .value = "FILE", .needs = "--image-of needs the file the image was read from",
     .take = ImageOf,
     .help = "a worker's: the file the image it programs was read from, which\n"
             "its history rows name (a station's worker programs the station's copy)",
     .fileOnly = "names the file a worker's image was read from"},
    {.name = "--config", .value = "FILE", .needs = "--config needs the station's configuration file",
     .take = Config,
     .help = "--station: the station's setup from FILE (image, expect-crc, ports,\n"
             "station, history, the release policy's keys), read instead of the usual\n"
             "configuration files; the firmware file or getversion after --station may\n"
             "then be left out. --serve: the file's history, and its serve address\n"
             "when --serve names none"},
    {.name = "--check-config", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::checkConfig>,
     .help = "--station --config FILE: check the file and the image it names and run\n"
             "nothing: exit status 0, or 2 with one line naming the key or value at fault",
     .onlyWith = "--config"},
    {.name = "--json", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::json>,
     .help = "--list, --check, --history: one JSON document on standard output",
     .excludes = "--csv", .excludedWhy = "--json and --csv are two forms of one output: choose one"},
    {.name = "--csv", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::csv>,
     .help = "--list, --history: CSV with a header row instead of a table"},
    {.name = "--local", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::local>,
     .help = "--history, --serve: this station's own history, not the central one"},
    {.name = "--limit", .value = "N", .needs = "--limit needs a number of rows, 1 or more", .take = Limit,
     .help = "--history: at most N rows, the newest",
     .excludes = "--stats", .excludedWhy = "--limit counts rows: it does not go with --stats"},
    {.name = "--station", .value = "NAME",
     .needs = "--station needs the station's name, or the firmware file or getversion", .take = Station,
     .help = "--history: only that station's jobs"},
    {.name = "--since", .value = "DATE",
     .needs = "--since needs a date (2024-05-01) or a date and time (2024-05-01T12:00:00, UTC)", .take = Since,
     .help = "--history: only the jobs started then or later: a day (from its midnight\n"
             "UTC) or a date and time (UTC unless it carries an offset such as +02:00)"},
    {.name = "--stats", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::stats>,
     .help = "--history: count the jobs instead of listing them"},
    {.name = "--by", .value = "day|file|station|port", .needs = "--by needs day, file, station or port", .take = By,
     .help = "--history --stats: one line per UTC day, file, station or port",
     .onlyWith = "--stats"},
    {.name = "--sync", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::sync>,
     .help = "--history: send this station's unsent jobs to the central history"},
    {.name = "--audit", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::audit>,
     .help = "--history: compare this station's jobs with the central history's by UUID\n"
             "and revision: missing, different, unsent (exit 0 agree, 1 differ, 2 cannot tell)"},
    {.name = "--setup-central", .value = nullptr, .needs = nullptr, .take = Flag<&CommandLine::setupCentral>,
     .help = "--history: as the central history's owner, make or update its schema,\n"
             "the roles halvo_writer and halvo_reader and each station's row-level security"},
};

} // namespace

// The span views a static array, so it and pointers to its rows stay valid while the program runs.
std::span<const Option> Options()
{
    return kOptions;
}

// Compares the whole name, dashes included and case-sensitively, so "--JSON" is not found. Null is
// the ordinary answer for a word that is no option, such as --list, which ModeChosenBy finds among
// the modes instead.
const Option* FindOption(const QString& name)
{
    for (const Option& option : kOptions)
        if (name == QLatin1String(option.name))
            return &option;
    return nullptr;
}

} // namespace halvo
