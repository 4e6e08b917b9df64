// What the program has to say stays readable on the terminal: nothing is
// erased before the program first writes its screen, what the screen drew
// over comes back below it after the run, and a fatal stop on a log file
// names the file and the reason.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/e2e/fixture/pane_program.h"

namespace {

using e2e::BannerRows;
using e2e::PaneProgram;

std::vector<std::string> Padded(std::vector<std::string> rows) {
  rows.resize(e2e::kRows);
  return rows;
}

std::vector<std::string> PortEnvironment(const std::string& port1) {
  return {"TEPLOTA_COM1=" + port1, "TEPLOTA_COM2=none", "TEPLOTA_COM3=none", "TEPLOTA_COM4=none"};
}

TEST(DiagnosticsE2eTest, DeviceThatCannotBeOpenedIsExplainedBelowTheLastScreen) {
  PaneProgram pane(TEPLOTA_BINARY, PortEnvironment("/nonexistent/tty"));
  ASSERT_EQ(pane.WaitForExit(), 1) << pane.Describe();
  std::vector<std::string> expected = BannerRows();
  expected.push_back("Zadny hardware na portu 1");
  expected.push_back("teplota: serial port 1: cannot open /nonexistent/tty: No such file or directory");
  EXPECT_EQ(pane.Rows(), Padded(expected)) << pane.Describe();
  EXPECT_TRUE(pane.TerminalRestored());
}

TEST(DiagnosticsE2eTest, FatalStopOnALogFileNamesItAndLeavesTheCommandLineInView) {
  testsupport::PtyPair device;
  PaneProgram pane("echo the command line; mkdir prumtep.txt; " + std::string(TEPLOTA_BINARY),
                   PortEnvironment(device.slave_path()));
  ASSERT_EQ(pane.WaitForExit(), 5) << pane.Describe();
  const std::vector<std::string> rows = pane.Rows();
  EXPECT_EQ(rows[0], "the command line") << pane.Describe();
  EXPECT_TRUE(std::regex_match(rows[1], std::regex("Runtime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\\."))) << rows[1];
  EXPECT_EQ(rows[2], "teplota: prumtep.txt: Is a directory");
  EXPECT_EQ(rows[3], "");
  EXPECT_EQ(pane.ReadFile("teplota.txt"), "");
  EXPECT_TRUE(pane.TerminalRestored());
}

TEST(DiagnosticsE2eTest, FatalStopReasonGoesToStandardErrorAndTheMessageToStandardOutput) {
  testsupport::PtyPair device;
  PaneProgram pane("mkdir teplota.txt; " + std::string(TEPLOTA_BINARY) + " > out.txt 2> err.txt",
                   PortEnvironment(device.slave_path()));
  ASSERT_EQ(pane.WaitForExit(), 5) << pane.Describe();
  const std::string out = pane.ReadFile("out.txt").value_or("");
  EXPECT_TRUE(std::regex_match(out, std::regex("Runtime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n"))) << out;
  EXPECT_EQ(pane.ReadFile("err.txt"), "teplota: teplota.txt: Is a directory\n");
}

}  // namespace
