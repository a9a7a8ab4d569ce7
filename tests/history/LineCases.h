/*
 * Builds line updates with fixed contents, sends them through a publishing callable the test
 * supplies, and checks what a HistoryReader gives back. Port and Update make the inputs,
 * ReadLineOf turns a failed read into a test failure, and ExpectLineRoundTrip runs the sequence.
 * Its publishes build on the rows left by the ones before, so their order matters, and another
 * recently heard station in the same database would break the station counts.
 */
#pragma once
// The line's live state (history/LineState.h) written by one history and
// read back by another, the same on both engines: what a station publishes
// is what the line's page reads, text as it came.

#include "history/HistoryReader.h"
#include "history/LineState.h"
#include "tests/history/QtPrinters.h"

#include <QTimeZone>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace halvo {

// GoogleTest finds this by argument-dependent lookup, so it stands in halvo and not in
// halvo::test. An unset number prints as "-", which keeps a missing percent apart from 0.
inline void PrintTo(const LivePort& p, std::ostream* os)
{
    *os << p.port.toStdString() << ' ' << p.state.toStdString() << ' ' << p.phase.toStdString() << " percent "
        << (p.percent ? std::to_string(*p.percent) : "-") << " usb " << p.usbSerial.toStdString() << " result "
        << (p.result ? std::to_string(*p.result) : "-") << " started "
        << p.jobStarted.toString(Qt::ISODateWithMs).toStdString() << " seconds "
        << (p.jobSeconds ? std::to_string(*p.jobSeconds) : "-");
}

} // namespace halvo

namespace halvo::test {

// A USB serial string that would run script were it ever taken for markup.
inline const QString kHostileSerial = QStringLiteral("<img src=x onerror=alert(1)>");

// Result and job seconds stay unset unless the caller fills them in, and a percent left out stays
// null rather than becoming 0.
inline LivePort Port(const QString& port, const QString& state, std::optional<int> percent = {})
{
    LivePort p;
    p.port = port;
    p.state = state;
    p.phase = QStringLiteral("programming");
    p.percent = percent;
    p.usbSerial = kHostileSerial;
    // Whole seconds in UTC, so the text read back is exact on any machine; one second after the
    // shift's start, so that mixing up the two times would show.
    p.jobStarted = QDateTime(QDate(2024, 3, 5), QTime(10, 0, 1), QTimeZone::utc());
    return p;
}

inline LineUpdate Update(std::vector<LivePort> ports, bool newShift = false, bool ended = false)
{
    LineUpdate u;
    // The quotes and the semicolon would end a string literal if the name were pasted into SQL
    // text.
    u.station.station = QStringLiteral("line-'1\"; DROP TABLE jobs; --");
    u.station.shift = QStringLiteral("station");
    u.station.filePath = QStringLiteral("/srv/fw/<b>amp</b>.s");
    u.station.fileCrc = QStringLiteral("D4E0");
    u.station.shiftStarted = QDateTime(QDate(2024, 3, 5), QTime(10, 0, 0), QTimeZone::utc());
    u.station.done = 3;
    u.station.failed = 1;
    // 42.5 has an exact binary form, so the value read back can be compared with plain equality.
    u.station.perHour = 42.5;
    u.station.ended = ended;
    u.ports = std::move(ports);
    u.newShift = newShift;
    return u;
}

inline LineState ReadLineOf(HistoryReader& reader)
{
    QString error;
    std::optional<LineState> line = reader.ReadLine(24, &error);
    EXPECT_TRUE(line) << qPrintable(error);
    // An empty state in place of a missing one lets the caller go on to its own size checks
    // without dereferencing an empty optional.
    return line.value_or(LineState{});
}

// `publish` writes an update through the history under test; `reader` reads
// the same database.
template <typename Publish> void ExpectLineRoundTrip(Publish&& publish, HistoryReader& reader)
{
    ASSERT_TRUE(publish(Update({}, true)));
    ASSERT_TRUE(publish(Update({Port(QStringLiteral("sim-1"), QStringLiteral("working"), 30),
                                Port(QStringLiteral("sim-2"), QStringLiteral("empty"))})));
    // The third update names sim-2 alone, so sim-1 must survive from the second one, still at 30
    // percent.
    LivePort failed = Port(QStringLiteral("sim-2"), QStringLiteral("failed"), 100);
    failed.result = -3;
    failed.jobSeconds = 12.5;
    ASSERT_TRUE(publish(Update({failed})));

    LineState line = ReadLineOf(reader);
    EXPECT_TRUE(line.published);
    ASSERT_EQ(line.stations.size(), 1u);
    const LineStationState& s = line.stations[0];
    EXPECT_EQ(s.station.station, QStringLiteral("line-'1\"; DROP TABLE jobs; --"));
    EXPECT_EQ(s.station.shift, QStringLiteral("station"));
    EXPECT_EQ(s.station.filePath, QStringLiteral("/srv/fw/<b>amp</b>.s"));
    EXPECT_EQ(s.station.fileCrc, QStringLiteral("D4E0"));
    EXPECT_EQ(s.shiftStarted, QStringLiteral("2024-03-05T10:00:00Z"));
    EXPECT_EQ(s.station.done, 3);
    EXPECT_EQ(s.station.failed, 1);
    EXPECT_EQ(s.station.perHour, 42.5);
    EXPECT_FALSE(s.station.ended);
    EXPECT_TRUE(s.ended.isEmpty());
    EXPECT_FALSE(s.heartbeat.isEmpty());
    EXPECT_GE(s.secondsSinceHeartbeat, 0);
    EXPECT_LE(s.secondsSinceHeartbeat, 5) << "the heartbeat is the database's now";
    ASSERT_EQ(s.ports.size(), 2u);
    EXPECT_EQ(s.ports[0].port, Port(QStringLiteral("sim-1"), QStringLiteral("working"), 30));
    EXPECT_EQ(s.ports[0].jobStarted, QStringLiteral("2024-03-05T10:00:01Z"));
    EXPECT_EQ(s.ports[1].port, failed) << "a port's row is replaced, never added";
    EXPECT_EQ(s.ports[1].port.usbSerial, kHostileSerial);

    // The end of the shift; a new shift clears what the last one left.
    ASSERT_TRUE(publish(Update({}, false, true)));
    line = ReadLineOf(reader);
    ASSERT_EQ(line.stations.size(), 1u);
    EXPECT_TRUE(line.stations[0].station.ended);
    EXPECT_FALSE(line.stations[0].ended.isEmpty());
    // The ending update carried no ports and no new shift, so both earlier rows remain.
    EXPECT_EQ(line.stations[0].ports.size(), 2u);
    // With the new shift flag set, the two old ports go before sim-9 is stored: one row is left,
    // not three, and the ended mark is gone too.
    ASSERT_TRUE(publish(Update({Port(QStringLiteral("sim-9"), QStringLiteral("working"), 0)}, true)));
    line = ReadLineOf(reader);
    ASSERT_EQ(line.stations.size(), 1u);
    EXPECT_FALSE(line.stations[0].station.ended);
    ASSERT_EQ(line.stations[0].ports.size(), 1u);
    EXPECT_EQ(line.stations[0].ports[0].port.port, QStringLiteral("sim-9"));
}

} // namespace halvo::test
