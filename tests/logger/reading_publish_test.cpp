// Readings and averages handed to the host's publisher where the logger
// writes its logs: each with the time it was taken (the CSV row's own),
// its text as the log holds it and its value; the fixed logs the same byte
// for byte; nothing handed on, and no clock read, without a publisher.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/logger.h"
#include "tests/logger/logger_fixture.h"

namespace {

using testsupport::LineStep;
using testsupport::LoggerTest;
using testsupport::SteppingClock;

struct Published {
  std::string time;  // hh:mm:ss.mmm
  machine::ReadingKind kind;
  std::string text;
  std::string celsius;
  friend bool operator==(const Published&, const Published&) = default;
};

void PrintTo(const Published& p, std::ostream* out) {
  *out << p.time << (p.kind == machine::ReadingKind::kAverage ? " average " : " reading ") << p.text << " "
       << p.celsius;
}

class RecordingPublisher final : public machine::ReadingPublisher {
 public:
  void Publish(const machine::LocalDateTime& taken, machine::ReadingKind kind, std::string_view text,
               std::string_view celsius) noexcept override {
    char time[32];
    std::snprintf(time, sizeof time, "%02u:%02u:%02u.%03u", unsigned{taken.hour}, unsigned{taken.minute},
                  unsigned{taken.second}, unsigned{taken.millisecond});
    published.push_back({time, kind, std::string(text), std::string(celsius)});
  }
  std::vector<Published> published;
};

const ProgramSettings kCsvOn{.csv_log_name = "teplota.csv"};

class ReadingPublishTest : public LoggerTest {
 protected:
  ReadingPublishTest() { machine_.SetClock(&clock_); }
  ~ReadingPublishTest() override { machine_.SetReadingPublisher(nullptr); }
  SteppingClock clock_;
  RecordingPublisher publisher_;
};

std::vector<LineStep> Readings(const std::vector<std::string>& sent) {
  std::vector<LineStep> steps;
  for (const std::string& reading : sent) steps.push_back({reading + "\r"});
  return steps;
}

constexpr auto kReading = machine::ReadingKind::kReading;
constexpr auto kAverage = machine::ReadingKind::kAverage;

TEST_F(ReadingPublishTest, EachReadingAndAverageWithTheTimeOfItsCsvRow) {
  machine_.SetReadingPublisher(&publisher_);
  EXPECT_EQ(Run(Readings({"0235", "-000", "A235", "23\xF8" "5", "0239", "0240"}), true, kCsvOn), 0);
  const std::vector<Published> expected = {
      {"17:40:01.123", kReading, "023.5", "23.5"},  {"17:40:01.373", kReading, "-00.0", "0.0"},
      {"17:40:01.623", kReading, "A23.5", ""},      {"17:40:01.873", kReading, "23\xF8.5", ""},
      {"17:40:02.123", kReading, "023.9", "23.9"},  {"17:40:02.373", kAverage, "9.48", "9.48"},
      {"17:40:02.623", kReading, "024.0", "24.0"},
  };
  EXPECT_EQ(publisher_.published, expected);
  // The same times as the CSV's rows: one reading of the clock for both.
  const std::string csv = dos_.disk["teplota.csv"];
  for (const Published& p : expected) EXPECT_NE(csv.find("T" + p.time + "+01:00"), std::string::npos) << p.time;
  EXPECT_EQ(clock_.readings, 7);
}

TEST_F(ReadingPublishTest, WithoutTheCsvLogTooAndTheFixedLogsTheSameByteForByte) {
  std::string sent;
  for (int i = 0; i < 20; ++i) sent += "0" + std::to_string(200 + i) + "\r";
  sent += "0004\r0002\r-001\r-003\r-002\r";
  Run({{sent}});
  const std::string log = Log();
  const std::string averages = Averages();
  EXPECT_TRUE(publisher_.published.empty());
  EXPECT_EQ(clock_.readings, 0);

  dos_ = {};
  machine_.SetReadingPublisher(&publisher_);
  Run({{sent}});
  EXPECT_EQ(Log(), log);
  EXPECT_EQ(Averages(), averages);
  EXPECT_EQ(dos_.disk.size(), 2u);
  ASSERT_EQ(publisher_.published.size(), 25u + 5u);
  EXPECT_EQ(clock_.readings, 30);
  // A residue below zero has no sign, as in the CSV log.
  EXPECT_EQ(publisher_.published.back(), (Published{"17:40:08.373", kAverage, "-0.00", "0.00"}));
}

TEST_F(ReadingPublishTest, EveryShownReadingIsHandedOnBeforeCtrlBreakEndsTheProgram) {
  machine_.SetReadingPublisher(&publisher_);
  EXPECT_EQ(Run({{"0235\r0236\r"}, {.ctrl_break = true}}), 255);
  ASSERT_EQ(publisher_.published.size(), 2u);
  EXPECT_EQ(publisher_.published[1].text, "023.6");
}

}  // namespace
