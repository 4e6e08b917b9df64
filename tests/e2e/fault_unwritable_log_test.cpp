// A log file that cannot be created ends the program with "Runtime error
// 005 at SSSS:OOOO." and exit code 5 before anything is shown or changed: a
// directory in the file's place, a read-only file (no write permission bit:
// for root as for an ordinary user, and the file keeps its text). The
// other log is left as it was, a missing one missing.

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

TEST(FaultUnwritableLogTest, DirectoryInPlaceOfTheAverageLogLeavesTheTemperatureLogAsItWas) {
  LoggerRun run({.setup = "printf 'old text\\r\\n' > teplota.txt; mkdir prumtep.txt",
                 .capture_output = true});
  ASSERT_EQ(run.pane().WaitForExit(), 5) << run.pane().Describe();
  EXPECT_TRUE(IsAccessDeniedMessage(run.StandardOutput()));
  EXPECT_EQ(run.WorkFile("teplota.txt"), "old text\r\n");
  EXPECT_TRUE(IsDirectory(run.WorkPath("prumtep.txt")));
  EXPECT_FALSE(BannerShown(run.pane().Rows()));
  EXPECT_TRUE(run.pane().TerminalRestored());
}

class FaultReadOnlyLogTest : public e2e::EveryUserTest {};

TEST_P(FaultReadOnlyLogTest, ReadOnlyLogEndsWith005AndKeepsItsText) {
  const bool as_nobody = this->as_nobody();
  for (const std::string name : {"teplota.txt", "prumtep.txt"}) {
    SCOPED_TRACE(name);
    // Written and made read-only by the folder's owner.
    const std::string setup = "rm -f teplota.txt prumtep.txt; printf 'old text\\r\\n' > " + name +
                              "; chmod 444 " + name;
    LoggerRun run({.setup = setup,
                   .work_directory = folder(),
                   .capture_output = true,
                   .capture_errors = true,
                   .as_nobody = as_nobody});
    ASSERT_EQ(run.pane().WaitForExit(), 5) << run.pane().Describe();
    EXPECT_TRUE(IsAccessDeniedMessage(run.StandardOutput()));
    // The system refuses an ordinary user itself; root only by the mode.
    const std::string reason = as_nobody || geteuid() != 0 ? "Permission denied" : "read-only (no write permission)";
    EXPECT_NE(run.StandardError().find("teplota: " + name + ": " + reason), std::string::npos) << run.StandardError();
    EXPECT_EQ(run.WorkFile(name), "old text\r\n");
    if (name == "teplota.txt") {
      EXPECT_FALSE(run.WorkFile("prumtep.txt").has_value()) << "the second log was created after the first failed";
    } else {
      EXPECT_FALSE(run.WorkFile("teplota.txt").has_value()) << "the first log, missing before, was left behind";
    }
    EXPECT_FALSE(BannerShown(run.pane().Rows()));
    EXPECT_TRUE(run.pane().TerminalRestored());
  }
}

INSTANTIATE_TEST_SUITE_P(Users, FaultReadOnlyLogTest, testing::Bool(), e2e::UserName);

}  // namespace
