// The terminal board of a supervisor's standard output: plain lines off a
// terminal, rows redrawn in place on one. Its redraw waits on a timer of the
// machine's time, a tenth of a second.

#include "line/TerminalBoard.h"
#include "tests/support/MachineTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo {
namespace {

// Plain lines off a terminal; on one, the rows redrawn in place below the
// lines, a burst of changes drawn once, and nothing of a device obeyed.
TEST(TerminalBoardTest, RowsAreRedrawnInPlaceOnATerminalAndLinesArePlainElsewhere)
{
    std::string plainText;
    TerminalBoard plain(false, [&](std::string t) { plainText += t; });
    plain.setRows({QStringLiteral("sim-1  programming  10%")});
    plain.draw();
    plain.line(QStringLiteral("sim-1 done SIM\x1b[2J"));
    EXPECT_EQ(plainText, "sim-1 done SIM\\x1b[2J\n");

    std::vector<std::string> writes;
    TerminalBoard board(true, [&](std::string t) { writes.push_back(std::move(t)); });
    board.setRows({QStringLiteral("sim-1  start"), QStringLiteral("sim-2  start")});
    for (int p = 1; p <= 50; ++p)
        board.setRows({QStringLiteral("sim-1  programming %1%").arg(p), QStringLiteral("sim-2  \x07start")});
    EXPECT_TRUE(writes.empty()) << "drawn at once";
    ASSERT_TRUE(test::RunUntilOnMachineTime([&] { return !writes.empty(); }, TerminalBoard::kRedrawMs * 10));
    ASSERT_EQ(writes.size(), 1u) << "fifty changes, one redraw";
    EXPECT_EQ(writes[0], "\r\x1b[2Ksim-1  programming 50%\n\r\x1b[2Ksim-2  \\x07start\n");
    board.line(QStringLiteral("An amplifier arrived"));
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1], "\x1b[2A\x1b[JAn amplifier arrived\n");
    EXPECT_EQ(writes[2], "\r\x1b[2Ksim-1  programming 50%\n\r\x1b[2Ksim-2  \\x07start\n");
    board.setRows({QStringLiteral("sim-1  done"), QStringLiteral("sim-2  \x07start")});
    board.draw();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[3], "\x1b[2A\r\x1b[2Ksim-1  done\n\r\x1b[2Ksim-2  \\x07start\n");
    test::RunUntilOnMachineTime([] { return false; }, TerminalBoard::kRedrawMs * 2);
    EXPECT_EQ(writes.size(), 4u) << "nothing changed, nothing drawn";
}

} // namespace
} // namespace halvo
