// When a simulated amplifier is on the bus: its knobs and the journal replayed
// to a moment, as every process of a run replays them.

#include "sim/SimSchedule.h"
#include "SimTestHost.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvo::sim::test {
namespace {

using Kind = BusEvent::Kind;

TEST(SimScheduleJournal, LinesReadBackAsWritten)
{
    // Moment, program, kind, amplifier. Ended concerns a program and not one amplifier, so its
    // number is 0 and its line has no fourth word.
    const BusEvent events[] = {
        {1500, "4711.1", Kind::Restart, 2},
        {0, "4711.12", Kind::Left, 64},
        {-3, "1.1", Kind::Plugged, 1},
        {86400000, "99999.3", Kind::Taken, 7},
        {9000, "4711.1", Kind::Ended, 0},
    };
    const char* const lines[] = {
        "1500 4711.1 restart 2", "0 4711.12 left 64", "-3 1.1 plugged 1", "86400000 99999.3 taken 7",
        "9000 4711.1 ended",
    };
    // Events and lines are paired by index, so a new event needs its line at the same place in the
    // other table.
    for (size_t i = 0; i < std::size(events); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(events[i].text(), lines[i]);
        EXPECT_EQ(BusEvent::Parse(lines[i]), events[i]);
    }

    // A line cut short by a writer still at work, or one that is no event.
    for (const char* bad : {"", "1500", "1500 4711.1", "1500 4711.1 restart", "1500 4711.1 restart 0",
                            "1500 4711.1 restart x", "x 4711.1 restart 2", "1500 4711.1 rebooted 2",
                            "1500 4711.1 ended 2", "1500 4711.1 taken 2 3", "15.5 4711.1 left 2"}) {
        SCOPED_TRACE(bad);
        // Amplifier 0 is refused for a restart because amplifiers count from 1, and a number after
        // ended is refused because that kind takes none.
        EXPECT_FALSE(BusEvent::Parse(bad));
    }
}

// What the bus shows of one amplifier at a moment.
struct Seen {
    int64_t atMs;
    bool present;
    // Counts arrivals on the bus, returns from a restart included. It is 0 before the first one
    // and keeps its value while the amplifier is away.
    int attachment;
    // Counts plug-ins only: a restart goes from 1, 1 to 2, 1, a re-plug to 2, 2. Plugging in by
    // hand during a restart just ends the wait and does not count as a new one.
    int plugIn;
    // The next change that will come by itself, with no further journal line; empty when there is
    // none.
    std::optional<int64_t> next;
    // Programs that took this plug-in and have not ended. The default lets rows without a holder
    // leave it out.
    std::vector<std::string> holders = {};
};

TEST(SimScheduleView, KnobsAndJournalReplayedToAMoment)
{
    struct Case {
        const char* what;
        const char* knobs;
        std::vector<const char*> journal;
        std::vector<Seen> seen;
    };
    const std::optional<int64_t> never;
    // With replugs=2 and both delays 100, the job ending at 50 gives out at 150 and back at 250,
    // the one ending at 350 gives out at 450 and back at 550, and the one ending at 650 gives out
    // at 750 for good. The delay before unplugging runs from the last holder's end, or from the
    // return if the amplifier was restarting then: back at 2000, out at 2500.
    const Case cases[] = {
        {"there from the start", "1", {}, {{0, true, 1, 1, never}, {86400000, true, 1, 1, never}}},
        {"plugged in late", "arrive=500", {},
         {{0, false, 0, 0, 500}, {499, false, 0, 0, 500}, {500, true, 1, 1, never}}},
        {"absent until plugged in by hand", "absent", {"300 9.1 plugged 1"},
         {{299, false, 0, 0, never}, {300, true, 1, 1, never}}},
        {"a restart: away, then back as a new arrival of the same plug-in", "restart-delay=1000",
         {"1000 9.1 restart 1"},
         {{999, true, 1, 1, never}, {1000, false, 1, 1, 2000}, {1999, false, 1, 1, 2000}, {2000, true, 2, 1, never}}},
        {"a restart of no delay", "restart-delay=0", {"1000 9.1 restart 1"}, {{1000, true, 2, 1, never}}},
        {"plugged in by hand while it restarts: back at once", "restart-delay=1000",
         {"0 9.1 restart 1", "300 9.1 plugged 1"}, {{300, true, 2, 1, never}, {5000, true, 2, 1, never}}},
        {"never taken: the operator waits for a job", "unplug-after=500", {}, {{86400000, true, 1, 1, never}}},
        {"taken by a program still running", "unplug-after=500", {"100 9.1 taken 1"},
         {{86400000, true, 1, 1, never, {"9.1"}}}},
        {"taken, the program ended: pulled out", "unplug-after=500", {"100 9.1 taken 1", "3000 9.1 ended"},
         {{2999, true, 1, 1, never, {"9.1"}}, {3000, true, 1, 1, 3500}, {3499, true, 1, 1, 3500},
          {3500, false, 1, 1, never}}},
        {"pulled out as soon as the job ended", "unplug-after=0", {"100 9.1 taken 1", "3000 9.1 ended"},
         {{3000, false, 1, 1, never}}},
        {"two programs: the later end counts", "unplug-after=500",
         {"100 9.1 taken 1", "200 8.1 taken 1", "1000 9.1 ended", "4000 8.1 ended"},
         {{1000, true, 1, 1, never, {"8.1"}}, {4499, true, 1, 1, 4500}, {4500, false, 1, 1, never}}},
        {"ended while restarting: counted from the return", "restart-delay=1000,unplug-after=500",
         {"100 9.1 taken 1", "1000 9.1 restart 1", "1200 9.1 ended"},
         {{1999, false, 1, 1, 2000}, {2000, true, 2, 1, 2500}, {2500, false, 2, 1, never}}},
        {"a program that took it before it was there holds nothing", "arrive=500,unplug-after=100",
         {"100 9.1 taken 1", "200 9.1 ended"}, {{500, true, 1, 1, never}, {86400000, true, 1, 1, never}}},
        {"re-plugged once by default", "unplug-after=500,replug-after=300",
         {"100 9.1 taken 1", "1000 9.1 ended", "2000 8.1 taken 1", "2500 8.1 ended"},
         {{1500, false, 1, 1, 1800}, {1800, true, 2, 2, never}, {2999, true, 2, 2, 3000},
          {3000, false, 2, 2, never}}},
        {"re-plugged as often as replugs says", "unplug-after=100,replug-after=100,replugs=2",
         {"0 9.1 taken 1", "50 9.1 ended", "300 8.1 taken 1", "350 8.1 ended", "600 7.1 taken 1", "650 7.1 ended"},
         {{150, false, 1, 1, 250}, {250, true, 2, 2, never}, {450, false, 2, 2, 550}, {550, true, 3, 3, never},
          {750, false, 3, 3, never}, {86400000, false, 3, 3, never}}},
        {"never re-plugged: replugs=0", "unplug-after=100,replug-after=100,replugs=0",
         {"0 9.1 taken 1", "50 9.1 ended"}, {{150, false, 1, 1, never}}},
        {"pulled out mid-job and re-plugged: the old job does not hold the new plug-in",
         "unplug-after=100,replug-after=300",
         {"100 9.1 taken 1", "200 9.1 left 1", "600 8.1 taken 1", "700 8.1 ended"},
         {{200, false, 1, 1, 500, {"9.1"}}, {500, true, 2, 2, never}, {600, true, 2, 2, never, {"8.1"}},
          {700, true, 2, 2, 800}, {800, false, 2, 2, never}}},
        {"unplugged by hand, never back without replug-after", "1", {"200 9.1 left 1"},
         {{86400000, false, 1, 1, never}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " [" + c.knobs + "]");
        const std::vector<SimOptions> set{Knobs(c.knobs)};
        for (const Seen& s : c.seen) {
            SCOPED_TRACE("at " + std::to_string(s.atMs) + " ms");
            // What a process knows at that moment: the lines written so far.
            std::vector<BusEvent> journal;
            for (const char* line : c.journal) {
                auto e = BusEvent::Parse(line);
                ASSERT_TRUE(e) << line;
                // An event at the very moment asked about counts already: a restart written at
                // 1000 shows the amplifier away at 1000.
                if (e->atMs <= s.atMs)
                    journal.push_back(*e);
            }
            // Each moment is replayed from the beginning, with nothing carried over from the one
            // before, so the moments of a row do not depend on each other.
            const BusView view = ViewBus(set, journal, s.atMs);
            ASSERT_EQ(view.amps.size(), 1u);
            EXPECT_EQ(view.amps[0], (Presence{s.present, s.attachment, s.plugIn, s.holders}));
            EXPECT_EQ(view.nextChangeMs, s.next);
        }
    }
}

TEST(SimScheduleView, AmplifiersOfASetEachOnTheirOwn)
{
    // unplug-after holds for all three amplifiers, the other two knobs for one each, so every
    // amplifier follows a different course.
    const auto set = KnobSet("amps=3,unplug-after=100,2:arrive=700,3:restart-delay=50");
    // One program took amplifiers 1 and 3; its end lets go of both. Amplifier
    // 3 restarted meanwhile.
    const std::vector<BusEvent> journal = {
        {10, "9.1", Kind::Taken, 1},
        {20, "9.1", Kind::Taken, 3},
        {30, "9.1", Kind::Restart, 3},
        {400, "9.1", Kind::Ended, 0},
    };
    BusView view = ViewBus(set, journal, 400);
    EXPECT_EQ(view.amps[0], (Presence{true, 1, 1, {}}));
    EXPECT_EQ(view.amps[1], (Presence{false, 0, 0, {}}));
    // Away at 30 and back at 80, hence the second arrival of the same plug-in. The hold taken at
    // 20 outlasts the restart; otherwise the end at 400 would not lead to the unplugging checked
    // below.
    EXPECT_EQ(view.amps[2], (Presence{true, 2, 1, {}}));
    // Amplifiers 1 and 3 go at 400 + 100 = 500, amplifier 2 arrives at 700.
    EXPECT_EQ(view.nextChangeMs, 500) << "the earliest change of any amplifier";

    // The journal stays as it was: what happens at 500 and 700 follows from the knobs and the
    // lines already written.
    view = ViewBus(set, journal, 500);
    EXPECT_FALSE(view.amps[0].present);
    EXPECT_FALSE(view.amps[2].present);
    EXPECT_EQ(view.nextChangeMs, 700);
    view = ViewBus(set, journal, 700);
    EXPECT_EQ(view.amps[1], (Presence{true, 1, 1, {}})) << "its own arrival, untouched by the others";
    // Nothing is left to come. Amplifiers 1 and 3 have no replug-after, and amplifier 2 was never
    // taken, so its unplug-after does not start.
    EXPECT_EQ(view.nextChangeMs, std::nullopt);
}

} // namespace
} // namespace halvo::sim::test
