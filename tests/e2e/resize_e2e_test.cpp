// A window resized while the program runs: the screen keeps the size it
// started with and is drawn again in full, the terminal showing as much of
// it as fits (on a smaller one the rows that end at the cursor's, so the
// newest reading stays in view; on a larger one the top left corner), with
// only whole lines as video memory holds them, and the cursor below the
// last drawn row at the end. In tmux and in a real xterm.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fixture/log_text.h"
#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_terminal.h"

namespace {

// The program's 80 x 25 screen after `count` readings from 0: the banner,
// the reading lines and an average after every fifth.
std::vector<std::string> ScreenAfter(int count) {
  std::vector<std::string> rows = e2e::BannerRows();
  int sum = 0;
  for (int number = 0; number < count; ++number) {
    rows.push_back(e2e::ReadingScreenText(e2e::Shaped(e2e::Reading(number))));
    sum += number;
    if (number % 5 == 4) {
      rows.push_back(e2e::AverageText(e2e::AverageOfFive(sum)));
      sum = 0;
    }
  }
  rows.resize(25);
  return rows;
}

// What a terminal of columns x rows shows of that screen, with the cursor on
// row `cursor_row`: the rows that end at the cursor's where fewer fit, the
// left columns, blank rows beyond the screen.
std::vector<std::string> View(const std::vector<std::string>& screen, int cursor_row, int columns, int rows) {
  const int top = std::max(cursor_row - (rows - 1), 0);
  std::vector<std::string> out;
  for (int row = top; row < top + rows; ++row) {
    std::string text = row < static_cast<int>(screen.size()) ? screen[static_cast<std::size_t>(row)] : "";
    if (static_cast<int>(text.size()) > columns) text.resize(static_cast<std::size_t>(columns));
    out.push_back(text);
  }
  return out;
}

// The cursor's row on the program's screen after `count` readings.
int CursorRowAfter(int count) { return 3 + count + count / 5; }

// The pane's rows, exactly as many as it has.
std::vector<std::string> PaneRows(e2e::LoggerRun& run, int rows) {
  std::vector<std::string> shown;
  std::istringstream in(run.pane().session().CapturePane());
  for (std::string line; std::getline(in, line);) shown.push_back(line);
  shown.resize(static_cast<std::size_t>(rows));
  return shown;
}

TEST(ResizeE2eTest, TmuxPaneResizedWhileReadingsArriveShowsWholeLines) {
  e2e::LoggerRun run;
  ASSERT_TRUE(run.WaitUntilListening());
  int count = 0;
  struct Size {
    int columns, rows;
  };
  for (const Size size : {Size{80, 10}, Size{40, 10}, Size{40, 25}, Size{100, 30}, Size{80, 25}}) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    run.pane().session().Resize(size.columns, size.rows);
    run.SendReadings(count, 3);
    count += 3;
    const std::vector<std::string> expected = View(ScreenAfter(count), CursorRowAfter(count), size.columns, size.rows);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return PaneRows(run, size.rows) == expected; }))
        << testing::PrintToString(PaneRows(run, size.rows)) << "\nexpected " << testing::PrintToString(expected);
  }
  // Ended while small: the shell's prompt comes below the newest reading.
  run.pane().session().Resize(80, 10);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return PaneRows(run, 10) == View(ScreenAfter(count), CursorRowAfter(count), 80, 10); }));
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.pane().session().Display("#{cursor_y}"), "9");
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(0, count));
  EXPECT_TRUE(run.pane().TerminalRestored());
}

TEST(ResizeE2eTest, XtermWindowResizedShowsTheNewestReadingsAndThenTheWholeScreen) {
  testsupport::PtyPair device;
  testsupport::XTerminal terminal("TEPLOTA_COM1=" + device.slave_path() +
                                  " TEPLOTA_COM2=none TEPLOTA_COM3=none TEPLOTA_COM4=none " + TEPLOTA_BINARY);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::LineAt19200(device.master()); }));
  for (int number = 0; number < 12; ++number) device.Type(e2e::Reading(number) + "\r");
  const std::vector<std::string> screen = ScreenAfter(12);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return terminal.Screen() == View(screen, CursorRowAfter(12), 80, 25); }))
      << testing::PrintToString(terminal.Screen());
  terminal.ResizeCells(50, 10);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return terminal.Screen() == View(screen, CursorRowAfter(12), 50, 10); }))
      << testing::PrintToString(terminal.Screen());
  terminal.ResizeCells(80, 25);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return terminal.Screen() == View(screen, CursorRowAfter(12), 80, 25); }))
      << testing::PrintToString(terminal.Screen());
  terminal.PressKeys({"alt+x"});
  EXPECT_EQ(terminal.WaitForExit(testsupport::kPatience), 0);
}

}  // namespace
