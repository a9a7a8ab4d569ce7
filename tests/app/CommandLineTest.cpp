// The command line, the check of a firmware file, and the status lines, without
// a window.

#include "app/CommandLine.h"
#include "app/modes/Mode.h"
#include "app/modes/Options.h"
#include "core/FileCheck.h"
#include "core/StatusLine.h"
#include "core/StatusReport.h"
#include "tools/SampleFirmware.h"

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include "protocol/Crc16.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <unistd.h>

namespace halvo {
namespace {

// Checks the command-line parser, the help text, the firmware file check and the status lines by
// calling each directly and comparing its results with written-out expectations. The parser tests
// feed argument lists to ParseCommandLine and look at the mode, the values and the error text that
// come back; the usage test closes the circle by turning the help's own synopses into such lists.
// The file tests generate sample images, damage them in known ways and compare the verdict, the
// line number and the printed report. The status tests send events through a pipe, then format
// lines and parse them back. Each test sets up its own data, so none depends on another having run
// first.
TEST(CommandLineTest, OptionsComeBeforeTheOneArgument)
{
    // One argument list with what must come out of it. The last member has a default, so a row
    // that gives no --amp can stop after the error and still expects an empty amp.
    struct Case {
        QStringList args;
        const char* mode;    // the mode found; none when a usage error came first
        QString argument;
        std::optional<int> statusFd;
        const char* error;   // in the usage error, or nullptr for none
        QString amp = {};    // --amp
    };
    // Reading stops at the first word that is no option: in the GetVersion row the words after it,
    // even --bogus, are passed over. --station and --check take the file as their own value, so
    // reading goes on behind it and a later --amp is still refused. An unknown word with two
    // dashes is an error, while "-x.s" with one dash is a file, and "--" lets even "--odd.s" be
    // one.
    const Case cases[] = {
        {{}, "window", {}, {}, nullptr},
        {{"fw.s"}, "batch", "fw.s", {}, nullptr},
        {{"GetVersion", "ignored", "--bogus"}, "batch", "GetVersion", {}, nullptr},
        {{"--status-fd", "3", "fw.s"}, "batch", "fw.s", 3, nullptr},
        {{"--status-fd=4", "getversion"}, "batch", "getversion", 4, nullptr},
        {{"--status-fd", "5"}, "window", {}, 5, nullptr},
        {{"--help"}, "help", {}, {}, nullptr},
        {{"-h", "fw.s"}, "help", {}, {}, nullptr},
        {{"--status-fd", "3", "--help"}, "help", {}, 3, nullptr},
        {{"fw.s", "--help"}, "batch", "fw.s", {}, nullptr},
        {{"--version"}, "version", {}, {}, nullptr},
        {{"--check", "fw.s"}, "check", "fw.s", {}, nullptr},
        {{"--check=fw.s"}, "check", "fw.s", {}, nullptr},
        {{"--", "--odd.s"}, "batch", "--odd.s", {}, nullptr},
        {{"-x.s"}, "batch", "-x.s", {}, nullptr},
        // Usage errors: never a file name, never half a job.
        {{"--bogus"}, nullptr, {}, {}, "unknown option --bogus"},
        {{"--bogus", "fw.s"}, nullptr, {}, {}, "unknown option --bogus"},
        {{"--check"}, nullptr, {}, {}, "--check needs the file"},
        {{"--status-fd"}, nullptr, {}, {}, "--status-fd needs"},
        {{"--status-fd", "x", "fw.s"}, nullptr, {}, {}, "--status-fd needs"},
        {{"--status-fd", "-1"}, nullptr, {}, {}, "--status-fd needs"},
        {{"--post-start-job", "one"}, nullptr, {}, {}, "--post-start-job needs"},
        {{"--version", "--check", "fw.s"}, nullptr, {}, {}, "cannot be combined"},
        // The production line.
        {{"--amp", "1-1.4", "fw.s"}, "batch", "fw.s", {}, nullptr, "1-1.4"},
        {{"--amp=serial:AB 12", "getversion"}, "batch", "getversion", {}, nullptr, "serial:AB 12"},
        {{"--amp", "/dev/hidraw3"}, "window", {}, {}, nullptr, "/dev/hidraw3"},
        {{"--list"}, "list", {}, {}, nullptr},
        {{"--list", "--csv", "--amp", "sim-2"}, "list", {}, {}, nullptr, "sim-2"},
        {{"--all", "fw.s"}, "gang", "fw.s", {}, nullptr},
        {{"--all", "getversion", "ignored"}, "gang", "getversion", {}, nullptr},
        {{"--history", "--csv", "--limit", "5", "--amp", "serial:X"}, "history", {}, {}, nullptr, "serial:X"},
        {{"--gang-worker", "--amp", "sim-1", "--status-fd", "3", "--", "fw.s"}, "gang-worker", "fw.s", 3, nullptr, "sim-1"},
        {{"--gang-worker", "--amp", "sim-1", "--image-of", "/line/fw.s", "--", "/run/g/fw.s"}, "gang-worker", "/run/g/fw.s",
         {}, nullptr, "sim-1"},
        {{"--post-start-job", "1", "--amp", "1-2"}, "post-start-job", {}, {}, nullptr, "1-2"},
        // Usage errors of the production-line options.
        {{"--amp"}, nullptr, {}, {}, "--amp needs the amplifier"},
        {{"--amp", "serial:", "fw.s"}, nullptr, {}, {}, "--amp serial:"},
        {{"--all"}, "gang", {}, {}, "--all needs the firmware file or getversion"},
        {{"--all", "--amp", "1-1", "fw.s"}, "gang", {}, {}, "--amp cannot go with it"},
        {{"--all", "--status-fd", "3", "fw.s"}, "gang", {}, {}, "--status-fd follows a single run"},
        {{"--csv", "fw.s"}, "batch", {}, {}, "--csv goes with --list or --history"},
        {{"--limit", "3", "--list"}, "list", {}, {}, "--limit goes with --history"},
        {{"--history", "--limit", "0"}, nullptr, {}, {}, "--limit needs a number"},
        {{"--history", "--amp", "/dev/hidraw1"}, "history", {}, {}, "a node is not kept"},
        {{"--check", "fw.s", "--amp", "1-1"}, "check", {}, {}, "--amp has no meaning here"},
        {{"--gang-worker", "fw.s"}, "gang-worker", {}, {}, "--gang-worker runs one job of --all"},
        {{"--list", "--all", "fw.s"}, nullptr, {}, {}, "cannot be combined"},
        // The station, and the guard against the wrong image.
        {{"--station", "fw.s"}, "station", "fw.s", {}, nullptr},
        {{"--expect-crc", "D4E0", "--status-fd", "3", "--station=GetVersion"}, "station", {}, {},
         "--expect-crc checks a firmware file"},
        {{"--status-fd", "3", "--expect-crc=d4e0", "--station", "fw.s"}, "station", "fw.s", 3, nullptr},
        {{"--expect-crc", "0xD4E0", "fw.s"}, "batch", "fw.s", {}, nullptr},
        {{"--expect-crc", "D4E0", "--all", "fw.s"}, "gang", "fw.s", {}, nullptr},
        {{"--station", "fw.s", "more.s"}, "station", {}, {}, "\"more.s\" after it is one argument too many"},
        {{"--station", "fw.s", "--amp", "1-1"}, "station", {}, {}, "--amp cannot go with it"},
        {{"--station"}, "station", {}, {}, "--station needs the firmware file or getversion, or --config FILE"},
        // The station as its service runs it: its setup from a file.
        {{"--config", "/etc/halvo-loader/station.conf", "--station"}, "station", {}, {}, nullptr},
        {{"--config", "s.conf", "--status-fd", "3", "--station", "fw.s"}, "station", "fw.s", 3, nullptr},
        {{"--config=s.conf", "--station", "--check-config"}, "station", {}, {}, nullptr},
        {{"--config", "s.conf", "--station", "--status-fd", "3"}, "station", {}, 3, nullptr},
        {{"--station", "--check-config"}, "station", {}, {}, "--check-config goes with --station --config"},
        {{"--config"}, nullptr, {}, {}, "--config needs the station's configuration file"},
        {{"--config", "s.conf", "fw.s"}, "batch", {}, {}, "--config goes with --station"},
        {{"--config", "s.conf", "--all", "fw.s"}, "gang", {}, {}, "--config goes with --station"},
        {{"--history", "--station", "--csv"}, "history", {}, {}, "--station needs the station's name"},
        {{"--expect-crc", "D4E0F", "fw.s"}, nullptr, {}, {}, "--expect-crc needs the image's CRC-16"},
        {{"--expect-crc", "D4E0", "--list"}, "list", {}, {}, "--expect-crc goes with a firmware file"},
        {{"--station-worker", "--amp", "sim-1", "--status-fd", "3", "--image-of", "/line/fw.s", "--", "/run/s/fw.s"},
         "station-worker", "/run/s/fw.s", 3, nullptr, "sim-1"},
        {{"--station-worker", "--amp", "sim-1", "--expect-crc", "D4E0", "fw.s"}, "station-worker", {}, {},
         "--expect-crc goes with a firmware file"},
        {{"--image-of", "/line/fw.s", "fw.s"}, "batch", {}, {},
         "--image-of goes with a firmware file: --gang-worker FILE or --station-worker FILE"},
        {{"--station-worker", "--amp", "sim-1", "--image-of", "/line/fw.s", "getversion"}, "station-worker", {}, {},
         "--image-of names the file a worker's image was read from: getversion programs none"},
        {{"--station-worker", "fw.s"}, "station-worker", {}, {}, "--station-worker runs one job of --station"},
        {{"--station-worker", "--amp", "sim-1"}, "station-worker", {}, {}, "--station-worker runs one job of --station"},
        {{"--gang-worker", "--station-worker", "--amp", "sim-1", "fw.s"}, nullptr, {}, {}, "cannot be combined"},
        // What no mode's row names: the words of a refusal come from the rows.
        {{"--version", "--amp", "1-1"}, "version", {}, {}, "--amp has no meaning here"},
        {{"--by", "day", "--list"}, "list", {}, {}, "--by goes with --history --stats"},
        {{"--check", "fw.s", "--expect-crc", "D4E0"}, "check", {}, {},
         "--expect-crc goes with a firmware file: FILE, --all FILE or --station FILE"},
        {{"--list", "--status-fd", "3"}, "list", {}, {}, "--status-fd follows a single run"},
        {{"--check", "fw.s", "--status-fd", "3"}, "check", "fw.s", 3, nullptr},
        {{"--list", "ignored", "--bogus"}, "list", {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        // All rows share the same assertion lines below, so the joined arguments are what tells
        // which row failed.
        SCOPED_TRACE(qPrintable(c.args.join(u' ')));
        // EXPECT_STREQ takes two null pointers as equal, which is what the rows refused before a
        // mode was found rely on. Comparing the names with EXPECT_EQ would compare addresses
        // instead.
        const CommandLine cl = ParseCommandLine(c.args);
        // A usage error names the mode whose rules refused the line, or none
        // when the line was refused before one was found.
        EXPECT_STREQ(cl.mode ? cl.mode->name : nullptr, c.mode);
        // A refused line is checked for its mode and its message only. The continue skips the
        // value checks, so the empty argument, statusFd and amp in an error row say nothing about
        // what the parser leaves in those fields.
        if (c.error) {
            EXPECT_FALSE(cl.ok());
            // The row holds a part of the message, so the words around it may change without
            // touching the table, but the part itself must stay as written.
            EXPECT_TRUE(cl.error.contains(QLatin1String(c.error))) << qPrintable(cl.error);
            continue;
        }
        EXPECT_TRUE(cl.ok()) << qPrintable(cl.error);
        EXPECT_EQ(cl.argument, c.argument);
        EXPECT_EQ(cl.statusFd, c.statusFd);
        // A missing --amp and an empty one compare alike here; the rows cannot tell the two apart.
        EXPECT_EQ(cl.amp.value_or(QString()), c.amp);
    }
    // The word after --post-start-job is taken as its value even when it begins with a dash. Were
    // "-7" read as an option or a file, a negative result could not be handed over.
    const CommandLine post = ParseCommandLine({"--post-start-job", "-7"});
    EXPECT_STREQ(post.mode->name, "post-start-job");
    EXPECT_EQ(post.startJob, -7);
    // The table has no column for imageOf or jobMode, so the worker forms are parsed again here.
    // The file follows without "--", which is needed only where a file name could be mistaken for
    // an option.
    const CommandLine worker = ParseCommandLine({"--station-worker", "--amp", "sim-1", "--image-of", "/line/fw.s", "x.s"});
    EXPECT_EQ(worker.imageOf, QStringLiteral("/line/fw.s"));
    EXPECT_EQ(worker.mode->jobMode, JobMode::Station);
    EXPECT_EQ(ParseCommandLine({"--gang-worker", "--amp", "sim-1", "fw.s"}).mode->jobMode, JobMode::Gang);
    // The hex digits are read in either case: "d4e0" gives the same 0xD4E0 that the upper-case
    // rows spell.
    EXPECT_EQ(ParseCommandLine({"--expect-crc", "d4e0", "fw.s"}).expectCrc, 0xD4E0);
    EXPECT_FALSE(ParseCommandLine({"fw.s"}).expectCrc);
    // --station is followed by another option here, so it takes no value, and the line is still
    // complete because --config names the setup. Without --config the same form is refused in the
    // table.
    const CommandLine service = ParseCommandLine({"--config", "/etc/s.conf", "--station", "--check-config"});
    EXPECT_EQ(service.config, QStringLiteral("/etc/s.conf"));
    EXPECT_TRUE(service.checkConfig);
    EXPECT_FALSE(ParseCommandLine({"--config", "/etc/s.conf", "--station"}).checkConfig);
    // With --history, --station is a station's name, never a station run.
    const CommandLine history = ParseCommandLine({"--station", "line-2", "--history"});
    // --station stands before --history in this line, so its meaning cannot be settled when it is
    // read; it depends on the mode that the whole line selects.
    EXPECT_STREQ(history.mode->name, "history");
    EXPECT_EQ(history.station, QStringLiteral("line-2"));
    EXPECT_EQ(ParseCommandLine({"--history", "--limit=12"}).limit, 12);
    EXPECT_TRUE(ParseCommandLine({"--list", "--csv"}).csv);
}


// --history's forms and what goes with what; --json beside --csv.
TEST(CommandLineTest, TheHistorysOptionsGoWithItAndWithEachOtherOnlyWhereTheyMeanSomething)
{
    // Only acceptance and the error text are compared in this table; the mode and the values read
    // are checked for a few lines after the loop.
    struct Case {
        QStringList args;
        const char* error;   // in the usage error, or nullptr for none
    };
    // A value must be valid and not merely of the right shape: 2024-13-01 looks like a date but
    // has no such month, and "--station=" counts as missing its name. --stats rules out --limit,
    // --by needs --stats, --csv and --json exclude each other, and --sync stands alone with
    // --history.
    const Case cases[] = {
        {{"--history", "--local", "--station", "line-2", "--since", "2024-05-01", "--limit", "5"}, nullptr},
        {{"--history", "--stats", "--by", "day", "--json"}, nullptr},
        {{"--history", "--stats", "--by=port", "--csv", "--amp", "serial:X", "--since=2024-05-01T12:00:00Z"}, nullptr},
        {{"--history", "--sync"}, nullptr},
        {{"--list", "--json"}, nullptr},
        {{"--check", "fw.s", "--json"}, nullptr},
        {{"--json", "getversion"}, "--json goes with --check, --list or --history"},
        {{"--list", "--json", "--csv"}, "choose one"},
        {{"--local"}, "--local goes with --history"},
        {{"--stats", "--list"}, "--stats goes with --history"},
        {{"--station", "x", "fw.s"}, "--station goes with --history"},
        {{"--history", "--station"}, "--station needs the station's name"},
        {{"--history", "--station="}, "--station needs the station's name"},
        {{"--history", "--since", "last week"}, "--since needs a date"},
        {{"--history", "--since", "2024-13-01"}, "--since needs a date"},
        {{"--history", "--by", "day"}, "--by goes with --history --stats"},
        {{"--history", "--stats", "--by", "week"}, "--by needs day, file, station or port"},
        {{"--history", "--stats", "--limit", "3"}, "does not go with --stats"},
        {{"--history", "--sync", "--local"}, "takes no other option"},
        {{"--history", "--sync", "--json"}, "takes no other option"},
        {{"--sync", "fw.s"}, "--sync goes with --history"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.args.join(u' ')));
        const CommandLine cl = ParseCommandLine(c.args);
        if (c.error) {
            EXPECT_FALSE(cl.ok());
            EXPECT_TRUE(cl.error.contains(QLatin1String(c.error))) << qPrintable(cl.error);
        } else {
            EXPECT_TRUE(cl.ok()) << qPrintable(cl.error);
        }
    }
    const CommandLine read = ParseCommandLine({"--history", "--local", "--station", "line-2", "--since", "2024-05-01"});
    EXPECT_TRUE(read.local);
    EXPECT_EQ(read.station, QStringLiteral("line-2"));
    // A date without a time means midnight UTC at its start. QDateTime compares instants, so a
    // parser that took local midnight would fail here on a machine whose zone is not UTC.
    EXPECT_EQ(read.since, QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC));
    const CommandLine stats = ParseCommandLine({"--history", "--stats", "--by", "file", "--json"});
    EXPECT_TRUE(stats.stats && stats.json);
    EXPECT_EQ(stats.by, QStringLiteral("file"));
    EXPECT_TRUE(ParseCommandLine({"--history", "--sync"}).sync);
}

// Each entry is searched for as plain text anywhere in the help, so this guards against a form,
// file name, variable or result code being dropped, not against its being explained wrongly. When
// one of these is renamed, the list has to follow.
TEST(CommandLineTest, UsageNamesEveryFormResultCodeAndExitStatus)
{
    const QString usage = UsageText();
    for (const char* part : {"--help", "--version", "--check FILE", "--status-fd N", "--post-start-job N", "getversion",
                             "LdrError.txt", "AmpVersion.txt", "-7", "Exit status", "WM_START_JOB", "KOVUpgrade.up",
                             "share/halvo-loader", "HALVO_SIM", "--amp SELECTOR", "--list", "--all",
                             "--history", "GangResult.csv", "HALVO_HISTORY", "halvo-loader@SELECTOR.sock",
                             "amps=N", "--json", "--local", "--station NAME", "--since DATE", "--stats",
                             "--by day|file|station|port", "--sync", "postgresql://", "HALVO_STATION",
                             "HALVO_HISTORY_LOCAL", "halvo-loader.conf", "--station FILE|getversion",
                             "--expect-crc XXXX", "StationLog.csv", "--station-worker", "--image-of FILE"})
        EXPECT_TRUE(usage.contains(QLatin1String(part))) << part;
}

// A synopsis of --help as a command line: each optional part given, the first
// of each choice taken, every placeholder a value of its kind.
QStringList Example(const char* synopsis)
{
    // Words are looked up whole, so "ADDRESS:PORT" needs its own entry beside "PORT". A new
    // placeholder in a synopsis needs an entry too; otherwise it is passed to the parser
    // literally. The values must satisfy the parser's own checks, such as a real date and four hex
    // digits.
    const std::map<QString, QString> values = {
        {"FILE", "fw.s"}, {"N", "3"},     {"SELECTOR", "sim-1"}, {"PORT", "sim-1"},
        {"XXXX", "D4E0"}, {"NAME", "line-2"}, {"DATE", "2024-05-01"}, {"OPTIONS", ""},
        {"ADDRESS:PORT", "127.0.0.1:8470"},
    };
    QStringList args;
    // Closing up " | " first keeps a choice together as one word when the text is split at spaces.
    // The split returns a list with its own strings, so the loop does not depend on the temporary
    // text it was cut from.
    for (QString word : QString::fromLatin1(synopsis).replace(QLatin1String(" | "), QLatin1String("|"))
                            .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        // Brackets go before the choice is cut, so "[--csv | --json]" becomes "--csv|--json" and
        // then "--csv", and "FILE|getversion" becomes "FILE" and then "fw.s". This works for
        // branches of a single word; a branch with a value of its own would leave that value
        // behind in the list.
        word.remove(u'[').remove(u']');
        word = word.section(u'|', 0, 0);
        const auto value = values.find(word);
        // A placeholder with an empty value, as OPTIONS has, is left out altogether. Passing it on
        // as an empty string would give the parser an extra argument.
        if (value == values.end())
            args << word;
        else if (!value->second.isEmpty())
            args << value->second;
    }
    return args;
}

// Every form --help shows is a command line of its mode, and the rows name only
// options that are declared and that some mode takes.
TEST(CommandLineTest, EveryFormOfTheUsageIsACommandLineOfItsMode)
{
    // Filled while walking the modes and read in the loop over Options() below, so the modes have
    // to come first.
    std::set<QString> taken;
    for (const Mode* mode : Modes()) {
        SCOPED_TRACE(mode->name);
        // With no forms the inner loop would run zero times and the mode would pass unchecked.
        EXPECT_NE(mode->usage.size(), 0u) << "a mode --help does not show";
        for (const UsageForm& form : mode->usage) {
            const QStringList args = Example(form.synopsis);
            SCOPED_TRACE(qPrintable(args.join(u' ')));
            const CommandLine cl = ParseCommandLine(args);
            EXPECT_TRUE(cl.ok()) << qPrintable(cl.error);
            // An ASSERT rather than an EXPECT, because the next line reads through the pointer.
            ASSERT_NE(cl.mode, nullptr);
            EXPECT_STREQ(cl.mode->name, mode->name);
            // Only the first line of the description is searched for, so the check does not depend
            // on how the help lays out the lines after it.
            EXPECT_TRUE(UsageText().contains(QString::fromLatin1(form.what).section(u'\n', 0, 0)));
        }
        for (const char* option : mode->options) {
            // The rows name options as plain strings, so a misspelt one would compile; looking it
            // up among the declared options catches it here.
            EXPECT_NE(FindOption(QLatin1String(option)), nullptr) << option;
            taken.insert(QLatin1String(option));
        }
        for (const char* option : mode->required)
            EXPECT_TRUE(Takes(*mode, QLatin1String(option))) << option << " is required but not taken";
        // Whatever can be missing or wrong has words to say so.
        // (A batch run is what an argument chooses: it never lacks one.)
        if ((mode->selector.word && mode->argument == Argument::Required) || mode->required.size()) {
            // This text is what a refusal is built from when the argument or a required option is
            // absent, so a new row with either has to supply it.
            EXPECT_NE(mode->needs, nullptr);
        }
        // A selector that is also a declared option has its words checked with the options further
        // down; one that is not must bring its own.
        if (mode->selector.value && !FindOption(QLatin1String(mode->selector.word))) {
            EXPECT_NE(mode->selector.needs, nullptr);
        }
        // An option cannot be both taken and refused by the same mode. When a mode starts to take
        // an option, its refusal entry has to go.
        for (const Refusal& refusal : mode->refuses)
            EXPECT_FALSE(Takes(*mode, QLatin1String(refusal.option))) << refusal.option;
        // The equality works both ways: a mode with a prepare step or the window must have a
        // jobMode, and a mode with neither must not have one.
        EXPECT_EQ(mode->jobMode.has_value(), mode->prepare != nullptr || mode->app == AppKind::Window)
            << "a mode of one amplifier's jobs says what the history calls them";
    }
    for (const Option& option : Options()) {
        EXPECT_TRUE(taken.count(QLatin1String(option.name))) << option.name << " goes with no mode";
        if (option.value) {
            EXPECT_NE(option.needs, nullptr) << option.name;
        }
        // The line break and two spaces tie the match to the start of an entry in the option list,
        // so a mention in the middle of a sentence does not count.
        EXPECT_TRUE(UsageText().contains(QStringLiteral("\n  %1").arg(QLatin1String(option.name)))) << option.name;
    }
}

// --check reads a file as a programming run would.
class FileCheckTest : public ::testing::Test {
protected:
    // Creates or overwrites a file in the test's directory and returns its full path. The file is
    // opened without the text flag and written by length, so CR and LF reach the disk exactly as
    // given, which the line-ending cases need. A failed open is reported but does not stop the
    // test.
    QString Write(const QString& name, const std::string& content)
    {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content.data(), qsizetype(content.size()));
        return f.fileName();
    }
    // Made anew for each test and removed with its contents when the fixture is destroyed, so a
    // path from Write is good only within that test.
    QTemporaryDir dir;
};

TEST_F(FileCheckTest, ReportsWhatARunWouldDoWithTheFile)
{
    SampleFirmwareOptions good;
    // Lies inside the accepted window of 655000 to 660000, so that the damaged variants are
    // refused for their damage and not for their size.
    good.fileSize = 657000;
    const std::string text = MakeSRecordFile(good);
    // Computed from the sample image itself and not from the file text, so the CRC expected below
    // does not pass through the reader being tested.
    const uint16_t crc = Crc16(SampleImage(good));

    SampleFirmwareOptions badChecksum = good;
    badChecksum.badChecksumAt = 7;

    // Turns one data record from the middle of the file into an S0 record. The offset of 2 steps
    // over the CR LF, and two characters replace two, so the size stays in the window.
    std::string partial = text;
    partial.replace(partial.find("\r\nS3", 300000) + 2, 2, "S0");
    // The line number is the count of line feeds before the record plus one. Searching from 300000
    // again finds the changed record, since the letter S cannot occur among the hex digits of the
    // records before it.
    const size_t partialLine = size_t(std::count(partial.begin(), partial.begin() + long(partial.find("S0", 300000)), '\n')) + 1;

    // Lone CRs instead of CR LF: the same records in a file that is smaller,
    // so one of a size that lands in the window after the change.
    SampleFirmwareOptions crOnly;
    std::string lone;
    // Starts above the window because removing every LF shortens the text by one byte per record.
    // As long as the first try falls below 655000, the steps of 500 end just past that edge, well
    // inside a window 5000 wide.
    for (size_t size = 664000; lone.size() < 655000; size += 500) {
        crOnly.fileSize = size;
        lone = MakeSRecordFile(crOnly);
        size_t at = 0;
        while ((at = lone.find("\r\n", at)) != std::string::npos)
            lone.erase(at + 1, 1);
    }

    // A record past the image's end after the end record, which does not end
    // the reading.
    const std::string outside = text + "S3060004000011E5\r\n";

    // For a line of 0 the check names no particular line; other values count from 1.
    struct Case {
        const char* what;
        QString path;
        bool accepted;
        const char* says;   // a part of the report
        size_t line;
    };
    // The Write calls run while the table is built, so every file exists before the loop starts.
    // The small file is cut to 654999 characters, one below the limit. Data outside the image is
    // reported but does not cause a refusal.
    const Case cases[] = {
        {"a good file", Write("fw.s", text), true, "would be programmed", 0},
        {"upper-case extension", Write("fw.S", text), true, "would be programmed", 0},
        {"a bad checksum", Write("bad.s", MakeSRecordFile(badChecksum)), false, "checksum is wrong", 7},
        {"a partial file", Write("partial.s", partial), false, "not a complete firmware file", partialLine},
        {"lone CRs", Write("cr.s", lone), true, "would be programmed", 0},
        {"too small", Write("small.s", text.substr(0, 654999)), false, "size is outside 655000..660000", 0},
        {"data outside the image", Write("outside.s", outside), true, "holds data outside the firmware image", 0},
        {"another extension", Write("fw.hex", text), false, "neither .s nor .up", 0},
        {"missing", dir.filePath("nowhere.s"), false, "does not exist", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileCheck check = CheckFirmwareFile(c.path, ReleaseSettings{});
        QString report;
        QTextStream out(&report);
        PrintFileCheck(out, c.path, check);
        EXPECT_EQ(check.accepted, c.accepted) << qPrintable(report);
        EXPECT_TRUE(report.contains(QLatin1String(c.says))) << qPrintable(report);
        EXPECT_EQ(check.line, c.line) << qPrintable(report);
        // Whatever the reason given, the report must also state the verdict in one of these two
        // phrases, and it has to agree with the accepted flag.
        EXPECT_TRUE(report.contains(c.accepted ? QLatin1String("would be programmed") : QLatin1String("refused")));
    }

    // Reads the good file the table wrote under this name, so this part has to stay after the
    // table.
    const FileCheck check = CheckFirmwareFile(dir.filePath("fw.s"), ReleaseSettings{});
    // Each record ends in one line feed, so the lines less the end record are the data records. A
    // sample file with a header line would need one more taken off.
    EXPECT_EQ(check.records, size_t(std::count(text.begin(), text.end(), '\n')) - 1) << "every S3 line, not the S7";
    EXPECT_EQ(check.lowestAddress, 0u);
    EXPECT_EQ(check.highestAddress, 0x3FFFFu);
    // The range from 0 to 0x3FFFF is 0x40000 bytes, or 262144, so the count of bytes placed
    // matches the whole width of the image.
    EXPECT_EQ(check.bytesPlaced, 0x40000u);
    EXPECT_EQ(check.imageCrc, crc);
    EXPECT_EQ(check.version, QStringLiteral("1.110"));
    EXPECT_EQ(check.kind, QStringLiteral("firmware"));
    QString report;
    QTextStream out(&report);
    PrintFileCheck(out, dir.filePath("fw.s"), check);
    // The CRC is printed as four upper-case digits with leading zeros: 0xAB would read 00AB.
    EXPECT_TRUE(report.contains(QStringLiteral("image CRC-16 %1").arg(QString::number(crc, 16).rightJustified(4, u'0').toUpper())))
        << qPrintable(report);
    EXPECT_TRUE(report.contains(QLatin1String("addresses 0x00000 to 0x3FFFF"))) << qPrintable(report);
}

// The status lines, as a calling program reads them from its descriptor.
TEST(StatusReportTest, OneWholeLinePerEvent)
{
    int fds[2];
    // Without a pipe the descriptors hold no usable values, so the test ends here.
    ASSERT_EQ(pipe(fds), 0);
    {
        // The inner block ends the reporter's life before the write end is closed, so it cannot
        // write to a closed descriptor. Nothing reads until then, so all the lines together have
        // to fit in the pipe's buffer or the writing would block.
        StatusReport status(fds[1], false);
        status.phase(Phase::Programming);
        status.progress(0, 1);
        // The first number is already in thousandths and is what the line shows: 1000 with 1024
        // gives 1000/1000, not the 976 a division would yield.
        status.progress(1000, 1024);
        status.version(VersionKind::Micro, "1.110");
        Guid number{};
        for (size_t i = 0; i < number.size(); ++i)
            number[i] = uint8_t(0xA0 + i);
        status.serial(number);
        status.result(-7);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    // One read may return any part of the text, so the pieces are joined by their length; buf is
    // not null-terminated.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    ::close(fds[0]);
    // Comparing the whole text also proves the order of the lines and that nothing stands between
    // or after them.
    EXPECT_EQ(got, "phase programming\n"
                   "progress 0/1000\n"
                   "progress 1000/1000\n"
                   "version micro 1.110\n"
                   "serial A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n"
                   "result -7\n");
}

// Every line the writer makes, the reader takes back as the same event; what
// no worker writes is passed over.
TEST(StatusLineTest, WhatIsWrittenIsReadBackAndNothingElse)
{
    Guid number{};
    // The bytes run from 0x00 and 0x0F up to 15 * 15 = 225, or 0xE1, so none overflows, and the
    // first two show whether leading zeros are kept.
    for (size_t i = 0; i < number.size(); ++i)
        number[i] = uint8_t(0x0F * i);
    // Takes both ends of the progress range, a negative and a zero result, and version texts that
    // are empty or hold a space; the reader has to take the rest of the line as the version and
    // not just its next word.
    const StatusLine written[] = {
        StatusLine::OfPhase(Phase::Start),       StatusLine::OfPhase(Phase::Serial),
        StatusLine::OfProgress(0),               StatusLine::OfProgress(1000),
        StatusLine::OfVersion(VersionKind::Flash, "1.0.12.255"), StatusLine::OfVersion(VersionKind::Boot, "two words"),
        StatusLine::OfVersion(VersionKind::Micro, ""), StatusLine::OfSerial(number), StatusLine::OfResult(-7),
        StatusLine::OfResult(0),                 StatusLine::OfInUse(4242),
    };
    for (const StatusLine& line : written) {
        const std::string text = FormatStatusLine(line);
        EXPECT_EQ(ParseStatusLine(text), line) << text;
        // A line still carrying its CR LF must parse to the same event, so a caller need not trim
        // it first.
        EXPECT_EQ(ParseStatusLine(text + "\r\n"), line) << text;
    }
    EXPECT_EQ(FormatStatusLine(StatusLine::OfSerial(number)), "serial 000F1E2D3C4B5A69788796A5B4C3D2E1");
    // Progress must be out of 1000 and not above it, a serial needs its full length in upper-case
    // digits, and keywords must match exactly in case and length. A negative number is valid for a
    // result but not for in-use.
    for (const char* junk : {"", "phase", "phase flashing", "progress 1001/1000", "progress 5/100", "progress x/1000",
                             "version mini 1.0", "serial 0011", "serial 000f1e2d3c4b5a69788796a5b4c3d2e1",
                             "result", "result 1.5", "results 0", "PHASE start", "in-use -3"})
        EXPECT_EQ(ParseStatusLine(junk), std::nullopt) << junk;
}

TEST(StatusReportTest, TheTerminalLineShowsPercentBlocksRateAndTimeLeft)
{
    using std::chrono::duration;
    // No time has passed at the first block, so there is no rate to divide out, and the line ends
    // after the block count. 1 of 1024 is 0.098 percent, shown as 0.1.
    EXPECT_EQ(StatusReport::ProgressLine(1, duration<double>(0)), "  0.1%     1/1024 blocks ");
    // The rate leaves out the first block: 511 / 2.555 s is 200.0, where 512 would give 200.4. The
    // remaining 512 blocks at that rate take 2.56 s, shown as 3.
    EXPECT_EQ(StatusReport::ProgressLine(512, duration<double>(2.555)),
              " 50.0%   512/1024 blocks  200.0 blocks/s    3 s left ");
    // At the end the rate is 1023 / 5.115 s = 200.0 and no blocks remain. The percentage fills its
    // column here, which is why the shorter values above are padded with spaces.
    EXPECT_EQ(StatusReport::ProgressLine(1024, duration<double>(5.115)),
              "100.0%  1024/1024 blocks  200.0 blocks/s    0 s left ");
}

} // namespace
} // namespace halvo
