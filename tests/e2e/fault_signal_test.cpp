// The operating system's break signals mid-stream: SIGTERM, SIGHUP and
// SIGINT each end the program with 255, every reading shown is in
// teplota.txt (the last block, still in its buffer, included), every average
// in prumtep.txt, no message, and the terminal as it was.

#include <signal.h>

#include "tests/e2e/fault_fixture.h"

namespace {

using fault::FaultRun;

// 16 readings: with the banner and three averages they fit on the screen,
// so the screen is the whole record; their 608 bytes are four 128-byte
// blocks and 96 bytes still buffered when the signal comes.
constexpr int kFirst = 3000;
constexpr int kCount = 16;

class FaultSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(FaultSignalTest, EndsWith255AndKeepsEveryShownReading) {
  FaultRun run;
  ASSERT_TRUE(run.WaitUntilListening());
  const pid_t pid = run.Pid();
  ASSERT_GT(pid, 0);
  run.SendReadings(kFirst, kCount);
  ASSERT_TRUE(run.WaitForReadingShown(kFirst + kCount - 1)) << run.pane().CapturePane();
  const std::vector<std::string> shown = fault::ReadingsShown(run.Rows());

  ASSERT_EQ(kill(pid, GetParam()), 0);
  EXPECT_EQ(run.WaitForExit(), 255);

  std::string shown_lines;
  for (const std::string& four : shown) shown_lines += fault::FileLine(four);
  EXPECT_EQ(run.WorkFile("teplota.txt"), shown_lines);
  EXPECT_EQ(run.WorkFile("teplota.txt"), fault::FileLines(kFirst, kCount));
  EXPECT_EQ(run.WorkFile("prumtep.txt"), fault::AverageLines(kFirst, kCount));
  EXPECT_EQ(run.StandardOutput(), "");
  EXPECT_TRUE(run.TerminalRestored());
}

INSTANTIATE_TEST_SUITE_P(BreakSignals, FaultSignalTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
