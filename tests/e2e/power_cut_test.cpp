// Readings survive a power cut. The program runs in a folder on the tests'
// filesystem that forgets what was never synced; cutting the power leaves
// what a disk would hold. Every reading and average shown reaches that
// disk, in both logs and in the CSV log, and is still there after the cut:
// after a quiet spell, and in the middle of a steady stream of 50 readings
// a second, while the stream goes on.
// A sync that fails, or a write the disk refuses, is that file's write
// error: the next reading is still shown and the program stops at its log
// line with the error's number.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/forgetful_disk.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using e2e::LoggerRun;
using testsupport::ForgetfulDisk;

// The number of the last reading on the screen; -1 when none is.
int LastShown(const LoggerRun& run) {
  const std::vector<std::string> shown = e2e::ReadingsShown(run.pane().Rows());
  return shown.empty() ? -1 : std::stoi(shown.back());
}

// The readings' texts in the CSV log's rows, in order; averages left out.
std::vector<std::string> CsvReadings(const std::string& csv) {
  std::vector<std::string> texts;
  std::istringstream in(csv);
  std::string line;
  const std::regex row("[^,]+,reading,([^,]*),.*\r");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) texts.push_back(m[1]);
  }
  return texts;
}

// What a file of the disk holds is a run's first lines: `expected` cut
// anywhere, no shorter than `at_least` bytes.
testing::AssertionResult HoldsAtLeast(const std::optional<std::string>& on_disk, const std::string& expected,
                                      std::size_t at_least) {
  if (!on_disk) return testing::AssertionFailure() << "the file is not on the disk";
  if (on_disk->size() < at_least || on_disk->size() > expected.size() ||
      expected.compare(0, on_disk->size(), *on_disk) != 0) {
    return testing::AssertionFailure() << "on the disk: " << testing::PrintToString(*on_disk) << "\nexpected the first "
                                       << at_least << " bytes or more of " << testing::PrintToString(expected);
  }
  return testing::AssertionSuccess();
}

void ExpectCsvHolds(const ForgetfulDisk& disk, int first, int shown) {
  const std::vector<std::string> texts = CsvReadings(disk.BackingFile("log.csv").value_or(""));
  ASSERT_GE(texts.size(), static_cast<std::size_t>(shown)) << disk.BackingFile("log.csv").value_or("(none)");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], e2e::Shaped(e2e::Reading(first + static_cast<int>(i)))) << "row " << i;
  }
}

TEST(PowerCutTest, ReadingsShownBeforeAQuietSpellAreOnTheDisk) {
  ForgetfulDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  // No logs before: the program makes them, and their names must last too.
  LoggerRun run({.setup = "", .work_directory = disk.path(), .environment = {"TEPLOTA_CSV=log.csv"}});
  ASSERT_TRUE(run.WaitUntilListening());
  run.SendReadings(300, 7);
  ASSERT_TRUE(run.WaitForReadingShown(306)) << run.pane().Describe();
  // The cut comes once the disk holds what was shown (a loaded machine's
  // filesystem may take longer than the program's second to sync it):
  // a program that syncs only on its way out never gets there.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return disk.BackingFile("teplota.txt") == e2e::ReadingFileLines(300, 7) &&
           disk.BackingFile("prumtep.txt") == e2e::AverageFileLines(300, 7) &&
           CsvReadings(disk.BackingFile("log.csv").value_or("")).size() == 7u;
  }));
  disk.Cut();

  EXPECT_EQ(disk.BackingFile("teplota.txt"), e2e::ReadingFileLines(300, 7));
  EXPECT_EQ(disk.BackingFile("prumtep.txt"), e2e::AverageFileLines(300, 7));
  ExpectCsvHolds(disk, 300, 7);
  EXPECT_EQ(CsvReadings(disk.BackingFile("log.csv").value_or("")).size(), 7u);
}

TEST(PowerCutTest, ReadingsShownASecondBeforeACutMidStreamAreOnTheDisk) {
  // Last week's logs on the disk: this run's must have replaced them.
  ForgetfulDisk disk({.files = {{"teplota.txt", "old text\r\n"}, {"prumtep.txt", "old text\r\n"}}});
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  LoggerRun run({.setup = "", .work_directory = disk.path(), .environment = {"TEPLOTA_CSV=log.csv"}});
  ASSERT_TRUE(run.WaitUntilListening());
  constexpr int kFirst = 1000;
  constexpr int kCount = 1000;  // 20 s at 50 a second; the cut comes long before
  std::atomic<bool> streaming = true;
  std::thread device([&] {
    run.SendReadings(kFirst, kCount, 20ms);
    streaming = false;
  });

  // Two seconds into the stream, the last reading shown.
  const bool two_seconds_in = testsupport::WaitUntil([&] { return LastShown(run) >= kFirst + 100; });
  const int shown = LastShown(run) - kFirst + 1;
  // The cut comes once the disk holds what was shown (a loaded machine's
  // filesystem may take longer than the program's second to sync it), while
  // the stream still goes on: a program that syncs only when the device is
  // quiet never gets there, since the wait ends well before the stream.
  const auto holds_what_was_shown = [&] {
    return HoldsAtLeast(disk.BackingFile("teplota.txt"), e2e::ReadingFileLines(kFirst, kCount),
                        e2e::ReadingFileLines(kFirst, shown).size()) &&
           HoldsAtLeast(disk.BackingFile("prumtep.txt"), e2e::AverageFileLines(kFirst, kCount),
                        e2e::AverageFileLines(kFirst, shown).size()) &&
           CsvReadings(disk.BackingFile("log.csv").value_or("")).size() >= static_cast<std::size_t>(shown);
  };
  const bool on_the_disk = two_seconds_in && testsupport::WaitUntil(holds_what_was_shown, 8s);
  const bool still_streaming = streaming;
  disk.Cut();
  const pid_t pid = run.Pid();
  if (pid > 0) ::kill(pid, SIGKILL);
  device.join();
  ASSERT_TRUE(two_seconds_in) << run.pane().Describe();
  EXPECT_TRUE(on_the_disk);
  EXPECT_TRUE(still_streaming) << "the stream ended before the disk held what was shown";

  EXPECT_TRUE(HoldsAtLeast(disk.BackingFile("teplota.txt"), e2e::ReadingFileLines(kFirst, kCount),
                           e2e::ReadingFileLines(kFirst, shown).size()));
  EXPECT_TRUE(HoldsAtLeast(disk.BackingFile("prumtep.txt"), e2e::AverageFileLines(kFirst, kCount),
                           e2e::AverageFileLines(kFirst, shown).size()));
  ExpectCsvHolds(disk, kFirst, shown);
}

// Each way the disk can refuse: a write (a full disk, and the numbers no
// other file operation here reaches) or the sync after it. The refusal
// comes while the program idles, in the write-behind of the three readings;
// the next reading is shown, and its log line stops the program.
struct RefusalCase {
  const char* name;
  ForgetfulDisk::Options disk;
  const char* noted;  // the filesystem's journal once it refused
  int exit_code;
  const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class PowerCutRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(PowerCutRefusalTest, StopsAtTheLogLineAfterTheReadingIsShown) {
  const RefusalCase& c = GetParam();
  ForgetfulDisk disk(c.disk);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  LoggerRun run({.setup = "", .work_directory = disk.path(), .capture_output = true, .capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening());
  run.SendReadings(400, 3);
  ASSERT_TRUE(run.WaitForReadingShown(402)) << run.pane().Describe();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return disk.Journal().find(c.noted) != std::string::npos; }))
      << disk.Journal();
  // The program learns of the refusal when the sync's outcome comes back
  // to it, a moment after the filesystem noted it: on a loaded machine the
  // next reading may come first, and the refusal then stops the program at
  // the line after. So readings come one at a time until it stops, each
  // once the one before is shown.
  for (int next = 403; next < 410; ++next) {
    run.SendReadings(next, 1);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LastShown(run) == next || run.pane().session().ExitStatus(); }))
        << run.pane().Describe();
    if (run.pane().session().ExitStatus()) break;
  }
  ASSERT_EQ(run.pane().WaitForExit(), c.exit_code) << run.pane().Describe() << run.StandardError();
  EXPECT_TRUE(std::regex_match(run.StandardOutput(), std::regex("Runtime error " + std::string(3 - std::to_string(c.exit_code).size(), '0') +
                                                                std::to_string(c.exit_code) +
                                                                " at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n")))
      << run.StandardOutput();
  EXPECT_NE(run.StandardError().find(std::string("teplota: teplota.txt: ") + c.reason), std::string::npos)
      << run.StandardError();
  EXPECT_GE(LastShown(run), 403) << "the reading after the refusal was not shown";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PowerCutRefusalTest,
    testing::Values(RefusalCase{"FullDisk", {.write_error = "ENOSPC"}, "write /teplota.txt ENOSPC", 101,
                                "No space left on device"},
                    RefusalCase{"OutOfMemory", {.write_error = "ENOMEM"}, "write /teplota.txt ENOMEM", 8,
                                "Cannot allocate memory"},
                    RefusalCase{"InvalidRequest", {.write_error = "EINVAL"}, "write /teplota.txt EINVAL", 12,
                                "Invalid argument"},
                    RefusalCase{"SyncIoError", {.fsync_error = "EIO"}, "fsync /teplota.txt EIO", 160,
                                "Input/output error"},
                    RefusalCase{"SyncFullDisk", {.fsync_error = "ENOSPC"}, "fsync /teplota.txt ENOSPC", 101,
                                "No space left on device"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
