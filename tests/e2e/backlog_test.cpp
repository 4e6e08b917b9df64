// A program that was not running for a while (stopped with SIGSTOP, as a
// machine too busy to run it would leave it) under a stream at the line
// rate: the device went on sending, the kernel kept the bytes, and once the
// program runs again they are due at once. It catches up as fast as it
// takes them, losing none at its 128-byte queue, instead of staying behind
// for the rest of the run; what is still unread at the end is told with its
// size.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/e2e/fixture/pane_program.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;
using namespace std::chrono_literals;

constexpr int kFirst = 1000;

// Stops the process and waits until it is stopped: a SIGCONT before that
// would cancel the stop.
testing::AssertionResult Stop(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return testing::AssertionFailure() << "kill: " << std::strerror(errno);
  const bool stopped = testsupport::WaitUntil([pid] {
    const std::optional<std::string> stat = e2e::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    return stat && stat->find(") T ") != std::string::npos;
  });
  return stopped ? testing::AssertionSuccess() : testing::AssertionFailure() << "the process never stopped";
}

TEST(BacklogLineRateTest, AProgramStoppedMidStreamCatchesUpAndLosesNothing) {
  LoggerRun run({.capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening());
  const pid_t pid = run.Pid();
  ASSERT_GT(pid, 0);
  // Two seconds of readings at the line rate, the program stopped for one
  // and a half of them.
  constexpr int kCount = 768;
  std::thread device([&] { run.SendReadings(kFirst, kCount, e2e::kLineRateSpacing); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Stop(pid));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  device.join();
  // Caught up: the last reading is shown soon after it was sent, not the
  // stop's length later.
  ASSERT_TRUE(run.WaitForReadingShown(kFirst + kCount - 1, 1s)) << run.pane().Describe();
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(kFirst, kCount));
  EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(kFirst, kCount));
  EXPECT_EQ(run.StandardError(), "");
}

// The program ends while the kernel still holds what the device sent: the
// end says how much was never read.
TEST(BacklogLineRateTest, WhatIsUnreadAtTheEndIsToldWithItsSize) {
  LoggerRun run({.capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening());
  const pid_t pid = run.Pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Stop(pid));
  // While it is stopped: readings, and the end.
  for (int i = 0; i < 100; ++i) run.Send(e2e::Reading(kFirst + i) + "\r");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(run.pane().WaitForExit(), 255);
  const std::string errors = run.StandardError();
  std::smatch told;
  ASSERT_TRUE(std::regex_search(errors, told, std::regex("serial port 1: \\S+ sent (\\d+) bytes that were never read")))
      << errors << run.pane().Describe();
  const int unread = std::stoi(told[1]);
  EXPECT_GT(unread, 0);
  EXPECT_LE(unread, 500);
  // What was read is logged, and what is logged with what was never read
  // is everything the device sent.
  const std::string logged = run.WorkFile("teplota.txt").value_or("");
  const std::size_t lines = static_cast<std::size_t>(std::count(logged.begin(), logged.end(), '\n'));
  EXPECT_LE(lines * 5 + static_cast<std::size_t>(unread), 500u);
  EXPECT_EQ(logged, e2e::ReadingFileLines(kFirst, static_cast<int>(lines)));
}

}  // namespace
