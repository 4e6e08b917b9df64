// What the program has to say stays readable on the terminal: nothing is
// erased before the program first writes its screen, what the screen drew
// over comes back below it after the run, and a fatal stop on a log file
// names the file and the reason.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fixture/device_link.h"
#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::BannerRows;
using e2e::LoggerRun;

std::vector<std::string> Padded(std::vector<std::string> rows) {
  rows.resize(e2e::kRows);
  return rows;
}

TEST(DiagnosticsE2eTest, DeviceThatCannotBeOpenedIsExplainedBelowTheLastScreen) {
  LoggerRun run({.device = "/nonexistent/tty", .setup = ""});
  const e2e::PaneProgram& pane = run.pane();
  ASSERT_EQ(pane.WaitForExit(), 1) << pane.Describe();
  std::vector<std::string> expected = BannerRows();
  expected.push_back("Zadny hardware na portu 1");
  expected.push_back("teplota: serial port 1: cannot open /nonexistent/tty: No such file or directory");
  EXPECT_EQ(pane.Rows(), Padded(expected)) << pane.Describe();
  EXPECT_TRUE(pane.TerminalRestored());
}

TEST(DiagnosticsE2eTest, FatalStopOnALogFileNamesItAndLeavesTheCommandLineInView) {
  LoggerRun run({.setup = "echo the command line; mkdir prumtep.txt"});
  const e2e::PaneProgram& pane = run.pane();
  ASSERT_EQ(pane.WaitForExit(), 5) << pane.Describe();
  const std::vector<std::string> rows = pane.Rows();
  EXPECT_EQ(rows[0], "the command line") << pane.Describe();
  EXPECT_TRUE(std::regex_match(rows[1], std::regex("Runtime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\\."))) << rows[1];
  EXPECT_EQ(rows[2], "teplota: prumtep.txt: Is a directory");
  EXPECT_EQ(rows[3], "");
  EXPECT_FALSE(pane.ReadFile("teplota.txt").has_value()) << "a missing log was left behind";
  EXPECT_TRUE(pane.TerminalRestored());
}

TEST(DiagnosticsE2eTest, FatalStopReasonGoesToStandardErrorAndTheMessageToStandardOutput) {
  LoggerRun run({.setup = "mkdir teplota.txt", .redirections = "> out.txt 2> err.txt"});
  const e2e::PaneProgram& pane = run.pane();
  ASSERT_EQ(pane.WaitForExit(), 5) << pane.Describe();
  const std::string out = pane.ReadFile("out.txt").value_or("");
  EXPECT_TRUE(std::regex_match(out, std::regex("Runtime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n"))) << out;
  EXPECT_EQ(pane.ReadFile("err.txt"), "teplota: teplota.txt: Is a directory\n");
}

// While the screen is drawn, the title says how to leave, whatever has
// scrolled away: the program, its device and Alt-X.
TEST(DiagnosticsE2eTest, TitleNamesTheProgramItsDeviceAndAltX) {
  e2e::LoggerRun run;
  ASSERT_TRUE(run.WaitUntilListening());
  const std::string title = "teplota - " + run.device().slave_path() + " - Alt-X ends it";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return run.pane().session().Display("#{pane_title}") == title; }))
      << "title: " << run.pane().session().Display("#{pane_title}");
  EXPECT_EQ(run.EndWithAltX(), 0);
}

TEST(DiagnosticsE2eTest, VanishedDeviceShowsInTheTitleAndBelowTheLastScreenWithTheTime) {
  auto first = std::make_unique<testsupport::PtyPair>();
  testsupport::PtyPair second;
  testsupport::TempDir links("teplota-vanish-title");
  const std::string link = (links.path() / "device").string();
  e2e::PointLink(link, first->slave_path());
  e2e::LoggerRun run({.device = link});
  ASSERT_TRUE(run.WaitUntilListening(first->master()));
  const std::vector<std::string> screen = run.pane().Rows();

  // Unplugged (the name first, so no reused pty is found behind it), then back.
  ASSERT_EQ(unlink(link.c_str()), 0);
  first.reset();
  const std::string when = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";
  const std::regex vanished("teplota: " + when + " serial port 1: " + link + " vanished.*");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return std::regex_match(run.pane().session().Display("#{pane_title}"), vanished); }))
      << "title: " << run.pane().session().Display("#{pane_title}");
  // The screen itself is as the program drew it.
  EXPECT_EQ(run.pane().Rows(), screen);
  e2e::PointLink(link, second.slave_path());
  const std::regex back("teplota: " + when + " serial port 1: " + link + " is back");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return std::regex_match(run.pane().session().Display("#{pane_title}"), back); }));

  EXPECT_EQ(run.EndWithAltX(), 0);
  // Below the banner the two reports in order, then nothing. They are
  // longer than the pane is wide: the rows are joined and compared without
  // blanks, which a wrap may have cut at a row's end.
  const auto without_blanks = [](std::string text) {
    std::erase(text, ' ');
    return text;
  };
  const std::vector<std::string> rows = run.pane().Rows();
  std::string below;
  for (std::size_t row = 3; row < rows.size(); ++row) below += rows[row];
  const std::regex reports(without_blanks("teplota: " + when + " serial port 1: " + link +
                                          " vanished; waiting for it to come back" + "teplota: " + when +
                                          " serial port 1: " + link + " is back"));
  EXPECT_TRUE(std::regex_match(without_blanks(below), reports)) << run.pane().Describe();
  EXPECT_TRUE(run.pane().TerminalRestored());
}

// A device path with control bytes, as a hostile or broken setting may
// give it, is quoted wherever it is said: on the terminal it neither clears
// the screen nor sets the title, and standard error holds none of its
// control bytes.
constexpr const char* kHostilePath = "/dev/\x1B]0;X\a\x1B[2J";
constexpr const char* kHostilePathShown = "\"/dev/\\x1B]0;X\\x07\\x1B[2J\"";

bool HoldsTerminalControls(const std::string& text) {
  return text.find('\x1B') != std::string::npos || text.find('\a') != std::string::npos;
}

TEST(DiagnosticsE2eTest, DevicePathWithControlBytesIsQuotedOnTheTerminal) {
  LoggerRun run({.device = kHostilePath, .setup = ""});
  const e2e::PaneProgram& pane = run.pane();
  ASSERT_EQ(pane.WaitForExit(), 1) << pane.Describe();
  std::vector<std::string> expected = BannerRows();
  expected.push_back("Zadny hardware na portu 1");
  // Wider than the pane: it wraps at the last column.
  const std::string message =
      std::string("teplota: serial port 1: cannot open ") + kHostilePathShown + ": No such file or directory";
  std::string first_row = message.substr(0, e2e::kColumns);
  while (first_row.ends_with(' ')) first_row.pop_back();
  expected.push_back(first_row);
  expected.push_back(message.substr(e2e::kColumns));
  EXPECT_EQ(pane.Rows(), Padded(expected)) << pane.Describe();
  EXPECT_NE(pane.session().Display("#{pane_title}"), "X");
}

TEST(DiagnosticsE2eTest, DevicePathWithControlBytesIsQuotedOnStandardError) {
  LoggerRun run({.device = kHostilePath, .setup = "", .capture_errors = true});
  ASSERT_EQ(run.pane().WaitForExit(), 1) << run.pane().Describe();
  const std::string errors = run.StandardError();
  EXPECT_FALSE(HoldsTerminalControls(errors)) << testing::PrintToString(errors);
  EXPECT_NE(errors.find(std::string("serial port 1: cannot open ") + kHostilePathShown), std::string::npos)
      << errors;
}

TEST(DiagnosticsE2eTest, VanishedDeviceWithControlBytesInItsNameIsQuoted) {
  auto device = std::make_unique<testsupport::PtyPair>();
  testsupport::TempDir links("teplota-vanish-quoted");
  const std::string link = (links.path() / "dev\x1B[2J\a").string();
  e2e::PointLink(link, device->slave_path());
  e2e::LoggerRun run({.device = link, .capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening(device->master()));
  ASSERT_EQ(unlink(link.c_str()), 0);
  device.reset();
  const std::string shown = (links.path() / "dev\\x1B[2J\\x07").string();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return run.StandardError().find("serial port 1: \"" + shown + "\" vanished") != std::string::npos;
  })) << run.StandardError();
  EXPECT_FALSE(HoldsTerminalControls(run.StandardError())) << testing::PrintToString(run.StandardError());
  EXPECT_EQ(run.EndWithAltX(), 0);
}

}  // namespace
