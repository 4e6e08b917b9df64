// The host's diagnostics: said at once where they can be read, never over the
// screen, and said again below the last screen after the run.

#include "host/loop/diagnostic_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/loop/event_loop.h"
#include "tests/support/pty_pair.h"

namespace {

using namespace std::chrono_literals;
using host::DiagnosticLog;

constexpr auto kTimeout = 5s;

// What a log wrote to the terminal up to a marker line reported after the
// step under test: everything before the marker, with no wait for silence.
std::string WrittenBefore(DiagnosticLog& log, const testsupport::PtyPair& pty) {
  log.Report("marker");
  const std::string text = pty.ReadUntil("teplota: marker", kTimeout);
  const std::size_t at = text.find("teplota: marker");
  EXPECT_NE(at, std::string::npos) << text;
  return text.substr(0, at);
}

// A second descriptor of the same terminal, as the program's screen has.
int OpenAgain(const testsupport::PtyPair& pty) { return open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY); }

TEST(DiagnosticLogTest, WithoutScreenEachLineGoesOutAtOnceAndIsKept) {
  testsupport::PtyPair pty;
  DiagnosticLog log(pty.slave());
  log.Report("serial port 1: cannot open /dev/ttyUSB0: No such file or directory");
  EXPECT_NE(pty.ReadUntil("directory\r\n", kTimeout)
                .find("teplota: serial port 1: cannot open /dev/ttyUSB0: No such file or directory"),
            std::string::npos);
  log.ScreenEnded(true);  // no screen was started: nothing again
  EXPECT_EQ(WrittenBefore(log, pty), "");
  EXPECT_EQ(log.kept().front(), "teplota: serial port 1: cannot open /dev/ttyUSB0: No such file or directory");
}

TEST(DiagnosticLogTest, EventsCarryTheLocalDateAndTime) {
  testsupport::PtyPair pty;
  DiagnosticLog log(pty.slave());
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 23;
  when.tm_hour = 18;
  when.tm_min = 32;
  when.tm_sec = 5;
  when.tm_isdst = -1;
  log.ReportEvent("serial port 1: /dev/ttyUSB0 vanished", DiagnosticLog::Clock::from_time_t(std::mktime(&when)));
  EXPECT_EQ(log.kept().front(), "teplota: 2026-12-23 18:32:05 serial port 1: /dev/ttyUSB0 vanished");
  log.ReportEvent("serial port 1: /dev/ttyUSB0 is back");
  EXPECT_TRUE(std::regex_match(log.kept().back(), std::regex("teplota: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                             "serial port 1: /dev/ttyUSB0 is back")))
      << log.kept().back();
}

TEST(DiagnosticLogTest, WhileTheScreenIsOnTheTerminalLinesGoToTheTitleAndAllComeBackAfter) {
  testsupport::PtyPair pty;
  DiagnosticLog log(pty.slave());
  log.Report("before the screen");
  pty.ReadUntil("screen\r\n", kTimeout);
  const int screen = OpenAgain(pty);
  ASSERT_GE(screen, 0);
  std::vector<std::string> titles;
  log.ScreenStarted(screen, [&](const std::string& line) { titles.push_back(line); });
  log.ReportEvent("serial port 1: /dev/pts/9 vanished");
  log.Report("while drawn");
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_NE(titles[0].find("vanished"), std::string::npos);
  EXPECT_EQ(titles[1], "teplota: while drawn");

  log.ScreenEnded(true);
  const std::string after = WrittenBefore(log, pty);
  const std::size_t first = after.find("teplota: before the screen\r\n");
  const std::size_t second = after.find("/dev/pts/9 vanished\r\n");
  const std::size_t third = after.find("teplota: while drawn\r\n");
  ASSERT_NE(first, std::string::npos) << "the screen drew over it: said again; " << after;
  ASSERT_NE(second, std::string::npos) << after;
  ASSERT_NE(third, std::string::npos) << after;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  close(screen);
}

TEST(DiagnosticLogTest, ScreenThatDrewNothingLeavesEarlierLinesVisibleAndSaysOnlyTheHeldOnes) {
  testsupport::PtyPair pty;
  DiagnosticLog log(pty.slave());
  log.Report("before the screen");
  pty.ReadUntil("screen\r\n", kTimeout);
  const int screen = OpenAgain(pty);
  ASSERT_GE(screen, 0);
  log.ScreenStarted(screen, nullptr);
  log.Report("held");
  log.ScreenEnded(false);
  EXPECT_EQ(WrittenBefore(log, pty), "teplota: held\r\n");
  close(screen);
}

TEST(DiagnosticLogTest, ScreenOnAnotherTerminalLeavesTheLinesGoingOutAtOnce) {
  testsupport::PtyPair errors;
  testsupport::PtyPair screen;
  DiagnosticLog log(errors.slave());
  bool titled = false;
  log.ScreenStarted(screen.slave(), [&](const std::string&) { titled = true; });
  log.Report("to the journal");
  EXPECT_NE(errors.ReadUntil("journal\r\n", kTimeout).find("teplota: to the journal"), std::string::npos);
  log.ScreenEnded(true);
  EXPECT_EQ(WrittenBefore(log, errors), "");
  EXPECT_FALSE(titled);
}

// A server that accepts and hangs up, all day: its event is said once and
// counted, not said again each time, and the count comes out at the end.
TEST(DiagnosticLogTest, AnEventThatRepeatsIsSaidOnceAndCountedTillTheEnd) {
  testsupport::PtyPair pty;
  DiagnosticLog log(pty.slave());
  const auto start = DiagnosticLog::Clock::now();
  for (int i = 0; i < 500; ++i) log.ReportEvent("serial port 1: the server closed the connection", start + i * 400ms);
  const std::string before_end = WrittenBefore(log, pty);
  EXPECT_EQ(std::regex_replace(before_end, std::regex("\\d"), "#"),
            "teplota: ####-##-## ##:##:## serial port #: the server closed the connection\r\n");
  log.ScreenEnded(false);
  const std::string at_end = WrittenBefore(log, pty);
  EXPECT_TRUE(std::regex_match(at_end, std::regex("teplota: \\S+ \\S+ serial port 1: the server closed the connection "
                                                   "\\(\\.\\.\\. 499 more times since \\d\\d:\\d\\d\\)\r\n")))
      << at_end;
}

// What is kept for the end is bounded, however many lines come: the first
// ones, how many were left out, and the last ones.
TEST(DiagnosticLogTest, KeepsTheFirstAndLastLinesAndCountsThoseBetween) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  DiagnosticLog log(null);
  const std::size_t count = DiagnosticLog::kKeptFirst + DiagnosticLog::kKeptLast + 1000;
  for (std::size_t i = 0; i < count; ++i) log.Report("line " + std::to_string(i));
  const std::vector<std::string> kept = log.kept();
  ASSERT_EQ(kept.size(), DiagnosticLog::kKeptFirst + 1 + DiagnosticLog::kKeptLast);
  EXPECT_EQ(kept.front(), "teplota: line 0");
  EXPECT_EQ(kept[DiagnosticLog::kKeptFirst - 1], "teplota: line " + std::to_string(DiagnosticLog::kKeptFirst - 1));
  EXPECT_EQ(kept[DiagnosticLog::kKeptFirst], "teplota: ... 1000 lines left out");
  EXPECT_EQ(kept[DiagnosticLog::kKeptFirst + 1], "teplota: line " + std::to_string(DiagnosticLog::kKeptFirst + 1000));
  EXPECT_EQ(kept.back(), "teplota: line " + std::to_string(count - 1));
  close(null);
}

// In the loop, a line reported on another thread wakes the loop, which
// writes it: the loop's wait has no other end than kTimeout, and nothing
// else writes the line meanwhile.
TEST(DiagnosticLogTest, ALineFromAnotherThreadWakesTheLoopThatWritesIt) {
  testsupport::PtyPair pty;
  DiagnosticLog log(pty.slave());
  host::EventLoop loop;
  log.JoinLoop(loop);
  // A round first, so that the log waits on its wake event.
  ASSERT_TRUE(loop.RunOnce(host::LoopClock::now()));
  std::thread reporter([&] {
    std::this_thread::sleep_for(20ms);
    log.Report("from another thread");
  });
  ASSERT_TRUE(loop.RunOnce(host::LoopClock::now() + kTimeout));
  reporter.join();
  EXPECT_NE(pty.ReadUntil("thread\r\n", 1s).find("teplota: from another thread"), std::string::npos);
  log.LeaveLoop(100ms);
}

}  // namespace
