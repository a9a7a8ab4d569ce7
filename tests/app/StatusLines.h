#pragma once
// The status lines a run wrote to its descriptor, as a calling program reads
// them: one event a line.

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

namespace halvo::test {

// The lines of `status`, each without its end; nothing after the last end.
inline QList<QByteArray> StatusLinesOf(const QByteArray& status)
{
    QList<QByteArray> lines = status.split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// `wanted` are lines of `status` in this order, others in between allowed.
inline ::testing::AssertionResult StatusLinesInOrder(const QByteArray& status,
                                                     std::initializer_list<const char*> wanted)
{
    const QList<QByteArray> lines = StatusLinesOf(status);
    auto at = lines.begin();
    for (const char* line : wanted) {
        at = std::find(at, lines.end(), QByteArray(line));
        if (at == lines.end())
            return ::testing::AssertionFailure() << "no line \"" << line << "\" in its place in:\n"
                                                 << status.left(1000).constData();
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// How many lines of `status` are `line`, or begin with it when it ends in a space.
inline qsizetype StatusLineCount(const QByteArray& status, const QByteArray& line)
{
    const QList<QByteArray> lines = StatusLinesOf(status);
    return std::count_if(lines.begin(), lines.end(), [&line](const QByteArray& l) {
        return line.endsWith(' ') ? l.startsWith(line) : l == line;
    });
}

} // namespace halvo::test
