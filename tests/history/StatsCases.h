#pragma once
// Jobs written into a station's history as a statistics test lays them out,
// and the statistics it expects of them: for the tests of either engine.

#include "history/HistoryReader.h"
#include "history/LocalHistory.h"
#include "tests/history/QtPrinters.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace halvo::test {

// A job that started, and ended after `seconds` with `result` unless it has
// none (unfinished).
struct TestJob {
    JobStart start;
    std::optional<int> result;
    int seconds = 0;
};

inline void WriteJobs(LocalHistory& history, const std::vector<TestJob>& jobs)
{
    for (const TestJob& j : jobs) {
        QString error;
        const std::optional<int64_t> id = history.RecordStart(j.start, &error);
        ASSERT_TRUE(id) << qPrintable(error);
        if (!j.result)
            continue;
        JobEnd end;
        end.result = *j.result;
        end.ended = j.start.started.addSecs(j.seconds);
        ASSERT_TRUE(history.Complete(*id, end, &error)) << qPrintable(error);
    }
}

// One group as the statistics should give it.
struct ExpectedStats {
    const char* group;
    int64_t jobs, done, failed, unfinished;
    std::optional<double> yield, median;
};

// The statistics `history` gives for `query` by `by` are `expected`, group
// by group.
inline void ExpectStats(HistoryReader& history, const HistoryQuery& query, StatsGrouping by,
                        const std::vector<ExpectedStats>& expected)
{
    QString error;
    const std::optional<std::vector<HistoryStats>> stats = history.Stats(query, by, &error);
    ASSERT_TRUE(stats) << qPrintable(error);
    ASSERT_EQ(stats->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const HistoryStats& got = (*stats)[i];
        const ExpectedStats& want = expected[i];
        SCOPED_TRACE(want.group);
        EXPECT_EQ(got.group, QString::fromLatin1(want.group));
        EXPECT_EQ(got.jobs, want.jobs);
        EXPECT_EQ(got.done, want.done);
        EXPECT_EQ(got.failed, want.failed);
        EXPECT_EQ(got.unfinished, want.unfinished);
        ASSERT_EQ(got.yieldPercent.has_value(), want.yield.has_value());
        if (want.yield) {
            EXPECT_NEAR(*got.yieldPercent, *want.yield, 1e-9);
        }
        EXPECT_EQ(got.medianSeconds, want.median);
    }
}

} // namespace halvo::test
