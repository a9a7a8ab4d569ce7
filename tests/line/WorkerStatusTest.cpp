// What a supervisor learns of a worker: its status lines read into its
// outcome, the bytes of its pipe cut into whole lines, a station's lines that
// carry their port, and the folder a port's worker works in. Units: no process.

#include "core/ResultFiles.h"
#include "core/StatusLine.h"
#include "line/WorkerProcess.h"
#include "line/WorkerStatus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace halvo {
namespace {

// The lines as the supervisor reads them from the worker's pipe; a line that
// is none is passed over.
void Take(WorkerOutcome& outcome, std::initializer_list<const char*> lines)
{
    for (const char* text : lines)
        if (const std::optional<StatusLine> line = ParseStatusLine(text))
            outcome.take(*line);
}

TEST(GangTest, StatusLinesFillTheWorkersOutcome)
{
    WorkerOutcome o;
    Take(o, {"phase versions", "version micro 1.108", "version flash 1.0.12.255", "phase programming",
             "progress 500/1000", "serial 00112233445566778899AABBCCDDEEFF", "result 0", "no status line",
             "version micro 1.110"});
    EXPECT_EQ(o.phase, Phase::Programming);
    EXPECT_EQ(o.progress, 500);
    EXPECT_EQ(o.versionBefore, QStringLiteral("1.108"));
    EXPECT_EQ(o.versionAfter, QStringLiteral("1.110"));
    EXPECT_EQ(o.ampSerial, QStringLiteral("00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(o.resultText(), QStringLiteral("0"));
    EXPECT_FALSE(o.succeeded());   // not before its exit status says so
    o.exitStatus = 0;
    EXPECT_TRUE(o.succeeded());
    EXPECT_EQ(o.meaning(), QStringLiteral("done"));

    WorkerOutcome killed;
    Take(killed, {"phase programming"});
    killed.signal = SIGKILL;
    EXPECT_FALSE(killed.succeeded());
    EXPECT_EQ(killed.meaning(), QStringLiteral("worker ended by signal 9"));
    EXPECT_EQ(killed.resultText(), QString());

    // A worker whose result file could not be written reports 0 and exits 1:
    // the row says what went wrong.
    WorkerOutcome unwritten;
    Take(unwritten, {"result 0"});
    unwritten.exitStatus = 1;
    EXPECT_FALSE(unwritten.succeeded());
    EXPECT_EQ(unwritten.meaning(), QStringLiteral("result file not written"));
}

// What the summary's row says of an amplifier another program held.
TEST(GangTest, AnAmplifierInUseSaysSoInItsRow)
{
    WorkerOutcome taken;
    Take(taken, {"in-use 4242", "phase start", "result -1"});
    taken.exitStatus = 1;
    EXPECT_EQ(taken.inUseBy, 4242);
    EXPECT_EQ(taken.resultText(), QStringLiteral("-1"));
    EXPECT_EQ(taken.meaning(), QStringLiteral("in use by process 4242"));

    WorkerOutcome unknown;
    Take(unknown, {"in-use 0", "result -1"});
    EXPECT_EQ(unknown.meaning(), QStringLiteral("in use by another process"));

    // Without the line, -1 means what it always meant.
    WorkerOutcome absent;
    Take(absent, {"result -1"});
    EXPECT_EQ(absent.meaning(), QString::fromLatin1(ResultMeaning(ResultNoAmplifier)));
    EXPECT_NE(absent.meaning(), taken.meaning());
}

TEST(GangTest, APortBecomesAFolderNameThatStaysInTheWorkingFolder)
{
    const std::pair<const char*, const char*> cases[] = {
        {"1-1.4", "1-1.4"}, {"sim-2", "sim-2"}, {"..", "_.."}, {".", "_."}, {"", "_"}, {"a/../b", "a_.._b"},
    };
    for (const auto& [port, folder] : cases)
        EXPECT_EQ(WorkerFolderName(QString::fromLatin1(port)), QString::fromLatin1(folder)) << port;
}

TEST(StatusLineReaderTest, BytesBecomeWholeLinesWhateverTheReadsCut)
{
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<std::string> lines;   // after the end of the pipe
    };
    const std::string tooLong(StatusLineReader::kLongestLine + 1, 'x');
    const Case cases[] = {
        {"one read, several lines", {"phase programming\nprogress 10/1000\n"}, {"phase programming", "progress 10/1000"}},
        {"a line over three reads", {"pha", "se prog", "ramming\nres", "ult 0\n"}, {"phase programming", "result 0"}},
        {"a last line without its end", {"result -7"}, {"result -7"}},
        {"blank lines and CR LF kept for the parser", {"\nresult 0\r\n"}, {"", "result 0\r"}},
        {"an overlong line is dropped whole", {tooLong.substr(0, 3000), tooLong.substr(3000) + "\nresult 0\n"},
         {"result 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusLineReader reader;
        std::vector<std::string> lines;
        auto take = [&lines](std::string_view l) { lines.emplace_back(l); };
        for (const std::string& read : c.reads)
            reader.take(read, take);
        reader.finish(take);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(PortStatusLineTest, AStationsLineCarriesItsPortAndReadsBack)
{
    const StatusLine lines[] = {StatusLine::OfPhase(Phase::Programming), StatusLine::OfProgress(370),
                                StatusLine::OfResult(-7), StatusLine::OfVersion(VersionKind::Micro, "1.110"),
                                StatusLine::OfInUse(4242)};
    for (const StatusLine& line : lines) {
        const std::string text = FormatPortStatusLine("1-1.4", line);
        EXPECT_EQ(text, "1-1.4 " + FormatStatusLine(line));
        const std::optional<PortStatusLine> read = ParsePortStatusLine(text + "\n");
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->port, "1-1.4");
        EXPECT_EQ(read->line, line);
    }
    for (const char* junk : {"", "sim-2", "sim-2 ", " result 0", "sim-2 result", "sim-2 phase flying"})
        EXPECT_FALSE(ParsePortStatusLine(junk)) << junk;
}

} // namespace
} // namespace halvo
