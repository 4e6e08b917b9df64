// The logger at the full line rate: 10,000 readings sent as fast as the pty
// takes them (the stand-in UART paces them at 19200 bit/s, ~26 s in all),
// and not one lost: both logs hold every reading and every average, in
// order, byte for byte.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr int kReadings = 10'000;
// 50,000 bytes at 1920 bytes/s take ~26 s; a loaded machine gets plenty more.
constexpr auto kStreamTimeout = 180s;

// Reading i in tenths of a degree, 0 to 9999, spread over the range.
int ReadingTenths(int i) { return (i * 7919 + 1234) % 10'000; }

// "dddd" of a reading in tenths, and as the logger shapes it: "ddd.d".
std::string FourDigits(int tenths) { return e2e::Reading(tenths); }
std::string Shaped(int tenths) { return e2e::Shaped(e2e::Reading(tenths)); }

struct Expected {
  std::string sent;
  std::string temperature_log;
  std::string average_log;
  std::vector<std::string> screen_lines;
};

Expected ExpectedStream() {
  Expected out;
  int sum = 0;
  for (int i = 0; i < kReadings; ++i) {
    const int tenths = ReadingTenths(i);
    out.sent += FourDigits(tenths) + "\r";
    out.temperature_log += e2e::ReadingFileLine(Shaped(tenths));
    out.screen_lines.push_back(e2e::ReadingScreenText(Shaped(tenths)));
    sum += tenths;
    if ((i + 1) % 5 == 0) {
      out.average_log += e2e::AverageFileLine(e2e::AverageOfFive(sum));
      out.screen_lines.push_back(e2e::AverageText(e2e::AverageOfFive(sum)));
      sum = 0;
    }
  }
  return out;
}

// Where two logs part: the first line that differs, and the line counts.
std::string FirstDifference(const std::string& shown, const std::string& expected) {
  std::size_t line = 0, start = 0;
  while (start < shown.size() && start < expected.size()) {
    const std::size_t end = expected.find('\n', start);
    const std::size_t length = end == std::string::npos ? std::string::npos : end - start + 1;
    if (shown.compare(start, length, expected, start, length) != 0) break;
    start += length;
    ++line;
  }
  const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  return "first difference in line " + std::to_string(line + 1) + " (byte " + std::to_string(start) + "): " +
         std::to_string(lines(shown)) + " lines written, " + std::to_string(lines(expected)) + " expected";
}

std::optional<off_t> FileSize(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_size;
}

TEST(LoggerLineRateTest, TenThousandReadingsAllLoggedWithTheirAverages) {
  const Expected expected = ExpectedStream();
  e2e::LoggerRun run;
  ASSERT_TRUE(run.WaitUntilListening());
  run.Send(expected.sent);

  // The log reaches its last whole 128-byte block once the last reading is
  // in; looking at the file's size costs the machine far less than
  // capturing the pane would while the stream runs.
  const off_t last_block = static_cast<off_t>(expected.temperature_log.size() / 128 * 128);
  const std::string log = run.pane().Path("teplota.txt");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return FileSize(log).value_or(0) >= last_block || run.pane().session().ExitStatus().has_value(); },
      kStreamTimeout));
  ASSERT_FALSE(run.pane().session().ExitStatus().has_value()) << run.pane().Describe();
  // The screen's last 24 rows: the last lines, the cursor on the empty row below.
  const std::vector<std::string> last_rows(expected.screen_lines.end() - (e2e::kRows - 1),
                                           expected.screen_lines.end());
  EXPECT_TRUE(run.pane().WaitForRows(last_rows)) << run.pane().Describe();

  EXPECT_EQ(run.EndWithAltX(), 0) << run.pane().Describe();
  const std::string temperature_log = run.pane().ReadFile("teplota.txt").value_or("");
  const std::string average_log = run.pane().ReadFile("prumtep.txt").value_or("");
  EXPECT_TRUE(temperature_log == expected.temperature_log)
      << "teplota.txt: " << FirstDifference(temperature_log, expected.temperature_log);
  EXPECT_TRUE(average_log == expected.average_log)
      << "prumtep.txt: " << FirstDifference(average_log, expected.average_log);
  EXPECT_TRUE(run.pane().TerminalRestored());
  EXPECT_TRUE(run.DeviceRestored());
}

}  // namespace
