// A log file that cannot be created ends the program with "Runtime error
// 005 at SSSS:OOOO." and exit code 5 before anything is shown: a directory
// in the file's place (which stops root as well), a read-only file (only
// for a user other than root, whom file modes do not stop).

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;

testing::AssertionResult IsAccessDeniedMessage(const std::string& output) {
  static const std::regex kMessage("Runtime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n");
  if (std::regex_match(output, kMessage)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "standard output is " << testing::PrintToString(output);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool BannerShown(const std::vector<std::string>& rows) {
  for (const std::string& row : rows) {
    if (row.find("Cteni ze serioveho portu") != std::string::npos) return true;
  }
  return false;
}

TEST(FaultUnwritableLogTest, DirectoryInPlaceOfTheTemperatureLogEndsWith005) {
  LoggerRun run({.setup = "mkdir teplota.txt", .capture_output = true});
  ASSERT_EQ(run.pane().WaitForExit(), 5) << run.pane().Describe();
  EXPECT_TRUE(IsAccessDeniedMessage(run.StandardOutput()));
  EXPECT_TRUE(IsDirectory(run.WorkPath("teplota.txt")));
  EXPECT_FALSE(run.WorkFile("prumtep.txt").has_value()) << "the second log was created after the first failed";
  EXPECT_FALSE(BannerShown(run.pane().Rows()));
  EXPECT_TRUE(run.pane().TerminalRestored());
}

TEST(FaultUnwritableLogTest, DirectoryInPlaceOfTheAverageLogLeavesTheTemperatureLogEmpty) {
  LoggerRun run({.setup = "printf 'old text\\r\\n' > teplota.txt; mkdir prumtep.txt",
                 .capture_output = true});
  ASSERT_EQ(run.pane().WaitForExit(), 5) << run.pane().Describe();
  EXPECT_TRUE(IsAccessDeniedMessage(run.StandardOutput()));
  EXPECT_EQ(run.WorkFile("teplota.txt"), "");
  EXPECT_TRUE(IsDirectory(run.WorkPath("prumtep.txt")));
  EXPECT_FALSE(BannerShown(run.pane().Rows()));
  EXPECT_TRUE(run.pane().TerminalRestored());
}

TEST(FaultUnwritableLogTest, ReadOnlyTemperatureLogEndsWith005AndKeepsItsText) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes a read-only file";
  LoggerRun run({.setup = "printf 'old text\\r\\n' > teplota.txt; chmod 444 teplota.txt",
                 .capture_output = true});
  ASSERT_EQ(run.pane().WaitForExit(), 5) << run.pane().Describe();
  EXPECT_TRUE(IsAccessDeniedMessage(run.StandardOutput()));
  EXPECT_EQ(run.WorkFile("teplota.txt"), "old text\r\n");
  EXPECT_FALSE(run.WorkFile("prumtep.txt").has_value());
  EXPECT_TRUE(run.pane().TerminalRestored());
}

}  // namespace
