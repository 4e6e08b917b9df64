#include "host/terminal/frame_composer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "host/terminal/terminfo.h"
#include "machine/video_memory.h"

namespace {

using host::FrameComposer;
using host::TerminalCapabilities;
using machine::VideoMemory;

void FillRows(VideoMemory& memory) {
  for (int row = 0; row < memory.rows(); ++row) {
    for (int column = 0; column < memory.columns(); ++column) {
      memory.Write(column, row, {static_cast<std::uint8_t>('A' + (row + column) % 26), 0x07});
    }
  }
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(FrameComposerTest, UnchangedMemoryComposesNothing) {
  VideoMemory memory(80, 25);
  FillRows(memory);
  FrameComposer composer(TerminalCapabilities::Ansi(), {80, 25}, memory);
  EXPECT_FALSE(composer.Compose(memory).empty());
  EXPECT_EQ(composer.Compose(memory), "");
  memory.Write(3, 3, {'#', 0x07});
  EXPECT_NE(composer.Compose(memory).find('#'), std::string::npos);
  EXPECT_EQ(composer.Compose(memory), "");
  // Writing what is already there changes nothing on the terminal.
  memory.Write(3, 3, {'#', 0x07});
  EXPECT_EQ(composer.Compose(memory), "");
}

TEST(FrameComposerTest, OneChangedCellCostsAnAddressAndItsGlyph) {
  const TerminalCapabilities caps = TerminalCapabilities::Ansi();
  VideoMemory memory(80, 25);
  FillRows(memory);
  FrameComposer composer(caps, {80, 25}, memory);
  composer.Compose(memory);
  memory.Write(40, 10, {'#', 0x07});
  const std::string frame = composer.Compose(memory);
  EXPECT_NE(frame.find(caps.CursorAddress(10, 40) + "#"), std::string::npos) << frame;
  EXPECT_LT(frame.size(), 40u) << frame;
}

TEST(FrameComposerTest, WholeScreenScrollMovesTheTerminalInsteadOfRedrawing) {
  const TerminalCapabilities caps = TerminalCapabilities::Ansi();
  VideoMemory memory(80, 25);
  FillRows(memory);
  FrameComposer composer(caps, {80, 25}, memory);
  const std::size_t full_frame = composer.Compose(memory).size();
  for (int line = 0; line < 3; ++line) {
    memory.ScrollUp(0, 0, 79, 24, 0x07);
    for (int column = 0; column < 80; ++column) memory.Write(column, 24, {static_cast<std::uint8_t>('0' + line), 0x07});
  }
  const std::string frame = composer.Compose(memory);
  EXPECT_EQ(composer.terminal_scrolls(), 1u);
  EXPECT_NE(frame.find(caps.CursorAddress(24, 0) + "\n\n\n"), std::string::npos);
  // The three new rows (two of them still on the screen) and little else.
  EXPECT_LT(frame.size(), 3 * 80 + 100u);
  EXPECT_GT(full_frame, 25 * 80u);
}

TEST(FrameComposerTest, ScrollsAsManyRowsAsTheScreenOrMoreRedraw) {
  VideoMemory memory(80, 25);
  FillRows(memory);
  FrameComposer composer(TerminalCapabilities::Ansi(), {80, 25}, memory);
  composer.Compose(memory);
  for (int line = 0; line < 25; ++line) memory.ScrollUp(0, 0, 79, 24, 0x07);
  const std::string frame = composer.Compose(memory);
  EXPECT_EQ(composer.terminal_scrolls(), 0u);
  EXPECT_EQ(Count(frame, "\n"), 0u);
}

TEST(FrameComposerTest, TallerTerminalScrollsOnlyTheRowsOfTheMemory) {
  const TerminalCapabilities caps = TerminalCapabilities::Ansi();
  VideoMemory memory(80, 25);
  FillRows(memory);
  FrameComposer composer(caps, {80, 30}, memory);
  composer.Compose(memory);
  memory.ScrollUp(0, 0, 79, 24, 0x07);
  const std::string frame = composer.Compose(memory);
  const std::size_t region = frame.find(caps.ScrollRegion(0, 24));
  const std::size_t whole = frame.find(caps.ScrollRegion(0, 29));
  ASSERT_NE(region, std::string::npos) << frame;
  ASSERT_NE(whole, std::string::npos) << frame;
  EXPECT_LT(region, frame.find('\n'));
  EXPECT_LT(frame.find('\n'), whole);
}

TEST(FrameComposerTest, EachNewBeepRingsOnce) {
  for (const int beeps : {1, 3}) {
    SCOPED_TRACE(beeps);
    VideoMemory memory(80, 25);
    FrameComposer composer(TerminalCapabilities::Ansi(), {80, 25}, memory);
    composer.Compose(memory);
    for (int i = 0; i < beeps; ++i) memory.Beep();
    EXPECT_EQ(Count(composer.Compose(memory), "\a"), static_cast<std::size_t>(beeps));
    EXPECT_EQ(Count(composer.Compose(memory), "\a"), 0u);
  }
}

TEST(FrameComposerTest, FinishLeavesTheCursorWhereAPromptBelongs) {
  const TerminalCapabilities caps = TerminalCapabilities::Ansi();
  struct Case {
    machine::CursorPosition cursor;
    std::string ending;  // what the last bytes must be
  };
  const Case cases[] = {
      {{10, 20}, caps.reset_attributes + caps.CursorAddress(21, 0) + caps.show_cursor},
      {{0, 7}, caps.CursorAddress(7, 0) + caps.reset_attributes + caps.show_cursor},
      {{5, 24}, caps.reset_attributes + caps.CursorAddress(24, 0) + "\n" + caps.show_cursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.row);
    VideoMemory memory(80, 25);
    FrameComposer composer(caps, {80, 25}, memory);
    composer.Compose(memory);
    memory.SetCursor(c.cursor);
    const std::string end = composer.Finish(memory);
    ASSERT_GE(end.size(), c.ending.size());
    EXPECT_EQ(end.substr(end.size() - c.ending.size()), c.ending);
  }
}

TEST(FrameComposerTest, BottomRightCellIsLeftOutWhereWritingItScrolls) {
  for (const bool deferred_wrap : {true, false}) {
    SCOPED_TRACE(deferred_wrap);
    TerminalCapabilities caps = TerminalCapabilities::Ansi();
    caps.deferred_wrap = deferred_wrap;
    VideoMemory memory(80, 25);
    FrameComposer composer(caps, {80, 25}, memory);
    composer.Compose(memory);
    memory.Write(78, 24, {'<', 0x07});
    memory.Write(79, 24, {'#', 0x07});
    const std::string frame = composer.Compose(memory);
    EXPECT_NE(frame.find('<'), std::string::npos);
    EXPECT_EQ(frame.find('#') != std::string::npos, deferred_wrap);
  }
}

// The screen keeps its size when the terminal's changes. A smaller
// terminal shows the rows that end at the cursor's, so the newest line
// stays in view, and the left columns; a larger one the top left corner.
TEST(FrameComposerTest, SmallerTerminalShowsTheRowsThatEndAtTheCursor) {
  const TerminalCapabilities caps = TerminalCapabilities::Ansi();
  VideoMemory memory(80, 25);
  FrameComposer composer(caps, {60, 20}, memory);
  composer.Compose(memory);
  memory.Write(70, 5, {'#', 0x07});  // beyond the columns shown
  memory.Write(5, 2, {'@', 0x07});   // above the rows shown
  memory.Write(5, 22, {'%', 0x07});
  memory.SetCursor({70, 22});
  const std::string frame = composer.Compose(memory);
  EXPECT_EQ(frame.find('#'), std::string::npos);
  EXPECT_EQ(frame.find('@'), std::string::npos);
  // Memory rows 3 to 22 are the terminal's 0 to 19.
  EXPECT_NE(frame.find(caps.CursorAddress(19, 5) + "%"), std::string::npos) << frame;
  // The cursor stays on the terminal, in its last column.
  EXPECT_NE(frame.find(caps.CursorAddress(19, 59)), std::string::npos);
  // At the end the cursor goes below the last drawn row.
  EXPECT_NE(composer.Finish(memory).find(caps.CursorAddress(19, 0) + caps.scroll_up), std::string::npos);
}

TEST(FrameComposerTest, ViewFollowsTheCursorDownAndResizeRedrawsInFull) {
  const TerminalCapabilities caps = TerminalCapabilities::Ansi();
  VideoMemory memory(80, 25);
  FrameComposer composer(caps, {80, 10}, memory);
  for (int row = 0; row < 25; ++row) memory.Write(0, row, {static_cast<std::uint8_t>('A' + row), 0x07});
  memory.SetCursor({0, 4});
  std::string frame = composer.Compose(memory);
  EXPECT_NE(frame.find(caps.CursorAddress(9, 0) + "J"), std::string::npos) << "rows 0 to 9 shown";
  memory.SetCursor({0, 12});
  frame = composer.Compose(memory);
  // Rows 3 to 12 now: the terminal scrolls three rows and draws the new ones.
  EXPECT_NE(frame.find(caps.CursorAddress(9, 0) + "M"), std::string::npos) << frame;
  EXPECT_EQ(composer.terminal_scrolls(), 1u);

  // Back to the full size: cleared, every row of memory drawn where it is.
  composer.Resize({100, 30});
  frame = composer.Compose(memory);
  EXPECT_NE(frame.find(caps.erase_screen), std::string::npos);
  EXPECT_NE(frame.find(caps.CursorAddress(24, 0) + "Y"), std::string::npos) << frame;
  EXPECT_EQ(composer.Compose(memory), "");
  // At the end the cursor goes below its row where it shows on the terminal.
  memory.SetCursor({5, 24});
  EXPECT_NE(composer.Finish(memory).find(caps.CursorAddress(25, 0)), std::string::npos);
}

// Each cell's glyph goes out in the terminal's charset: an 8-bit terminal
// gets its own byte or "?", never the bytes of UTF-8, whose 9Fh (in sharp
// s) an 8-bit terminal takes as a control that swallows what follows.
TEST(FrameComposerTest, CellsGoOutInTheTerminalsCharset) {
  struct CharsetCase {
    const char* charset;
    std::string expected;
  };
  const CharsetCase cases[] = {
      {"UTF-8", "\xC3\xBC\xC3\x9F\xC2\xB0" "2 st.Celsia \xE2\x95\x94"},
      {"ISO-8859-1", "\xFC\xDF\xB0" "2 st.Celsia ?"},
      {"ISO-8859-2", "\xFC\xDF\xB0" "2 st.Celsia ?"},
      {"ANSI_X3.4-1968", "???2 st.Celsia ?"},
  };
  for (const CharsetCase& c : cases) {
    SCOPED_TRACE(c.charset);
    TerminalCapabilities caps = TerminalCapabilities::Ansi();
    caps.charset = host::TerminalCharset::Named(c.charset);
    VideoMemory memory(80, 25);
    const std::string text = "\x81\xE1\xF8" "2 st.Celsia \xC9";
    for (std::size_t i = 0; i < text.size(); ++i) {
      memory.Write(static_cast<int>(i), 3, {static_cast<std::uint8_t>(text[i]), 0x07});
    }
    FrameComposer composer(caps, {80, 25}, memory);
    const std::string frame = composer.Compose(memory);
    EXPECT_NE(frame.find(caps.CursorAddress(3, 0) + c.expected), std::string::npos) << frame;
    if (caps.charset.kind() == host::TerminalCharset::Kind::kSingleByte) {
      EXPECT_EQ(std::count_if(frame.begin(), frame.end(),
                              [](char byte) { return static_cast<unsigned char>(byte) >= 0x80 &&
                                                     static_cast<unsigned char>(byte) < 0xA0; }),
                0);
    }
  }
}

// What an ANSI terminal makes of a frame, as far as the composer uses it
// with the plain capabilities: cursor addresses, erasing, scroll regions
// and line feeds, and the glyphs of printable ASCII. Attributes, the
// cursor's visibility and beeps leave the cells as they are.
class AnsiScreen {
 public:
  AnsiScreen(int columns, int rows)
      : columns_(columns), rows_(rows), bottom_(rows - 1), cells_(static_cast<std::size_t>(columns * rows), ' ') {}

  void Apply(const std::string& frame) {
    for (std::size_t at = 0; at < frame.size(); ++at) {
      const char byte = frame[at];
      if (byte == '\x1b' && at + 1 < frame.size() && frame[at + 1] == '[') {
        std::size_t end = at + 2;
        while (end < frame.size() && !(frame[end] >= '@' && frame[end] <= '~')) ++end;
        ASSERT_LT(end, frame.size()) << "a sequence cut short";
        Sequence(frame.substr(at + 2, end - at - 2), frame[end]);
        at = end;
      } else if (byte == '\n') {
        if (row_ == bottom_) {
          ScrollRegionUp();
        } else if (row_ + 1 < rows_) {
          ++row_;
        }
      } else if (byte == '\r') {
        column_ = 0;
      } else if (byte >= ' ' && byte <= '~') {
        if (column_ >= columns_) {  // the wrap the last column left pending
          column_ = 0;
          if (row_ == bottom_) ScrollRegionUp(); else if (row_ + 1 < rows_) ++row_;
        }
        cells_[static_cast<std::size_t>(row_ * columns_ + column_)] = byte;
        ++column_;
      } else {
        ASSERT_EQ(byte, '\a') << "a byte the model does not know: " << static_cast<int>(byte);
      }
    }
  }

  char At(int column, int row) const { return cells_[static_cast<std::size_t>(row * columns_ + column)]; }

 private:
  void Sequence(const std::string& parameters, char final_byte) {
    if (!parameters.empty() && parameters[0] == '?') return;  // the cursor shown or hidden
    std::vector<int> numbers;
    int number = 0;
    bool any = false;
    for (const char c : parameters) {
      if (c == ';') {
        numbers.push_back(any ? number : 0);
        number = 0;
        any = false;
      } else {
        number = number * 10 + (c - '0');
        any = true;
      }
    }
    numbers.push_back(any ? number : 0);
    const auto nth = [&](std::size_t i, int otherwise) {
      return i < numbers.size() && numbers[i] != 0 ? numbers[i] : otherwise;
    };
    switch (final_byte) {
      case 'H':
        row_ = nth(0, 1) - 1;
        column_ = nth(1, 1) - 1;
        break;
      case 'J':
        std::fill(cells_.begin(), cells_.end(), ' ');
        break;
      case 'K':
        for (int c = column_; c < columns_; ++c) cells_[static_cast<std::size_t>(row_ * columns_ + c)] = ' ';
        break;
      case 'r':
        top_ = nth(0, 1) - 1;
        bottom_ = nth(1, rows_) - 1;
        row_ = 0;
        column_ = 0;
        break;
      case 'm':
        break;
      default:
        FAIL() << "a sequence the model does not know: " << parameters << final_byte;
    }
  }

  void ScrollRegionUp() {
    const auto start = cells_.begin() + static_cast<std::ptrdiff_t>(top_) * columns_;
    const auto end = cells_.begin() + static_cast<std::ptrdiff_t>(bottom_ + 1) * columns_;
    std::move(start + columns_, end, start);
    std::fill(end - columns_, end, ' ');
  }

  int columns_;
  int rows_;
  int top_ = 0;
  int bottom_;
  int row_ = 0;
  int column_ = 0;
  std::vector<char> cells_;
};

// Frames after every kind of change the program makes (cells, rewrites of
// what a cell holds already, whole-screen and window scrolls, the cursor
// moving a smaller terminal's view) and redraws after a resize, in random
// order, always take the terminal to what memory holds: a row the composer
// takes as unchanged must be so, wherever the scrolls have moved it.
TEST(FrameComposerTest, RandomChangesAlwaysEndAsMemoryShows) {
  const host::TerminalSize sizes[] = {{80, 25}, {80, 10}, {60, 25}, {80, 30}};
  for (const host::TerminalSize size : sizes) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    VideoMemory memory(80, 25);
    FrameComposer composer(TerminalCapabilities::Ansi(), size, memory);
    AnsiScreen screen(size.columns, size.rows);
    std::mt19937 random(1234);
    const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
    const auto letter = [&] { return static_cast<std::uint8_t>(pick(3) == 0 ? ' ' : 'a' + pick(26)); };
    int checks = 0;
    for (int step = 0; step < 4000; ++step) {
      switch (pick(11)) {
        case 0:
        case 1:
          memory.ScrollUp(0, 0, 79, 24, 0x07);
          break;
        case 2: {
          const int top = pick(24);
          const int left = pick(79);
          memory.ScrollUp(left, top, left + pick(80 - left), top + pick(25 - top), 0x07);
          break;
        }
        case 3: {
          // What the cell holds already: its row's content stays the same.
          const int column = pick(80);
          const int row = pick(25);
          memory.Write(column, row, memory.Read(column, row));
          break;
        }
        case 4:
          memory.SetCursor({pick(80), pick(25)});
          break;
        case 5:
          // A resize to the same size: the terminal is cleared and drawn again.
          if (pick(8) == 0) composer.Resize(size);
          break;
        default:
          memory.Write(pick(80), pick(25), {letter(), 0x07});
          break;
      }
      if (pick(4) != 0) continue;
      screen.Apply(composer.Compose(memory));
      ASSERT_FALSE(HasFatalFailure());
      const int shown_rows = std::min(size.rows, 25);
      const int shown_columns = std::min(size.columns, 80);
      const int top = std::clamp(memory.Cursor().row - (shown_rows - 1), 0, 25 - shown_rows);
      for (int row = 0; row < shown_rows; ++row) {
        for (int column = 0; column < shown_columns; ++column) {
          const machine::Cell cell = memory.Read(column, top + row);
          ASSERT_EQ(screen.At(column, row), static_cast<char>(cell.character))
              << "step " << step << ", terminal row " << row << ", column " << column;
        }
      }
      ++checks;
    }
    EXPECT_GT(checks, 500);
  }
}

}  // namespace
