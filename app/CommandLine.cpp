#include "app/CommandLine.h"

#include "history/HistoryRows.h"
#include "line/ImageGuard.h"
#include "link/Selection.h"

namespace halvo {

namespace {

// A whole decimal integer in [min, max].
std::optional<qlonglong> Number(const QString& text, qlonglong min, qlonglong max)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace

CommandLine ParseCommandLine(const QStringList& arguments)
{
    CommandLine cl;
    auto fail = [&cl](const QString& why) {
        cl.error = why;
        return cl;
    };

    qsizetype i = 0;
    // The value of an option: "--name VALUE" or "--name=VALUE".
    auto value = [&](const QString& inlineValue, bool hasInline) -> std::optional<QString> {
        if (hasInline)
            return inlineValue;
        if (i + 1 >= arguments.size())
            return std::nullopt;
        return arguments[++i];
    };

    bool actionGiven = false;
    bool all = false;
    auto setAction = [&](CommandLine::Action action, const QString& name) -> bool {
        if (actionGiven) {
            cl.error = QStringLiteral("%1 cannot be combined with the option before it").arg(name);
            return false;
        }
        actionGiven = true;
        cl.action = action;
        return true;
    };

    for (; i < arguments.size(); ++i) {
        const QString arg = arguments[i];
        if (arg == QLatin1String("--")) {
            ++i;
            break;
        }
        if (arg == QLatin1String("-h")) {
            cl.action = CommandLine::Action::Help;
            return cl;
        }
        if (!arg.startsWith(QLatin1String("--")))
            break;

        const qsizetype eq = arg.indexOf(u'=');
        const QString name = eq < 0 ? arg : arg.left(eq);
        const QString inlineValue = eq < 0 ? QString() : arg.mid(eq + 1);
        const bool hasInline = eq >= 0;

        if (name == QLatin1String("--help")) {
            cl.action = CommandLine::Action::Help;
            return cl;
        }
        if (name == QLatin1String("--version")) {
            if (!setAction(CommandLine::Action::Version, name))
                return cl;
        } else if (name == QLatin1String("--check")) {
            const auto file = value(inlineValue, hasInline);
            if (!file)
                return fail(QStringLiteral("--check needs the file to check"));
            if (!setAction(CommandLine::Action::Check, name))
                return cl;
            cl.argument = *file;
        } else if (name == QLatin1String("--status-fd")) {
            const auto text = value(inlineValue, hasInline);
            const auto fd = text ? Number(*text, 0, 1 << 20) : std::nullopt;
            if (!fd)
                return fail(QStringLiteral("--status-fd needs a file descriptor number"));
            cl.statusFd = int(*fd);
        } else if (name == QLatin1String("--post-start-job")) {
            const auto text = value(inlineValue, hasInline);
            const auto n = text ? Number(*text, INTPTR_MIN, INTPTR_MAX) : std::nullopt;
            if (!n)
                return fail(QStringLiteral("--post-start-job needs the message's parameter, a number"));
            if (!setAction(CommandLine::Action::PostStartJob, name))
                return cl;
            cl.startJob = intptr_t(*n);
        } else if (name == QLatin1String("--amp")) {
            const auto selector = value(inlineValue, hasInline);
            if (!selector || selector->isEmpty())
                return fail(QStringLiteral("--amp needs the amplifier: a USB port (1-1.4), serial:TEXT or /dev/hidrawN"));
            std::string why;
            if (!AmpSelector::Parse(selector->toStdString(), &why))
                return fail(QStringLiteral("--amp %1: %2").arg(*selector, QString::fromStdString(why)));
            cl.amp = *selector;
        } else if (name == QLatin1String("--list")) {
            if (!setAction(CommandLine::Action::List, name))
                return cl;
        } else if (name == QLatin1String("--all")) {
            if (!setAction(CommandLine::Action::Gang, name))
                return cl;
            all = true;
        } else if (name == QLatin1String("--history")) {
            if (!setAction(CommandLine::Action::History, name))
                return cl;
        } else if (name == QLatin1String("--gang-worker")) {
            cl.gangWorker = true;
        } else if (name == QLatin1String("--station-worker")) {
            cl.gangWorker = true;
            cl.stationWorker = true;
        } else if (name == QLatin1String("--image-of")) {
            const auto file = value(inlineValue, hasInline);
            if (!file || file->isEmpty())
                return fail(QStringLiteral("--image-of needs the file the image was read from"));
            cl.imageOf = *file;
        } else if (name == QLatin1String("--expect-crc")) {
            const auto text = value(inlineValue, hasInline);
            const auto crc = text ? ParseImageCrc(*text) : std::nullopt;
            if (!crc)
                return fail(QStringLiteral("--expect-crc needs the image's CRC-16 as --check prints it: four hexadecimal digits"));
            cl.expectCrc = *crc;
        } else if (name == QLatin1String("--csv")) {
            cl.csv = true;
        } else if (name == QLatin1String("--json")) {
            cl.json = true;
        } else if (name == QLatin1String("--local")) {
            cl.local = true;
        } else if (name == QLatin1String("--stats")) {
            cl.stats = true;
        } else if (name == QLatin1String("--sync")) {
            cl.sync = true;
        } else if (name == QLatin1String("--station")) {
            // With --history the name of a station whose jobs are read; alone,
            // the file or getversion of a station run here.
            const auto text = value(inlineValue, hasInline);
            if (!text || text->isEmpty())
                return fail(QStringLiteral("--station needs the station's name, or the firmware file or getversion"));
            cl.station = *text;
        } else if (name == QLatin1String("--since")) {
            const auto text = value(inlineValue, hasInline);
            cl.since = text ? ParseHistoryTime(*text) : QDateTime();
            if (!cl.since.isValid())
                return fail(QStringLiteral("--since needs a date (2024-05-01) or a date and time (2024-05-01T12:00:00, UTC)"));
        } else if (name == QLatin1String("--by")) {
            const auto text = value(inlineValue, hasInline);
            if (!text || !ParseStatsGrouping(*text) || *text == QLatin1String("all"))
                return fail(QStringLiteral("--by needs day, file, station or port"));
            cl.by = *text;
        } else if (name == QLatin1String("--limit")) {
            const auto text = value(inlineValue, hasInline);
            const auto n = text ? Number(*text, 1, INT32_MAX) : std::nullopt;
            if (!n)
                return fail(QStringLiteral("--limit needs a number of rows, 1 or more"));
            cl.limit = int(*n);
        } else {
            return fail(QStringLiteral("unknown option %1").arg(name));
        }
    }

    using Action = CommandLine::Action;
    // --station without --history runs a station on its file; an argument
    // after it would be a job of its own.
    if (!cl.station.isEmpty() && cl.action != Action::History && !actionGiven) {
        if (i < arguments.size())
            return fail(QStringLiteral("--station goes with --history (--station NAME), or runs a station on its own "
                                       "(--station FILE|getversion): \"%1\" after it is one argument too many")
                            .arg(arguments[i]));
        cl.action = Action::Station;
        cl.argument = cl.station;
        cl.station.clear();
        actionGiven = true;
    }

    // The first argument that is no option is the job; the rest is ignored.
    if (i < arguments.size() && (!actionGiven || all))
        cl.argument = arguments[i];
    if (!actionGiven && i < arguments.size())
        cl.action = CommandLine::Action::Job;

    if (all && cl.argument.isEmpty())
        return fail(QStringLiteral("--all needs the firmware file or getversion"));
    if (cl.csv && cl.action != Action::List && cl.action != Action::History)
        return fail(QStringLiteral("--csv goes with --list or --history"));
    if (cl.json && cl.action != Action::List && cl.action != Action::Check && cl.action != Action::History)
        return fail(QStringLiteral("--json goes with --list, --check or --history"));
    if (cl.json && cl.csv)
        return fail(QStringLiteral("--json and --csv are two forms of one output: choose one"));
    if (cl.limit && cl.action != Action::History)
        return fail(QStringLiteral("--limit goes with --history"));
    const std::pair<bool, const char*> historyOnly[] = {
        {cl.local, "--local"}, {!cl.station.isEmpty(), "--station"}, {cl.since.isValid(), "--since"},
        {cl.stats, "--stats"}, {cl.sync, "--sync"}};
    for (const auto& [given, option] : historyOnly)
        if (given && cl.action != Action::History)
            return fail(QStringLiteral("%1 goes with --history").arg(QLatin1String(option)));
    if (!cl.by.isEmpty() && !cl.stats)
        return fail(QStringLiteral("--by goes with --history --stats"));
    if (cl.stats && cl.limit)
        return fail(QStringLiteral("--limit counts rows: it does not go with --stats"));
    if (cl.sync && (cl.local || cl.stats || cl.limit || cl.amp || cl.csv || cl.json || !cl.station.isEmpty() ||
                    cl.since.isValid()))
        return fail(QStringLiteral("--history --sync sends every unsent row and takes no other option"));
    if (cl.amp && (cl.action == Action::Gang || cl.action == Action::Check || cl.action == Action::Version))
        return fail(cl.action == Action::Gang ? QStringLiteral("--all takes every amplifier: --amp cannot go with it")
                                              : QStringLiteral("--amp has no meaning here"));
    if (cl.amp && cl.action == Action::Station)
        return fail(QStringLiteral("--station takes every amplifier plugged in: --amp cannot go with it"));
    if (cl.expectCrc) {
        const bool fileJob = cl.action == Action::Job || cl.action == Action::Gang || cl.action == Action::Station;
        if (!fileJob || cl.gangWorker)
            return fail(QStringLiteral("--expect-crc goes with a firmware file: FILE, --all FILE or --station FILE"));
        if (IsGetVersionKeyword(cl.argument))
            return fail(QStringLiteral("--expect-crc checks a firmware file: getversion programs none"));
    }
    if (!cl.imageOf.isEmpty() && (!cl.gangWorker || IsGetVersionKeyword(cl.argument)))
        return fail(QStringLiteral("--image-of names the file of a station worker's or a gang worker's image: it goes "
                                   "with --station-worker or --gang-worker and a file"));
    if (cl.amp && cl.action == Action::History && cl.amp->startsWith(QLatin1String("/dev/")))
        return fail(QStringLiteral("--history --amp takes a port or serial:TEXT: a node is not kept"));
    if (cl.gangWorker && (cl.action != Action::Job || !cl.amp))
        return fail(cl.stationWorker
                        ? QStringLiteral("--station-worker runs one job of --station: it needs --amp and the file or getversion")
                        : QStringLiteral("--gang-worker runs one job of --all: it needs --amp and the file or getversion"));
    if (cl.statusFd && (cl.action == Action::Gang || cl.action == Action::List || cl.action == Action::History))
        return fail(QStringLiteral("--status-fd follows a single run, or a station's workers"));
    return cl;
}

namespace {

// The codes LdrError.txt can hold, each with its explanation wrapped to the
// help's width under its own indent.
QString ResultCodesHelp()
{
    constexpr qsizetype kWidth = 86;
    QString text;
    for (const ResultCodeInfo& info : kResultCodes) {
        if (!info.inErrorFile)
            continue;
        QString line = QStringLiteral("%1  ").arg(int(info.code), 4);
        for (const QString& word : QString::fromLatin1(info.explanation).split(u' ')) {
            if (line.size() + word.size() + 1 > kWidth && !line.trimmed().isEmpty() && !line.endsWith(QLatin1String("  "))) {
                text += line + u'\n';
                line = QString(6, u' ');
            }
            if (!line.endsWith(u' '))
                line += u' ';
            line += word;
        }
        text += line + u'\n';
    }
    return text;
}

} // namespace

QString UsageText()
{
    return QStringLiteral(
        "Usage:\n"
        "  halvo-loader [--amp SELECTOR]       the window: \"Load File\" programs a file, \"Abort\" stops\n"
        "  halvo-loader [OPTIONS] FILE         program FILE (.s; .up for a boot-loader upgrade), then exit\n"
        "  halvo-loader [OPTIONS] getversion   write the amplifier's versions to AmpVersion.txt, then exit\n"
        "  halvo-loader --check FILE [--json]  read FILE as a programming run would, without an amplifier\n"
        "  halvo-loader --list [--csv|--json] [--amp SELECTOR]\n"
        "                                      the amplifiers present: port, node, strings, USB version\n"
        "  halvo-loader --all FILE|getversion  one worker per amplifier present, each in ./PORT/\n"
        "  halvo-loader [--expect-crc XXXX] [--status-fd N] --station FILE|getversion\n"
        "                                      the station: a worker for every amplifier plugged in,\n"
        "                                      each in ./PORT/, until stopped (Ctrl-C, or Stop)\n"
        "  halvo-loader --history [--csv|--json] [--local] [--limit N] [--amp PORT|serial:TEXT]\n"
        "               [--station NAME] [--since DATE]\n"
        "                                      the jobs run so far, newest first\n"
        "  halvo-loader --history --stats [--by day|file|station|port] [--csv|--json] [filters]\n"
        "                                      jobs, done, failed, unfinished, yield, median seconds\n"
        "  halvo-loader --history --sync       send this station's unsent jobs to the central history\n"
        "  halvo-loader --post-start-job N [--amp SELECTOR]\n"
        "                                      send the start message N to the running program\n"
        "  halvo-loader --help | --version\n"
        "\n"
        "Options (before FILE or getversion):\n"
        "  --amp SELECTOR  take only this amplifier: its USB port as Linux names it (1-1.4),\n"
        "                  serial:TEXT (its USB serial-number string) or its node (/dev/hidraw3);\n"
        "                  any other amplifier is logged once and left alone\n"
        "  --status-fd N   one line per event to file descriptor N: \"phase NAME\", \"progress N/1000\",\n"
        "                  \"version NAME TEXT\", \"serial HEX\", \"result CODE\", \"in-use PID\";\n"
        "                  a station writes its workers' lines after their port (\"sim-2 result 0\")\n"
        "  --expect-crc XXXX  with FILE, --all FILE or --station FILE: refuse to start (exit\n"
        "                  status 2, no amplifier touched) when the image's CRC-16, as --check\n"
        "                  prints it, is not XXXX\n"
        "  --gang-worker   run as one worker of --all (with --amp): the run ends once the\n"
        "                  programmed amplifier is back and has reported its new versions\n"
        "  --station-worker  the same for --station, its history rows saying \"station\";\n"
        "                  --image-of FILE names the file the station read its image from\n"
        "  --json          --list, --check, --history: one JSON document on standard output\n"
        "  -h, --help      this text\n"
        "  --version       the program's name and version\n"
        "  --              the end of the options\n"
        "\n"
        "Result codes, in LdrError.txt in the working folder:\n") +
           ResultCodesHelp() +
           QStringLiteral(
        "AmpVersion.txt (getversion): the versions, one per line, or -1, -3, -5 or -6 (the\n"
        "USB interface firmware is older than 1.0).\n"
        "\n"
        "Exit status: 0 when the job did what was asked, 1 for any other result code, 2 for\n"
        "a usage error or a run that ended without a result. The window exits with 0.\n"
        "--list exits with 1 when no amplifier is present; --all with 0 only when every\n"
        "amplifier's job did what was asked. --all writes GangResult.csv into the working\n"
        "folder: port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds.\n"
        "--station exits with 0 when every job of the shift did what was asked, 1 otherwise\n"
        "(also when none ran); it appends one line per finished job to StationLog.csv in the\n"
        "working folder: the columns of GangResult.csv and started (UTC). A first Ctrl-C or\n"
        "SIGTERM stops it (no new job, the running ones end), a second aborts them (-4).\n"
        "\n"
        "The start message: parameter 0 runs the load-and-program job, 1 gives an amplifier\n"
        "without a serial number a new one. Other programs of the same user send it with\n"
        "--post-start-job N, or as the line \"WM_START_JOB N\" on the socket\n"
        "$XDG_RUNTIME_DIR/halvo-loader.sock; a program started with --amp SELECTOR listens\n"
        "on $XDG_RUNTIME_DIR/halvo-loader@SELECTOR.sock instead.\n"
        "\n"
        "Files: the result files lie in the working folder; KOVUpgrade.up is looked for\n"
        "beside the program, then in the installed data folder (share/halvo-loader); the\n"
        "window position is kept in halvo-loader.ini beside the program, or in the user's\n"
        "configuration folder. Every job is kept in the history, an SQLite database:\n"
        "history.sqlite in the user's data folder, or the file HALVO_HISTORY names. With\n"
        "HALVO_HISTORY=postgresql://USER[:PASSWORD]@HOST[:PORT]/DB[?sslmode=...] the rows\n"
        "are also forwarded to that central history (--history reads it, --local this\n"
        "station's; HALVO_HISTORY_LOCAL places the local file, HALVO_STATION names the\n"
        "station, default the host name). The same keys \"history\" and \"station\" may\n"
        "stand in ~/.config/halvo-loader/halvo-loader.conf; the environment wins.\n"
        "--history --stats: done is result 0, failed any other result, unfinished no\n"
        "result yet; the yield is done of done and failed, the median that of the done\n"
        "jobs' seconds; without --by, one line for all. --history --sync exits with 0\n"
        "when every row was sent, 1 when the central history cannot be reached.\n"
        "HALVO_SIM=1 runs against the simulated amplifier; HALVO_SIM=amps=N,K:knob,...\n"
        "simulates N amplifiers on ports sim-1 ... sim-N.\n");
}

} // namespace halvo
