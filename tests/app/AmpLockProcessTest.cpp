// One program per amplifier, through the real program as a process: a second
// program on an amplifier the first one drives finds it in use, says by whom,
// and treats it as absent; two gangs on the same amplifiers share them out, and
// the rows of those the other gang took say so.

#include "core/ResultFiles.h"
#include "line/Gang.h"
#include "tests/app/ProgramRunner.h"
#include "tests/app/StatusLines.h"
#include "tools/SampleFirmware.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>

namespace halvo::test {
namespace {

const QStringList kStatus{QStringLiteral("--status-fd"), QString::number(kStatusFd)};

// Both programs run as one user: they share a runtime folder, where the lock
// of the simulated amplifier's port lies. The first holds it through a
// programming run that the amplifier leaves at its 300th message, some seconds
// of programming and the time-out after.
TEST(AmpLockProcessTest, ASecondProgramFindsTheAmplifierInUseAndEndsAsWithoutOne)
{
    Program first(kStatus + QStringList{QStringLiteral("fw.s")}, QStringLiteral("unplug=300"), true);
    first.Write(QStringLiteral("fw.s"), MakeSRecordFile({}));
    first.Start();
    ASSERT_TRUE(first.WaitForStatus("phase programming"));
    const qint64 holder = first.process.processId();

    Program second(kStatus + QStringList{QStringLiteral("getversion")}, QStringLiteral("1"), true);
    second.SetEnv(QStringLiteral("XDG_RUNTIME_DIR"), first.runtime.path());
    second.Start();
    const ProcessRun refused = second.Finish(30000);
    EXPECT_EQ(refused.exitCode, 1) << refused.err.constData();
    EXPECT_EQ(second.File(kErrorFileName), "-1\r\n");
    EXPECT_EQ(second.File(kVersionFileName), "-1\r\n");
    EXPECT_TRUE(refused.out.contains(
        QStringLiteral("The amplifier on port sim-1 is in use by process %1 (halvo-loader): left alone\n")
            .arg(holder)
            .toUtf8()))
        << refused.out.constData();
    EXPECT_FALSE(refused.out.contains("Micro Ver:")) << "it asked the amplifier nothing";
    EXPECT_EQ(StatusLineCount(refused.status, QStringLiteral("in-use %1").arg(holder).toUtf8()), 1)
        << refused.status.constData();
    EXPECT_EQ(first.process.state(), QProcess::Running) << "the first ended before the second looked";

    // The first's run is untouched: every block up to the removal answered.
    const ProcessRun programmed = first.Finish();
    EXPECT_EQ(programmed.exitCode, 1) << programmed.err.constData();
    EXPECT_EQ(first.File(kErrorFileName), "-3\r\n");
    EXPECT_EQ(StatusLineCount(programmed.status, "progress "), 296) << programmed.status.right(200).constData();
    EXPECT_TRUE(StatusLinesInOrder(programmed.status, {"progress 289/1000", "result -3"}));

    // The lock went with its holder.
    Program third({QStringLiteral("getversion")}, QStringLiteral("1"));
    third.SetEnv(QStringLiteral("XDG_RUNTIME_DIR"), first.runtime.path());
    third.Start();
    const ProcessRun asked = third.Finish(30000);
    EXPECT_EQ(asked.exitCode, 0) << asked.out.constData();
    EXPECT_EQ(third.File(kVersionFileName), "1.108\r\n2.001\r\n1.0.12.255\r\n");
}

// Two gangs started at once in two working folders, on one user's two
// amplifiers: each amplifier's job is done by exactly one gang, and the other
// gang's row for it says which process has it. The jobs ask for the versions,
// the answers slowed so that every worker holds its amplifier for seconds.
TEST(AmpLockProcessTest, TwoGangsShareTheAmplifiersOutAndSayWhichTheOtherHas)
{
    std::vector<std::unique_ptr<Program>> gangs;
    for (int g = 0; g < 2; ++g) {
        auto p = std::make_unique<Program>(QStringList{QStringLiteral("--all"), QStringLiteral("getversion")},
                                           QStringLiteral("amps=2,latency=300"));
        if (g > 0)
            p->SetEnv(QStringLiteral("XDG_RUNTIME_DIR"), gangs[0]->runtime.path());
        gangs.push_back(std::move(p));
    }
    for (auto& g : gangs)
        g->Start();
    std::vector<ProcessRun> runs;
    for (auto& g : gangs)
        runs.push_back(g->Finish(120000));

    const QRegularExpression inUse(QStringLiteral("^sim-(\\d),-1,in use by process (\\d+),SIM000\\1,,,,"));
    for (const char* port : {"sim-1", "sim-2"}) {
        SCOPED_TRACE(port);
        int done = 0, refused = 0;
        for (size_t g = 0; g < gangs.size(); ++g) {
            const QList<QByteArray> rows = gangs[g]->File(kGangResultFileName).split('\n');
            const auto row = std::find_if(rows.begin(), rows.end(),
                                          [&](const QByteArray& r) { return r.startsWith(QByteArray(port) + ','); });
            ASSERT_NE(row, rows.end()) << gangs[g]->File(kGangResultFileName).constData();
            const auto portFile = [&](const char* name) {
                return gangs[g]->File(qPrintable(QStringLiteral("%1/%2").arg(QLatin1String(port), QLatin1String(name))));
            };
            if (row->startsWith(QByteArray(port) + ",0,done,")) {
                ++done;
                EXPECT_EQ(portFile(kVersionFileName), "1.108\r\n2.001\r\n1.0.12.255\r\n");
                continue;
            }
            const QRegularExpressionMatch match = inUse.match(QString::fromUtf8(*row));
            EXPECT_TRUE(match.hasMatch()) << row->constData();
            EXPECT_GT(match.captured(2).toLongLong(), 0);
            // The gang that found it in use asked it nothing.
            EXPECT_EQ(portFile(kVersionFileName), "-1\r\n");
            const QByteArray log = portFile("halvo-loader.log");
            EXPECT_TRUE(log.contains("is in use by process")) << log.constData();
            EXPECT_FALSE(log.contains("Micro Ver:")) << log.constData();
            ++refused;
        }
        EXPECT_EQ(done, 1);
        EXPECT_EQ(refused, 1);
    }
    // A gang did all that was asked only when it had both amplifiers.
    for (size_t g = 0; g < gangs.size(); ++g) {
        const bool both = gangs[g]->File(kGangResultFileName).count(",0,done,") == 2;
        EXPECT_EQ(runs[g].exitCode, both ? 0 : 1) << runs[g].out.constData();
    }
}

} // namespace
} // namespace halvo::test
