// The renderer and the key reader in a real terminal: the screen painter
// runs in a tmux pane, and the pane must show exactly its video memory,
// in colour, and be back in its normal mode after it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine/video_memory.h"
#include "tests/host/terminal/screen_patterns.h"
#include "tests/support/pane_cells.h"
#include "tests/support/tmux_session.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CellStyle;
using testsupport::TmuxSession;

constexpr auto kTimeout = 20s;

std::string Painter(const std::string& arguments) { return std::string(TEPLOTA_SCREEN_PAINTER) + " " + arguments; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// What an attribute must look like in the pane. ANSI numbers colours red,
// green, blue as bits 0, 1, 2; the PC blue, green, red.
CellStyle ExpectedStyle(std::uint8_t attribute, int colours) {
  constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  CellStyle style;
  style.blink = (attribute & 0x80) != 0;
  if ((attribute & 0x7F) == 0x07) return style;
  const int foreground = attribute & 0x0F;
  style.foreground = kAnsi[foreground & 7];
  if (foreground >= 8) {
    if (colours >= 16) {
      style.foreground += 8;
    } else {
      style.bold = true;
    }
  }
  style.background = kAnsi[(attribute >> 4) & 7];
  return style;
}

std::string Describe(const CellStyle& style) {
  return "fg " + std::to_string(style.foreground) + " bg " + std::to_string(style.background) +
         (style.bold ? " bold" : "") + (style.blink ? " blink" : "") + (style.reverse ? " reverse" : "");
}

// Every non-blank cell of the pane has the glyph and style of the memory;
// the pane's top row shows memory row `top`.
void ExpectPaneMatches(const TmuxSession& session, const machine::VideoMemory& memory, int colours, int top = 0) {
  const auto rows = testsupport::ParseStyledCapture(session.CapturePane(true));
  for (int row = 0; row + top < memory.rows() && row < static_cast<int>(rows.size()); ++row) {
    const auto& cells = rows[static_cast<std::size_t>(row)];
    for (int column = 0; column < memory.columns() && column < static_cast<int>(cells.size()); ++column) {
      const machine::Cell cell = memory.Read(column, row + top);
      if (cell.character == ' ' && (cell.attribute & 0x70) == 0) continue;
      const auto& shown = cells[static_cast<std::size_t>(column)];
      SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(column));
      EXPECT_EQ(shown.glyph, host::Cp437ToUtf8(cell.character));
      EXPECT_EQ(Describe(shown.style), Describe(ExpectedStyle(cell.attribute, colours)));
    }
  }
}

struct TerminalType {
  const char* term;
  int colours;
};
constexpr TerminalType kTerminalTypes[] = {{"tmux-256color", 16}, {"screen", 8}, {"xterm-256color", 16}};

TEST(RendererTmuxTest, PaneShowsTheVideoMemoryInItsColours) {
  machine::VideoMemory expected(80, 25);
  screen_patterns::PaintCells(expected);
  for (const TerminalType& type : kTerminalTypes) {
    SCOPED_TRACE(type.term);
    TmuxSession session(Painter("cells ."), 80, 25, {std::string("TERM=") + type.term});
    ASSERT_TRUE(session.WaitForText("Celsia", kTimeout)) << "exit status " << session.ExitStatus().value_or(-1) << "\n" << session.CapturePane();
    ASSERT_TRUE(session.WaitForExit(kTimeout).has_value());
    EXPECT_EQ(Lines(session.CapturePane()), screen_patterns::ScreenText(expected, 80, 25));
    ExpectPaneMatches(session, expected, type.colours);
  }
}

TEST(RendererTmuxTest, AfterTheEndTheTerminalIsBackAndTheScreenStays) {
  machine::VideoMemory expected(80, 25);
  screen_patterns::PaintCells(expected);
  // The shell takes over the terminal after the painter: its mode before
  // and after, then a line of its own and a line typed at it.
  TmuxSession session("stty -g > before; " + Painter("cells .") +
                          "; status=$?; stty -g > after; echo shell-after; read typed; echo \"got $typed\"; "
                          "exit $status",
                      80, 25);
  ASSERT_TRUE(session.WaitForText("shell-after", kTimeout)) << "exit status " << session.ExitStatus().value_or(-1) << "\n" << session.CapturePane();
  // The painter left the video cursor at row 20, column 10: the shell's
  // output starts on the next row.
  std::vector<std::string> lines = screen_patterns::ScreenText(expected, 80, 25);
  lines[21] = "shell-after";
  EXPECT_EQ(Lines(session.CapturePane()), lines);
  EXPECT_EQ(session.Display("#{cursor_flag}"), "1");
  // Cooked mode again: the typed line echoes and arrives whole.
  session.SendKeys("typed words");
  session.SendKeyNames({"Enter"});
  ASSERT_TRUE(session.WaitForText("got typed words", kTimeout)) << "exit status " << session.ExitStatus().value_or(-1) << "\n" << session.CapturePane();
  lines[22] = "typed words";
  lines[23] = "got typed words";
  EXPECT_EQ(Lines(session.CapturePane()), lines);
  EXPECT_EQ(session.WaitForExit(kTimeout), 0);
  const std::string before = ReadFile(session.directory() + "/before");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(ReadFile(session.directory() + "/after"), before);
}

TEST(RendererTmuxTest, ScrolledScreenShowsTheLastLines) {
  // The memory is 80 x 25; panes of the same size, taller and wider (the
  // terminal scrolls a region), and smaller (the rows that end at the
  // cursor's, the newest line, and the left columns).
  struct Pane {
    int columns, rows;
  };
  constexpr int kLines = 700;
  machine::VideoMemory expected(80, 25);
  screen_patterns::LineWriter writer(expected);
  for (int n = 0; n < kLines; ++n) writer.WriteLine(screen_patterns::LineText(n), screen_patterns::LineAttribute(n));

  for (const Pane pane : {Pane{80, 25}, Pane{100, 30}, Pane{60, 20}}) {
    SCOPED_TRACE(std::to_string(pane.columns) + "x" + std::to_string(pane.rows));
    TmuxSession session(Painter("scroll . 80x25 " + std::to_string(kLines)), pane.columns, pane.rows);
    ASSERT_TRUE(session.WaitForExit(kTimeout).has_value());
    EXPECT_EQ(session.ExitStatus(), 0);
    const int top = std::max(expected.Cursor().row - (pane.rows - 1), 0);
    EXPECT_EQ(Lines(session.CapturePane()), screen_patterns::ScreenText(expected, pane.columns, pane.rows, top));
    ExpectPaneMatches(session, expected, 16, top);
    // The drawing took the scrolling way, not only redraws.
    std::istringstream stats(ReadFile(session.directory() + "/stats"));
    std::uint64_t frames = 0, bytes = 0, scrolls = 0;
    ASSERT_TRUE(stats >> frames >> bytes >> scrolls);
    EXPECT_GT(scrolls, 0u);
  }
}

TEST(RendererTmuxTest, KeysTypedInThePaneBecomeBiosKeys) {
  TmuxSession session(Painter("keys ."), 80, 25);
  ASSERT_TRUE(session.WaitForText("READY", kTimeout)) << "exit status " << session.ExitStatus().value_or(-1) << "\n" << session.CapturePane();
  session.SendKeys("aZ1");
  // The BIOS buffer holds 15 keys: send fewer at a time than that.
  session.SendKeyNames({"Enter", "Tab", "BSpace", "F1", "F5", "F12", "Up", "Left"});
  ASSERT_TRUE(session.WaitForText("00 4B", kTimeout)) << "exit status " << session.ExitStatus().value_or(-1) << "\n" << session.CapturePane();
  session.SendKeyNames({"Home", "End", "PPage", "NPage", "IC", "DC", "C-a", "C-c"});
  ASSERT_TRUE(session.WaitForText("00 00", kTimeout)) << "exit status " << session.ExitStatus().value_or(-1) << "\n" << session.CapturePane();
  session.SendKeyNames({"Escape"});
  ASSERT_TRUE(session.WaitForText("1B 01", kTimeout)) << "exit status " << session.ExitStatus().value_or(-1) << "\n" << session.CapturePane();
  session.SendKeyNames({"M-x"});
  ASSERT_TRUE(session.WaitForExit(kTimeout).has_value());
  EXPECT_EQ(session.ExitStatus(), 0);
  const std::vector<std::string> expected = {
      "READY", "61 1E", "5A 2C", "31 02", "0D 1C", "09 0F", "08 0E", "00 3B", "00 3F", "00 86", "00 48", "00 4B",
      "00 47", "00 4F", "00 49", "00 51", "00 52", "00 53", "01 1E", "00 00 BREAK", "1B 01", "00 2D",
  };
  std::vector<std::string> shown = Lines(session.CapturePane());
  shown.resize(expected.size());
  EXPECT_EQ(shown, expected);
}

}  // namespace
