// A second teplota started in the folder of a running one is refused before
// it touches the logs: "Runtime error 005", exit code 5, a line on standard
// error naming the file in use. The first goes on logging, and its files
// hold exactly its readings, as root and as an ordinary user.

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/e2e/fixture/logger_run.h"

namespace {

using e2e::LoggerRun;

class FaultSecondInstanceTest : public e2e::EveryUserTest {};

TEST_P(FaultSecondInstanceTest, IsRefusedWith005AndLeavesTheFirstsLogsWhole) {
  const bool as_nobody = this->as_nobody();
  LoggerRun first({.setup = "", .work_directory = folder(), .as_nobody = as_nobody});
  ASSERT_TRUE(first.WaitUntilListening());
  first.SendReadings(100, 7);
  ASSERT_TRUE(first.WaitForReadingShown(106)) << first.pane().Describe();
  struct stat log {};
  ASSERT_EQ(stat(first.WorkPath("teplota.txt").c_str(), &log), 0);
  EXPECT_EQ(log.st_uid, as_nobody ? 65534u : geteuid()) << "the log was created by another user";

  // On a device of its own, in the same folder.
  LoggerRun second({.setup = "",
                    .work_directory = folder(),
                    .capture_output = true,
                    .capture_errors = true,
                    .as_nobody = as_nobody});
  ASSERT_EQ(second.pane().WaitForExit(), 5) << second.pane().Describe();
  EXPECT_TRUE(std::regex_match(second.StandardOutput(),
                               std::regex("Runtime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n")))
      << second.StandardOutput();
  EXPECT_NE(second.StandardError().find("teplota: teplota.txt: in use by another program"), std::string::npos)
      << second.StandardError();
  EXPECT_TRUE(second.pane().TerminalRestored());

  // The first goes on; nothing of its logs was emptied or overwritten.
  first.SendReadings(107, 8);
  ASSERT_TRUE(first.WaitForReadingShown(114)) << first.pane().Describe();
  EXPECT_EQ(first.EndWithAltX(), 0);
  EXPECT_EQ(first.WorkFile("teplota.txt"), e2e::ReadingFileLines(100, 15));
  EXPECT_EQ(first.WorkFile("prumtep.txt"), e2e::AverageFileLines(100, 15));
  EXPECT_TRUE(first.pane().TerminalRestored());
}

INSTANTIATE_TEST_SUITE_P(Users, FaultSecondInstanceTest, testing::Bool(), e2e::UserName);

}  // namespace
