// A full disk mid-stream: the program ends with "Runtime error 101 at
// SSSS:OOOO." and exit code 101, teplota.txt holds exactly the 128-byte
// blocks written before the one that failed, the screen's last reading is
// the one whose line filled that block, and prumtep.txt, which still had
// room, holds every average. Two ways to fill the disk: a file size limit
// (ulimit -f; writes past it fail with EFBIG) and a small tmpfs where the
// test may mount one.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;
using testsupport::SmallTmpfs;

constexpr std::size_t kBlock = 128;
constexpr int kFirst = 1000;

testing::AssertionResult IsDiskFullMessage(const std::string& output) {
  static const std::regex kMessage("Runtime error 101 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n");
  if (std::regex_match(output, kMessage)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "standard output is " << testing::PrintToString(output);
}

// Checks a run that the full disk ended: what teplota.txt holds against
// what the screen shows. `readings` were sent from kFirst on.
void ExpectEndedByFullDisk(LoggerRun& run, int readings) {
  ASSERT_EQ(run.pane().WaitForExit(), 101) << run.pane().Describe();
  EXPECT_TRUE(IsDiskFullMessage(run.StandardOutput()));
  EXPECT_TRUE(run.pane().TerminalRestored());

  const std::string log = run.WorkFile("teplota.txt").value_or("");
  ASSERT_GT(log.size(), 0u);
  EXPECT_EQ(log.size() % kBlock, 0u) << "a block was written in part";
  const std::string sent = e2e::ReadingFileLines(kFirst, readings);
  ASSERT_LT(log.size(), sent.size()) << "the disk never filled";
  EXPECT_EQ(log, sent.substr(0, log.size()));

  // The last reading shown is the one whose line filled the block after
  // the last on disk: its write failed, so nothing after it was handled.
  const std::vector<std::string> shown = e2e::ReadingsShown(run.pane().Rows());
  ASSERT_FALSE(shown.empty());
  const int last = std::stoi(shown.back()) - kFirst;
  const std::size_t filled_by_last = e2e::ReadingFileLines(kFirst, last + 1).size();
  const std::size_t filled_before = e2e::ReadingFileLines(kFirst, last).size();
  EXPECT_GE(filled_by_last, log.size() + kBlock) << "reading " << shown.back() << " did not fill the failed block";
  EXPECT_LT(filled_before, log.size() + kBlock) << "the block was full before reading " << shown.back();

  // The averages of the readings handled; prumtep.txt had room for them all.
  EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(kFirst, last + 1));
}

TEST(FaultDiskFullTest, FileSizeLimitEndsWith101AfterTheWholeBlocks) {
  // 2 blocks of 512 bytes for ulimit -f: 1024 bytes, eight of the logger's blocks.
  LoggerRun run({.setup = "ulimit -f 2", .capture_output = true});
  ASSERT_TRUE(run.WaitUntilListening());
  // 40 readings are 1520 bytes: the ninth block fails at the 31st.
  run.SendReadings(kFirst, 40);
  ExpectEndedByFullDisk(run, 40);
  EXPECT_EQ(run.WorkFile("teplota.txt").value_or("").size(), 1024u);
}

TEST(FaultDiskFullTest, FullTmpfsEndsWith101AfterTheWholeBlocks) {
  SmallTmpfs disk;
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.reason();
  LoggerRun run({.setup = "", .work_directory = disk.path(), .capture_output = true});
  ASSERT_TRUE(run.WaitUntilListening());
  // 8 KiB hold fewer than 216 lines, whatever the filesystem keeps for itself.
  constexpr int kReadings = 250;
  run.SendReadings(kFirst, kReadings);
  ExpectEndedByFullDisk(run, kReadings);
}

}  // namespace
