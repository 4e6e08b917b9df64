#include "machine/video_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using machine::Cell;
using machine::VideoMemory;

constexpr int kColumns = 80;
constexpr int kRows = 25;

// Writes "row N" at the start of a row, N counting every line ever written.
void WriteLine(VideoMemory& memory, int row, int number) {
  const std::string text = "row " + std::to_string(number);
  for (int column = 0; column < static_cast<int>(text.size()); ++column) {
    memory.Write(column, row, {static_cast<std::uint8_t>(text[static_cast<std::size_t>(column)]), 0x07});
  }
}

std::string RowText(const VideoMemory& memory, int row) {
  std::string text;
  for (int column = 0; column < memory.columns(); ++column) {
    text.push_back(static_cast<char>(memory.Read(column, row).character));
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A terminal that scrolls: each new line at the bottom, the whole screen
// scrolled before it. Past 25 lines the stored rows have turned; more than
// twice round checks every turn.
TEST(VideoMemoryTest, WholeScreenScrollsKeepRowsInOrderThroughManyTurns) {
  VideoMemory memory(kColumns, kRows);
  for (int row = 0; row < kRows; ++row) WriteLine(memory, row, row);
  for (int line = kRows; line < 3 * kRows + 7; ++line) {
    memory.ScrollUp(0, 0, kColumns - 1, kRows - 1, 0x07);
    ASSERT_EQ(RowText(memory, kRows - 1), "") << "after line " << line;
    WriteLine(memory, kRows - 1, line);
    for (int row = 0; row < kRows; ++row) {
      ASSERT_EQ(RowText(memory, row), "row " + std::to_string(line - (kRows - 1) + row))
          << "row " << row << " after line " << line;
    }
  }
  EXPECT_EQ(memory.whole_screen_scrolls(), static_cast<std::uint64_t>(2 * kRows + 7));
}

TEST(VideoMemoryTest, WholeScreenScrollBlanksTheBottomRowInTheGivenAttribute) {
  VideoMemory memory(kColumns, kRows);
  for (int column = 0; column < kColumns; ++column) memory.Write(column, 0, {'x', 0x1E});
  for (int turn = 0; turn < kRows; ++turn) memory.ScrollUp(0, 0, kColumns - 1, kRows - 1, 0x30);
  // Row 0 went round to the bottom and came back blank in attribute 30h.
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      ASSERT_EQ(memory.Read(column, row), (Cell{' ', 0x30})) << column << "," << row;
    }
  }
}

// A window scroll after the stored rows have turned moves only the
// window's cells, and is not counted as a whole-screen scroll.
TEST(VideoMemoryTest, WindowScrollAfterTurnsMovesOnlyTheWindow) {
  VideoMemory memory(kColumns, kRows);
  for (int turn = 0; turn < 7; ++turn) memory.ScrollUp(0, 0, kColumns - 1, kRows - 1, 0x07);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      memory.Write(column, row, {static_cast<std::uint8_t>('A' + row), static_cast<std::uint8_t>(column)});
    }
  }
  memory.ScrollUp(10, 3, 19, 8, 0x70);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const bool inside = column >= 10 && column <= 19 && row >= 3 && row <= 8;
      Cell expected{static_cast<std::uint8_t>('A' + row), static_cast<std::uint8_t>(column)};
      if (inside && row < 8) expected.character = static_cast<std::uint8_t>('A' + row + 1);
      if (inside && row == 8) expected = {' ', 0x70};
      ASSERT_EQ(memory.Read(column, row), expected) << column << "," << row;
    }
  }
  EXPECT_EQ(memory.whole_screen_scrolls(), 7u);
}

TEST(VideoMemoryTest, ReadRowGivesTheCellsReadGivesAfterTurns) {
  VideoMemory memory(kColumns, kRows);
  for (int row = 0; row < kRows; ++row) WriteLine(memory, row, row);
  for (int turn = 0; turn < 11; ++turn) memory.ScrollUp(0, 0, kColumns - 1, kRows - 1, 0x07);
  std::vector<Cell> row_cells(kColumns);
  for (int row = 0; row < kRows; ++row) {
    memory.ReadRow(row, row_cells);
    for (int column = 0; column < kColumns; ++column) {
      ASSERT_EQ(row_cells[static_cast<std::size_t>(column)], memory.Read(column, row)) << column << "," << row;
    }
  }
  // A shorter span takes the row's first cells; a row off the screen leaves it.
  std::vector<Cell> start(3, Cell{'?', 0x00});
  memory.ReadRow(0, start);
  EXPECT_EQ(std::string({static_cast<char>(start[0].character), static_cast<char>(start[1].character),
                         static_cast<char>(start[2].character)}),
            "row");
  std::vector<Cell> untouched(3, Cell{'?', 0x00});
  memory.ReadRow(kRows, untouched);
  EXPECT_EQ(untouched[0], (Cell{'?', 0x00}));
}

// A row's stamp goes with the row through whole-screen scrolls, changes
// with every write into it (a window scroll writes each row it spans), and
// never names another row's content: all rows' stamps differ throughout.
TEST(VideoMemoryTest, RowStampsFollowTheirRowsAndChangeWithEveryWrite) {
  VideoMemory memory(kColumns, kRows);
  const auto all_differ = [&] {
    std::vector<std::uint64_t> stamps;
    for (int row = 0; row < kRows; ++row) stamps.push_back(memory.RowStamp(row));
    std::sort(stamps.begin(), stamps.end());
    return std::adjacent_find(stamps.begin(), stamps.end()) == stamps.end() && stamps.front() != 0;
  };
  EXPECT_TRUE(all_differ());
  std::vector<Cell> cells(kColumns);
  const std::uint64_t fifth = memory.RowStamp(5);
  EXPECT_EQ(memory.ReadRow(5, cells), fifth);
  memory.Write(0, 5, memory.Read(0, 5));  // the same content, still a write
  EXPECT_NE(memory.RowStamp(5), fifth);

  const std::uint64_t moved = memory.RowStamp(7);
  const std::uint64_t top = memory.RowStamp(0);
  for (int turn = 0; turn < kRows + 3; ++turn) {
    memory.ScrollUp(0, 0, kColumns - 1, kRows - 1, 0x07);
    ASSERT_TRUE(all_differ()) << "turn " << turn;
    if (turn == 2) {
      EXPECT_EQ(memory.RowStamp(4), moved);
      EXPECT_NE(memory.RowStamp(kRows - 3), top) << "the top row came back blank";
    }
  }
  const std::uint64_t inside = memory.RowStamp(10);
  const std::uint64_t outside = memory.RowStamp(12);
  memory.ScrollUp(20, 9, 30, 11, 0x07);
  EXPECT_NE(memory.RowStamp(10), inside);
  EXPECT_EQ(memory.RowStamp(12), outside);
  EXPECT_TRUE(all_differ());
  EXPECT_EQ(memory.RowStamp(kRows), 0u);
  EXPECT_EQ(memory.RowStamp(-1), 0u);
}

// A run of characters is the cells a Write of each would give: from its
// column on in its attribute, the part off the screen left out, a row off
// the screen untouched, and a new stamp only where a cell was written.
TEST(VideoMemoryTest, WriteRunIsAWriteOfEachCellOnTheScreen) {
  struct Case {
    int column;
    int row;
    std::string text;
  };
  const Case cases[] = {
      {10, 3, "Namerena"}, {-3, 4, "abcdef"}, {kColumns - 2, 5, "xyz"}, {-5, 6, "ab"},
      {kColumns, 7, "q"}, {0, kRows, "row"}, {0, -1, "row"}, {20, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row) + " " + c.text);
    VideoMemory by_run(kColumns, kRows);
    VideoMemory by_cell(kColumns, kRows);
    for (int turn = 0; turn < 3; ++turn) {  // the stored rows turned, as on a scrolled screen
      by_run.ScrollUp(0, 0, kColumns - 1, kRows - 1, 0x07);
      by_cell.ScrollUp(0, 0, kColumns - 1, kRows - 1, 0x07);
    }
    const std::uint64_t stamp = by_run.RowStamp(c.row);
    std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    by_run.WriteRun(c.column, c.row, bytes, 0x1E);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      by_cell.Write(c.column + static_cast<int>(i), c.row, {bytes[i], 0x1E});
    }
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        ASSERT_EQ(by_run.Read(column, row), by_cell.Read(column, row)) << column << "," << row;
      }
    }
    const bool wrote = c.row >= 0 && c.row < kRows && c.column < kColumns &&
                       c.column + static_cast<int>(bytes.size()) > 0 && !bytes.empty();
    EXPECT_EQ(by_run.RowStamp(c.row) != stamp, wrote);
  }
}

}  // namespace
