// Random bytes 0 to 255 from the device at the line rate: the program never
// stops, logs every reading they make byte for byte, and leaves the
// terminal sane: once plain readings follow, the pane shows exactly their
// lines and averages in the terminal's own colours, Alt-X still ends it with
// 0, and the terminal's mode is put back.
//
// A few seconds in the test suite; TEPLOTA_FAULT_RANDOM_SECONDS sets the
// length (make soak runs a minute), TEPLOTA_FAULT_RANDOM_SEED the bytes.
// The suite's name ends in LineRateTest, so it runs alone: a program
// descheduled by other tests for 65 ms at this rate would drop bytes.

#include <cstdlib>
#include <random>
#include <regex>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;
using namespace std::chrono_literals;

constexpr int kDefaultSeconds = 3;
constexpr unsigned kDefaultSeed = 20261222;
// Sixteen characters at 19200 bit/s 8N1.
constexpr int kChunk = 16;
constexpr std::chrono::microseconds kChunkTime{16 * 10'000'000 / 19200};

unsigned long Setting(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : fallback;
}

// teplota.txt's line for a reading text as the device sent it: a 0 byte
// never reaches the text, which keeps its first 255 characters, and only
// its first four are shaped.
class ExpectedLog {
 public:
  void Add(std::uint8_t byte) {
    if (byte == 0) return;
    if (byte != '\r') {
      if (text_.size() < 255) text_.push_back(static_cast<char>(byte));
      return;
    }
    const std::string fourth = text_.size() > 3 ? text_.substr(3, 1) : "";
    log_ += "Namerena teplota je :" + text_.substr(0, 3) + "." + fourth + " st.Celsia\r\n";
    text_.clear();
  }
  void Add(std::string_view bytes) {
    for (const char c : bytes) Add(static_cast<std::uint8_t>(c));
  }
  const std::string& log() const { return log_; }

 private:
  std::string text_;
  std::string log_;
};

TEST(FaultRandomBytesLineRateTest, NeitherStopsNorCorruptsTheTerminalAndLogsEveryReading) {
  const auto seconds = Setting("TEPLOTA_FAULT_RANDOM_SECONDS", kDefaultSeconds);
  const auto seed = static_cast<unsigned>(Setting("TEPLOTA_FAULT_RANDOM_SEED", kDefaultSeed));
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(seconds) + " s");
  LoggerRun run;
  ASSERT_TRUE(run.WaitUntilListening());

  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  ExpectedLog expected;
  const auto chunks = static_cast<long>(seconds * std::chrono::microseconds(1s).count() / kChunkTime.count());
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < chunks; ++i) {
    std::string chunk;
    for (int k = 0; k < kChunk; ++k) chunk.push_back(static_cast<char>(byte(random)));
    std::this_thread::sleep_until(start + i * kChunkTime);
    run.device().Type(chunk);
    expected.Add(chunk);
    if (i % 64 == 0) {
      ASSERT_FALSE(run.pane().session().ExitStatus().has_value()) << "ended after " << i << " chunks";
    }
  }

  // The last random reading ends; plain ones follow, enough to fill the screen.
  run.device().Type("\r");
  expected.Add("\r");
  constexpr int kFirst = 7000;
  constexpr int kPlain = 30;
  run.SendReadings(kFirst, kPlain);
  for (int number = kFirst; number < kFirst + kPlain; ++number) expected.Add(e2e::Reading(number) + "\r");
  ASSERT_TRUE(run.WaitForReadingShown(kFirst + kPlain - 1)) << run.pane().Describe();

  // Every row above the cursor is one of those readings, in order, or an
  // average; nothing is coloured, and the cursor is at the start of the last row.
  static const std::regex kAverage("Prumerna teplota po 5 merenich je:-?[0-9]+\\.[0-9][0-9] st\\.Celsia");
  const std::vector<std::string> rows = run.pane().Rows();
  int next = -1;
  for (int row = 0; row < e2e::kRows - 1; ++row) {
    const std::string& text = rows[static_cast<std::size_t>(row)];
    if (std::regex_match(text, kAverage)) continue;
    const std::vector<std::string> reading = e2e::ReadingsShown({text});
    ASSERT_EQ(reading.size(), 1u) << "row " << row << " is " << testing::PrintToString(text);
    const int number = std::stoi(reading[0]);
    ASSERT_GE(number, kFirst) << "row " << row;
    if (next >= 0) {
      EXPECT_EQ(number, next) << "row " << row;
    }
    next = number + 1;
  }
  EXPECT_EQ(next, kFirst + kPlain);
  EXPECT_EQ(rows[e2e::kRows - 1], "");
  EXPECT_EQ(run.pane().session().Display("#{cursor_x},#{cursor_y}"), "0," + std::to_string(e2e::kRows - 1));
  const std::string coloured = run.pane().session().CapturePane(true);
  EXPECT_EQ(coloured.find('\x1b'), std::string::npos) << "attributes left on the screen";

  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_TRUE(run.pane().TerminalRestored());
  const std::string log = run.WorkFile("teplota.txt").value_or("");
  EXPECT_EQ(log.size(), expected.log().size());
  EXPECT_TRUE(log == expected.log()) << "teplota.txt differs from the readings sent";
}

}  // namespace
