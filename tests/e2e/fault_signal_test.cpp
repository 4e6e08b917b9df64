// The operating system's break signals mid-stream: SIGTERM, SIGHUP and
// SIGINT each end the program with 255, every reading shown is in
// teplota.txt (the last block, still in its buffer, included), every average
// in prumtep.txt, no message, and the terminal as it was.

#include <signal.h>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;

// 16 readings: with the banner and three averages they fit on the screen,
// so the screen is the whole record; their 608 bytes are four 128-byte
// blocks and 96 bytes still buffered when the signal comes.
constexpr int kFirst = 3000;
constexpr int kCount = 16;

class FaultSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(FaultSignalTest, EndsWith255AndKeepsEveryShownReading) {
  LoggerRun run({.capture_output = true});
  ASSERT_TRUE(run.WaitUntilListening());
  const pid_t pid = run.Pid();
  ASSERT_GT(pid, 0);
  run.SendReadings(kFirst, kCount);
  ASSERT_TRUE(run.WaitForReadingShown(kFirst + kCount - 1)) << run.pane().Describe();
  const std::vector<std::string> shown = e2e::ReadingsShown(run.pane().Rows());

  ASSERT_EQ(kill(pid, GetParam()), 0);
  EXPECT_EQ(run.pane().WaitForExit(), 255);

  std::string shown_lines;
  for (const std::string& four : shown) shown_lines += e2e::ReadingFileLine(e2e::Shaped(four));
  EXPECT_EQ(run.WorkFile("teplota.txt"), shown_lines);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(kFirst, kCount));
  EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(kFirst, kCount));
  EXPECT_EQ(run.StandardOutput(), "");
  EXPECT_TRUE(run.pane().TerminalRestored());
}

INSTANTIATE_TEST_SUITE_P(BreakSignals, FaultSignalTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
