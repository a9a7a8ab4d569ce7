// The command line, the check of a firmware file, and the status lines, without
// a window.

#include "app/CommandLine.h"
#include "core/FileCheck.h"
#include "core/StatusLine.h"
#include "core/StatusReport.h"
#include "tools/SampleFirmware.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include "protocol/Crc16.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <unistd.h>

namespace halvo {
namespace {

using Action = CommandLine::Action;

// Each row is parsed on its own and checked field by field. Reading of options stops at the first
// argument that is not one, so "fw.s --help" is a job on fw.s, and "GetVersion ignored --bogus"
// raises no error about the unknown option. A "--" ends the options as well, which is how a file
// called --odd.s can be named.
TEST(CommandLineTest, OptionsComeBeforeTheOneArgument)
{
    struct Case {
        QStringList args;
        Action action;
        QString argument;
        // Unset and a number are different results: a row with {} demands that no descriptor was
        // taken from the command line, not that it is 0.
        std::optional<int> statusFd;
        // A part of the message is enough, so the wording around it may change. A row with an
        // error is compared on the message alone; its action and argument columns are not looked
        // at.
        const char* error;   // in the usage error, or nullptr for none
        // Last and with a default, so that rows without an amplifier can leave it out. An empty
        // string here stands for no --amp given.
        QString amp = {};    // --amp
    };
    // The rows cover both spellings of a value, "--status-fd 4" and "--status-fd=4", and the
    // limits of each: a descriptor of -1 and a --limit of 0 are refused. --expect-crc takes four
    // hex digits in either case, with or without 0x, while the five digits of D4E0F are an error.
    // It is also refused beside getversion or --list, where there is no image to compare. A new
    // option needs rows for its good form, its missing value and the options it cannot stand
    // beside.
    const Case cases[] = {
        {{}, Action::Window, {}, {}, nullptr},
        {{"fw.s"}, Action::Job, "fw.s", {}, nullptr},
        {{"GetVersion", "ignored", "--bogus"}, Action::Job, "GetVersion", {}, nullptr},
        {{"--status-fd", "3", "fw.s"}, Action::Job, "fw.s", 3, nullptr},
        {{"--status-fd=4", "getversion"}, Action::Job, "getversion", 4, nullptr},
        {{"--status-fd", "5"}, Action::Window, {}, 5, nullptr},
        {{"--help"}, Action::Help, {}, {}, nullptr},
        {{"-h", "fw.s"}, Action::Help, {}, {}, nullptr},
        {{"--status-fd", "3", "--help"}, Action::Help, {}, 3, nullptr},
        {{"fw.s", "--help"}, Action::Job, "fw.s", {}, nullptr},
        {{"--version"}, Action::Version, {}, {}, nullptr},
        {{"--check", "fw.s"}, Action::Check, "fw.s", {}, nullptr},
        {{"--check=fw.s"}, Action::Check, "fw.s", {}, nullptr},
        {{"--", "--odd.s"}, Action::Job, "--odd.s", {}, nullptr},
        {{"-x.s"}, Action::Job, "-x.s", {}, nullptr},
        // Usage errors: never a file name, never half a job.
        {{"--bogus"}, Action::Window, {}, {}, "unknown option --bogus"},
        {{"--bogus", "fw.s"}, Action::Window, {}, {}, "unknown option --bogus"},
        {{"--check"}, Action::Window, {}, {}, "--check needs the file"},
        {{"--status-fd"}, Action::Window, {}, {}, "--status-fd needs"},
        {{"--status-fd", "x", "fw.s"}, Action::Window, {}, {}, "--status-fd needs"},
        {{"--status-fd", "-1"}, Action::Window, {}, {}, "--status-fd needs"},
        {{"--post-start-job", "one"}, Action::Window, {}, {}, "--post-start-job needs"},
        {{"--version", "--check", "fw.s"}, Action::Version, {}, {}, "cannot be combined"},
        // The production line.
        {{"--amp", "1-1.4", "fw.s"}, Action::Job, "fw.s", {}, nullptr, "1-1.4"},
        {{"--amp=serial:AB 12", "getversion"}, Action::Job, "getversion", {}, nullptr, "serial:AB 12"},
        {{"--amp", "/dev/hidraw3"}, Action::Window, {}, {}, nullptr, "/dev/hidraw3"},
        {{"--list"}, Action::List, {}, {}, nullptr},
        {{"--list", "--csv", "--amp", "sim-2"}, Action::List, {}, {}, nullptr, "sim-2"},
        {{"--all", "fw.s"}, Action::Gang, "fw.s", {}, nullptr},
        {{"--all", "getversion", "ignored"}, Action::Gang, "getversion", {}, nullptr},
        {{"--history", "--csv", "--limit", "5", "--amp", "serial:X"}, Action::History, {}, {}, nullptr, "serial:X"},
        {{"--gang-worker", "--amp", "sim-1", "--status-fd", "3", "--", "fw.s"}, Action::Job, "fw.s", 3, nullptr, "sim-1"},
        {{"--post-start-job", "1", "--amp", "1-2"}, Action::PostStartJob, {}, {}, nullptr, "1-2"},
        // Usage errors of the production-line options.
        {{"--amp"}, Action::Window, {}, {}, "--amp needs the amplifier"},
        {{"--amp", "serial:", "fw.s"}, Action::Window, {}, {}, "--amp serial:"},
        {{"--all"}, Action::Gang, {}, {}, "--all needs the firmware file or getversion"},
        {{"--all", "--amp", "1-1", "fw.s"}, Action::Gang, {}, {}, "--amp cannot go with it"},
        {{"--all", "--status-fd", "3", "fw.s"}, Action::Gang, {}, {}, "--status-fd follows a single run"},
        {{"--csv", "fw.s"}, Action::Job, {}, {}, "--csv goes with --list or --history"},
        {{"--limit", "3", "--list"}, Action::List, {}, {}, "--limit goes with --history"},
        {{"--history", "--limit", "0"}, Action::History, {}, {}, "--limit needs a number"},
        {{"--history", "--amp", "/dev/hidraw1"}, Action::History, {}, {}, "a node is not kept"},
        {{"--check", "fw.s", "--amp", "1-1"}, Action::Check, {}, {}, "--amp has no meaning here"},
        {{"--gang-worker", "fw.s"}, Action::Job, {}, {}, "--gang-worker runs one job of --all"},
        {{"--list", "--all", "fw.s"}, Action::List, {}, {}, "cannot be combined"},
        // The station, and the guard against the wrong image.
        {{"--station", "fw.s"}, Action::Station, "fw.s", {}, nullptr},
        {{"--expect-crc", "D4E0", "--status-fd", "3", "--station=GetVersion"}, Action::Station, {}, {},
         "--expect-crc checks a firmware file"},
        {{"--status-fd", "3", "--expect-crc=d4e0", "--station", "fw.s"}, Action::Station, "fw.s", 3, nullptr},
        {{"--expect-crc", "0xD4E0", "fw.s"}, Action::Job, "fw.s", {}, nullptr},
        {{"--expect-crc", "D4E0", "--all", "fw.s"}, Action::Gang, "fw.s", {}, nullptr},
        {{"--station", "fw.s", "more.s"}, Action::Station, {}, {}, "\"more.s\" after it is one argument too many"},
        {{"--station", "fw.s", "--amp", "1-1"}, Action::Station, {}, {}, "--amp cannot go with it"},
        {{"--station"}, Action::Station, {}, {}, "--station needs"},
        {{"--expect-crc", "D4E0F", "fw.s"}, Action::Job, {}, {}, "--expect-crc needs the image's CRC-16"},
        {{"--expect-crc", "D4E0", "--list"}, Action::List, {}, {}, "--expect-crc goes with a firmware file"},
        {{"--station-worker", "--amp", "sim-1", "--status-fd", "3", "--image-of", "/line/fw.s", "--", "/run/s/fw.s"},
         Action::Job, "/run/s/fw.s", 3, nullptr, "sim-1"},
        {{"--station-worker", "--amp", "sim-1", "--expect-crc", "D4E0", "fw.s"}, Action::Job, {}, {},
         "--expect-crc goes with a firmware file"},
        {{"--image-of", "/line/fw.s", "fw.s"}, Action::Job, {}, {}, "--image-of names the file of a station worker's"},
        {{"--station-worker", "--amp", "sim-1", "--image-of", "/line/fw.s", "getversion"}, Action::Job, {}, {},
         "--image-of names the file of a station worker's"},
        {{"--station-worker", "fw.s"}, Action::Job, {}, {}, "--station-worker runs one job of --station"},
    };
    for (const Case& c : cases) {
        // The rows have no names, so a failure is identified by its arguments, joined as they
        // would be typed.
        SCOPED_TRACE(qPrintable(c.args.join(u' ')));
        const CommandLine cl = ParseCommandLine(c.args);
        if (c.error) {
            EXPECT_FALSE(cl.ok());
            EXPECT_TRUE(cl.error.contains(QLatin1String(c.error))) << qPrintable(cl.error);
            // What the other fields hold after a usage error is not checked here, so a caller has
            // to look at ok() before using them.
            continue;
        }
        EXPECT_TRUE(cl.ok()) << qPrintable(cl.error);
        EXPECT_EQ(cl.action, c.action);
        EXPECT_EQ(cl.argument, c.argument);
        EXPECT_EQ(cl.statusFd, c.statusFd);
        // value_or turns an unset selector into the empty string that the table uses for it.
        EXPECT_EQ(cl.amp.value_or(QString()), c.amp);
    }
    // A value may begin with a minus sign: -7 is taken as the number of --post-start-job, not as
    // an unknown option, although --status-fd refuses -1.
    const CommandLine post = ParseCommandLine({"--post-start-job", "-7"});
    EXPECT_EQ(post.action, Action::PostStartJob);
    EXPECT_EQ(post.startJob, -7);
    EXPECT_TRUE(ParseCommandLine({"--gang-worker", "--amp", "sim-1", "fw.s"}).gangWorker);
    // A station worker counts as a gang worker too, so code that asks for gangWorker covers both.
    // The reverse does not hold: --gang-worker alone leaves stationWorker false, as checked below.
    // imageOf is kept apart from the argument, here /line/fw.s beside x.s.
    const CommandLine worker = ParseCommandLine({"--station-worker", "--amp", "sim-1", "--image-of", "/line/fw.s", "x.s"});
    EXPECT_TRUE(worker.gangWorker && worker.stationWorker);
    EXPECT_EQ(worker.imageOf, QStringLiteral("/line/fw.s"));
    EXPECT_FALSE(ParseCommandLine({"--gang-worker", "--amp", "sim-1", "fw.s"}).stationWorker);
    EXPECT_EQ(ParseCommandLine({"--expect-crc", "d4e0", "fw.s"}).expectCrc, 0xD4E0);
    // Without the option expectCrc tests false, so a run can tell that no CRC was asked for.
    EXPECT_FALSE(ParseCommandLine({"fw.s"}).expectCrc);
    // With --history, --station is a station's name, never a station run.
    const CommandLine history = ParseCommandLine({"--station", "line-2", "--history"});
    // --station stands before --history here, so its meaning cannot be settled when it is met: it
    // depends on the options that follow.
    EXPECT_EQ(history.action, Action::History);
    EXPECT_EQ(history.station, QStringLiteral("line-2"));
    EXPECT_EQ(ParseCommandLine({"--history", "--limit=12"}).limit, 12);
    EXPECT_TRUE(ParseCommandLine({"--list", "--csv"}).csv);
}


// --history's forms and what goes with what; --json beside --csv.
TEST(CommandLineTest, TheHistorysOptionsGoWithItAndWithEachOtherOnlyWhereTheyMeanSomething)
{
    // No action column: these rows ask just whether the combination is accepted and, if not, which
    // rule the message names.
    struct Case {
        QStringList args;
        const char* error;   // in the usage error, or nullptr for none
    };
    // The rules pinned here: --json and --csv exclude each other, --by needs --stats, --stats
    // refuses --limit, and --sync stands alone with --history. Dates are checked against the
    // calendar and not just for their shape, so 2024-13-01 is refused for its month 13. An empty
    // value, as in "--station=", counts as a missing one.
    const Case cases[] = {
        {{"--history", "--local", "--station", "line-2", "--since", "2024-05-01", "--limit", "5"}, nullptr},
        {{"--history", "--stats", "--by", "day", "--json"}, nullptr},
        {{"--history", "--stats", "--by=port", "--csv", "--amp", "serial:X", "--since=2024-05-01T12:00:00Z"}, nullptr},
        {{"--history", "--sync"}, nullptr},
        {{"--list", "--json"}, nullptr},
        {{"--check", "fw.s", "--json"}, nullptr},
        {{"--json", "getversion"}, "--json goes with --list, --check or --history"},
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
    // The table shows that these forms are accepted; from here on the values they leave in the
    // result are checked.
    const CommandLine read = ParseCommandLine({"--history", "--local", "--station", "line-2", "--since", "2024-05-01"});
    EXPECT_TRUE(read.local);
    EXPECT_EQ(read.station, QStringLiteral("line-2"));
    // A date without a time means midnight UTC, not midnight where the program runs, so the same
    // command selects the same runs in every time zone.
    EXPECT_EQ(read.since, QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC));
    const CommandLine stats = ParseCommandLine({"--history", "--stats", "--by", "file", "--json"});
    EXPECT_TRUE(stats.stats && stats.json);
    EXPECT_EQ(stats.by, QStringLiteral("file"));
    EXPECT_TRUE(ParseCommandLine({"--history", "--sync"}).sync);
}

// Looks for each part anywhere in the text, so order and layout are free. The list is kept by
// hand: a new option, result file or environment variable is not covered until it is added here.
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

// --check reads a file as a programming run would.
class FileCheckTest : public ::testing::Test {
protected:
    // Writes the bytes as given: without QIODevice::Text no line end is translated, which the CR
    // LF and lone CR files depend on. The file is closed when f goes out of scope, so the returned
    // path can be read at once. The open is checked with EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    QString Write(const QString& name, const std::string& content)
    {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content.data(), qsizetype(content.size()));
        return f.fileName();
    }
    // gtest builds a new fixture for each test, so each has an empty folder of its own, which is
    // deleted with its files at the end. Files written for the table are still there for the
    // checks after the loop.
    QTemporaryDir dir;
};

// Starts from one good file and changes a single thing for each case, so that a refusal can come
// from that change alone. The counts and addresses of the good file are checked in full at the
// end.
TEST_F(FileCheckTest, ReportsWhatARunWouldDoWithTheFile)
{
    SampleFirmwareOptions good;
    // Inside the accepted 655000..660000 bytes with room on both sides, so the few bytes added for
    // the outside case do not push the file out of the window.
    good.fileSize = 657000;
    const std::string text = MakeSRecordFile(good);
    // Taken from the image itself and not from the text of the file, so it does not depend on how
    // the checker reads records.
    const uint16_t crc = Crc16(SampleImage(good));

    SampleFirmwareOptions badChecksum = good;
    badChecksum.badChecksumAt = 7;

    std::string partial = text;
    // Turns one S3 data record past byte 300000 into an S0. The + 2 steps over the CR LF that was
    // part of the search. Two characters replace two, so the size stays in the window and the
    // refusal is due to the missing data.
    partial.replace(partial.find("\r\nS3", 300000) + 2, 2, "S0");
    const size_t partialLine = size_t(std::count(partial.begin(), partial.begin() + long(partial.find("S0", 300000)), '\n')) + 1;

    // Lone CRs instead of CR LF: the same records in a file that is smaller,
    // so one of a size that lands in the window after the change.
    SampleFirmwareOptions crOnly;
    std::string lone;
    // lone starts empty, so the body runs at least once. Dropping one byte per line must bring the
    // file down to 655000..660000: from 664000 that means losing 4000 to 9000 bytes. If too many
    // go, the next try is 500 larger, a step well below the width of the window.
    for (size_t size = 664000; lone.size() < 655000; size += 500) {
        crOnly.fileSize = size;
        lone = MakeSRecordFile(crOnly);
        size_t at = 0;
        // Removes the LF and keeps the CR. The search goes on from the same place, where the CR is
        // now followed by the next record and no longer matches.
        while ((at = lone.find("\r\n", at)) != std::string::npos)
            lone.erase(at + 1, 1);
    }

    // A record past the image's end after the end record, which does not end
    // the reading.
    const std::string outside = text + "S3060004000011E5\r\n";

    struct Case {
        const char* what;
        QString path;
        bool accepted;
        const char* says;   // a part of the report
        // The line the checker blames, counted from 1, or 0 when the verdict is not about one
        // line, such as a wrong size or a missing file.
        size_t line;
    };
    // Write runs while the table is built, so the files exist before the first check. The small
    // file has 654999 bytes, one below the limit, and fw.hex holds the good text, so its name
    // alone gets it refused.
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
        const FileCheck check = CheckFirmwareFile(c.path);
        QString report;
        QTextStream out(&report);
        PrintFileCheck(out, c.path, check);
        EXPECT_EQ(check.accepted, c.accepted) << qPrintable(report);
        EXPECT_TRUE(report.contains(QLatin1String(c.says))) << qPrintable(report);
        EXPECT_EQ(check.line, c.line) << qPrintable(report);
        // The verdict is looked for apart from the row's own text, since a report can carry both:
        // the file with data outside the image gets that remark and is still accepted.
        EXPECT_TRUE(report.contains(c.accepted ? QLatin1String("would be programmed") : QLatin1String("refused")));
    }

    const FileCheck check = CheckFirmwareFile(dir.filePath("fw.s"));
    // Each line ends in one line feed, so their number is the number of records; the one taken off
    // is the S7 at the end.
    EXPECT_EQ(check.records, size_t(std::count(text.begin(), text.end(), '\n')) - 1) << "every S3 line, not the S7";
    EXPECT_EQ(check.lowestAddress, 0u);
    EXPECT_EQ(check.highestAddress, 0x3FFFFu);
    // 0x40000 bytes is 262144, exactly the span from address 0 to 0x3FFFF, so the good file fills
    // the image.
    EXPECT_EQ(check.bytesPlaced, 0x40000u);
    EXPECT_EQ(check.imageCrc, crc);
    EXPECT_EQ(check.version, QStringLiteral("1.110"));
    EXPECT_EQ(check.kind, QStringLiteral("firmware"));
    QString report;
    QTextStream out(&report);
    PrintFileCheck(out, dir.filePath("fw.s"), check);
    // The report prints four upper-case digits with leading zeros: a CRC of 0xA5 has to appear as
    // 00A5.
    EXPECT_TRUE(report.contains(QStringLiteral("image CRC-16 %1").arg(QString::number(crc, 16).rightJustified(4, u'0').toUpper())))
        << qPrintable(report);
    EXPECT_TRUE(report.contains(QLatin1String("addresses 0x00000 to 0x3FFFF"))) << qPrintable(report);
}

// The status lines, as a calling program reads them from its descriptor.
TEST(StatusReportTest, OneWholeLinePerEvent)
{
    // fds[0] is the reading end and fds[1] the writing end. Writing everything first and reading
    // afterwards works in one thread because these few lines fit in the pipe's buffer.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // The inner block ends the report before the descriptor is closed, so whatever it does on
        // destruction still finds the pipe open.
        StatusReport status(fds[1], false);
        status.phase(Phase::Programming);
        status.progress(0, 1);
        // The first number is what reaches the line, in thousandths; the 1024 does not appear in
        // "progress 1000/1000".
        status.progress(1000, 1024);
        status.version(VersionKind::Micro, "1.110");
        Guid number{};
        // Bytes A0 to AF are all different, so one that is dropped or out of place shows in the
        // serial line.
        for (size_t i = 0; i < number.size(); ++i)
            number[i] = uint8_t(0xA0 + i);
        status.serial(number);
        status.result(-7);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    // read returns 0 once the writing end is closed, which is why that is done first; otherwise
    // this loop would wait forever after the last line.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    ::close(fds[0]);
    // Compares the whole text, so the order, the single LF after each line and the absence of any
    // extra output are all fixed for the calling program.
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
    // Gives 00, 0F, 1E and so on up to 15 * 15 = 225, or E1, which still fits in a byte. The first
    // two also show that leading zeros are kept.
    for (size_t i = 0; i < number.size(); ++i)
        number[i] = uint8_t(0x0F * i);
    // Includes the edges: progress at 0 and 1000, a version with a blank in it, an empty version,
    // and results of zero and below.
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
        // A line end left on by the caller, CR LF here, must not change what is read.
        EXPECT_EQ(ParseStatusLine(text + "\r\n"), line) << text;
    }
    EXPECT_EQ(FormatStatusLine(StatusLine::OfSerial(number)), "serial 000F1E2D3C4B5A69788796A5B4C3D2E1");
    // Near misses: 1001 is past the top of the scale, 5/100 uses another scale, "results" merely
    // begins like a keyword. Case counts too: the serial number accepted above is refused here in
    // lower-case digits. Each must give no event at all, not a partly filled one.
    for (const char* junk : {"", "phase", "phase flashing", "progress 1001/1000", "progress 5/100", "progress x/1000",
                             "version mini 1.0", "serial 0011", "serial 000f1e2d3c4b5a69788796a5b4c3d2e1",
                             "result", "result 1.5", "results 0", "PHASE start", "in-use -3"})
        EXPECT_EQ(ParseStatusLine(junk), std::nullopt) << junk;
}

// The time runs from the end of the first block, so the rate leaves that block out.
TEST(StatusReportTest, TheTerminalLineShowsPercentBlocksRateAndTimeLeft)
{
    using std::chrono::duration;
    // With one block done there is no interval to measure, so rate and time left are missing.
    // 1/1024 is 0.098 percent, shown as 0.1.
    EXPECT_EQ(StatusReport::ProgressLine(1, duration<double>(0)), "  0.1%     1/1024 blocks ");
    // 511 blocks in 2.555 s make 200.0 blocks/s; counting all 512 would give 200.4. The 512 still
    // to go take 2.56 s, shown as 3.
    EXPECT_EQ(StatusReport::ProgressLine(512, duration<double>(2.555)),
              " 50.0%   512/1024 blocks  200.0 blocks/s    3 s left ");
    // 1023 blocks in 5.115 s again make 200.0, and with none left the time is 0.
    EXPECT_EQ(StatusReport::ProgressLine(1024, duration<double>(5.115)),
              "100.0%  1024/1024 blocks  200.0 blocks/s    0 s left ");
}

} // namespace
} // namespace halvo
