/*
 * Tests RenderTable, which turns a TableState into lines for a terminal of a given size. There are
 * two lines before the kTableRows rows and one after, each exactly as wide as the terminal, and
 * each row carries an ANSI colour chosen by its colour value. A terminal below kTableMinRows or
 * kTableMinColumns gets no lines at all.
 */
#include "app/cli/terminal_view.h"

#include <gtest/gtest.h>

#include <regex>

namespace prov {
namespace {

// Strips SGR escape sequences so widths count only visible characters.
std::string Plain(const std::string& line) {
    return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(RenderTable, FillsEachLineToTheTerminalWidthWithTheRowsColours) {
    TableState state;
    state.location[0] = "1-1-1";
    state.status[0] = "Done";
    // Colour 1 gives a green background (42m) and 2 a red one (41m); rows left at the default get
    // no code.
    state.colour[0] = 1;
    state.location[4] = "1-2-1";
    // A status far longer than 80 columns checks that lines are cut to the width as well as
    // padded.
    state.status[4] = "Failed: permanent attributes not written, and a long tail of words";
    state.colour[4] = 2;
    state.counters[0] = "00001";
    state.counters[1] = "00001";
    state.counters[2] = "00002";
    for (int columns : {80, 132}) {
        SCOPED_TRACE(columns);
        std::vector<std::string> lines = RenderTable(state, {24, columns});
        ASSERT_EQ(lines.size(), 2u + kTableRows + 1);
        for (const std::string& line : lines) {
            EXPECT_EQ(Plain(line).size(), static_cast<size_t>(columns)) << Plain(line);
        }
        EXPECT_EQ(Plain(lines[0]).rfind("success 00001  failure 00001  total 00002", 0), 0u);
        // The row number, location and status are laid out in fixed columns.
        EXPECT_EQ(Plain(lines[2]).rfind(" 1  1-1-1        Done", 0), 0u);
        EXPECT_NE(lines[2].find("42m"), std::string::npos);     // green
        EXPECT_NE(lines[6].find("41m"), std::string::npos);     // red
        // lines[3] is the second row, which has no colour set.
        EXPECT_EQ(lines[3].find("\x1b[3"), std::string::npos);  // no colour
    }
}

TEST(RenderTable, ATerminalTooSmallGetsNoTable) {
    TableState state;
    for (TerminalSize size :
         {TerminalSize{kTableMinRows - 1, 80}, TerminalSize{24, 59}, TerminalSize{0, 0}}) {
        SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.columns));
        EXPECT_TRUE(RenderTable(state, size).empty());
    }
    // The exact minimum still renders, so both limits are inclusive.
    EXPECT_FALSE(RenderTable(state, {kTableMinRows, kTableMinColumns}).empty());
}

}  // namespace
}  // namespace prov
