// A gang worker's outcome as its supervisor reads it from the worker's status
// lines: what the summary's row says of an amplifier another program held.

#include "core/ResultFiles.h"
#include "line/Gang.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(GangTest, AnAmplifierInUseSaysSoInItsRow)
{
    WorkerOutcome taken;
    for (const char* line : {"in-use 4242", "phase start", "result -1"})
        taken.statusLine(QString::fromLatin1(line));
    taken.exitStatus = 1;
    EXPECT_EQ(taken.inUseBy, 4242);
    EXPECT_EQ(taken.resultText(), QStringLiteral("-1"));
    EXPECT_EQ(taken.meaning(), QStringLiteral("in use by process 4242"));

    WorkerOutcome unknown;
    unknown.statusLine(QStringLiteral("in-use 0"));
    unknown.statusLine(QStringLiteral("result -1"));
    EXPECT_EQ(unknown.meaning(), QStringLiteral("in use by another process"));

    // Without the line, -1 means what it always meant.
    WorkerOutcome absent;
    absent.statusLine(QStringLiteral("result -1"));
    EXPECT_EQ(absent.meaning(), QString::fromLatin1(ResultMeaning(ResultNoAmplifier)));
    EXPECT_NE(absent.meaning(), taken.meaning());
}

} // namespace
} // namespace halvo
