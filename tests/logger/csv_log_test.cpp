// The CSV log beside the fixed logs: its rows, fields and times, appending
// across runs, its errors and ways out, and fixed logs that stay the same
// byte for byte whether it is on or off.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "tests/logger/logger_fixture.h"

namespace {

using testsupport::AverageLine;
using testsupport::FileLine;
using testsupport::LineStep;
using testsupport::LoggerTest;
using testsupport::SteppingClock;

const ProgramSettings kCsvOn{.csv_log_name = "teplota.csv"};
const std::string kHeader = "time,kind,text,celsius\r\n";

std::string Row(const std::string& time, const std::string& kind, const std::string& text,
                const std::string& celsius) {
  return "2026-12-23T17:" + time + "+01:00," + kind + "," + text + "," + celsius + "\r\n";
}

class CsvLogTest : public LoggerTest {
 protected:
  CsvLogTest() { machine_.SetClock(&clock_); }
  std::string Csv() { return dos_.disk["teplota.csv"]; }
  SteppingClock clock_;
};

std::vector<LineStep> Readings(const std::vector<std::string>& sent) {
  std::vector<LineStep> steps;
  for (const std::string& reading : sent) steps.push_back({reading + "\r"});
  return steps;
}

TEST_F(CsvLogTest, HeaderThenARowPerReadingAndAverageInOrderWithTheTimeEachWasTaken) {
  EXPECT_EQ(Run(Readings({"0235", "0236", "0237", "0238", "0239", "0240"}), true, kCsvOn), 0);
  // The clock moves on 250 ms per reading of it: one per reading, one per average.
  EXPECT_EQ(Csv(), kHeader + Row("40:01.123", "reading", "023.5", "23.5") +
                       Row("40:01.373", "reading", "023.6", "23.6") + Row("40:01.623", "reading", "023.7", "23.7") +
                       Row("40:01.873", "reading", "023.8", "23.8") + Row("40:02.123", "reading", "023.9", "23.9") +
                       Row("40:02.373", "average", "23.70", "23.70") + Row("40:02.623", "reading", "024.0", "24.0"));
  EXPECT_FALSE(dos_.IsOpen("teplota.csv"));
}

TEST_F(CsvLogTest, FixedLogsAreTheSameByteForByteWithAndWithoutIt) {
  std::string sent;
  for (int i = 0; i < 40; ++i) sent += "0" + std::to_string(200 + i) + "\r";
  sent += "2,35\r\n23\"5\r\xF8\xF8\r\r-001\r";
  Run({{sent}});
  const std::string log = Log();
  const std::string averages = Averages();
  const int write_calls = dos_.write_calls;
  ASSERT_EQ(dos_.disk.size(), 2u);  // no CSV, and no time was asked for
  EXPECT_EQ(clock_.readings, 0);

  dos_ = {};
  Run({{sent}}, true, kCsvOn);
  EXPECT_EQ(Log(), log);
  EXPECT_EQ(Averages(), averages);
  EXPECT_GT(dos_.write_calls, write_calls);  // the CSV's own blocks came on top
  EXPECT_EQ(clock_.readings, 45 + 9);  // the readings and their averages
}

TEST_F(CsvLogTest, TextAsInTheFixedLogQuotedWhereNeededAndCelsiusEmptyForNoNumber) {
  struct Case {
    std::string sent;
    std::string text;
    std::string celsius;
  };
  const Case cases[] = {
      {"0225", "022.5", "22.5"},
      {"-123", "-12.3", "-12.3"},
      {"-000", "-00.0", "0.0"},
      {"234", "234.", "234.0"},
      {"", ".", "0.0"},  // converts to 0 and counts as 0 in the average
      {"1.23", "1.2.3", ""},
      {"A235", "A23.5", ""},
      {"23\xF8" "5", "23\xC2\xB0.5", ""},           // degree sign as the screen shows it
      {"\xB0\xDB\x01\x7F", "\xE2\x96\x91\xE2\x96\x88\x01.\x7F", ""},  // below 128 as sent
      {"2,35", "\"2,3.5\"", ""},
      {"2\"35", "\"2\"\"3.5\"", ""},
      {"\n235", "\"\n23.5\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sent));
    dos_ = {};
    clock_.readings = 0;
    Run({{c.sent + "\r"}}, true, kCsvOn);
    EXPECT_EQ(Csv(), kHeader + Row("40:01.123", "reading", c.text, c.celsius));
  }
}

TEST_F(CsvLogTest, AverageTextAsInTheFixedLogAndCelsiusWithoutASignOnZero) {
  struct Case {
    std::vector<std::string> readings;
    std::string text;
    std::string celsius;
  };
  const Case cases[] = {
      {{"0004", "0002", "-001", "-003", "-002"}, "-0.00", "0.00"},  // a residue below zero
      {{"-123", "-123", "-123", "-123", "-123"}, "-12.30", "-12.30"},
      {{"0050", "0050", "0050", "0050", "0050"}, "5.00", "5.00"},
      {{"9999", "9999", "9999", "9999", "9999"}, "999.90", "999.90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dos_ = {};
    clock_.readings = 0;
    Run(Readings(c.readings), true, kCsvOn);
    EXPECT_EQ(Averages(), AverageLine(c.text));
    const std::string csv = Csv();
    EXPECT_TRUE(csv.ends_with(Row("40:02.373", "average", c.text, c.celsius))) << csv;
  }
}

TEST_F(CsvLogTest, TimeInIsoFormWithMillisecondsAndTheOffsetFromUtc) {
  struct Case {
    machine::LocalDateTime time;
    std::string text;
  };
  const Case cases[] = {
      {{2026, 12, 23, 17, 40, 1, 123, 60}, "2026-12-23T17:40:01.123+01:00"},
      {{2027, 1, 5, 3, 4, 5, 7, 0}, "2027-01-05T03:04:05.007+00:00"},
      {{2026, 7, 1, 0, 0, 0, 0, -300}, "2026-07-01T00:00:00.000-05:00"},
      {{2026, 3, 9, 23, 59, 59, 999, 345}, "2026-03-09T23:59:59.999+05:45"},
      {{2026, 11, 2, 12, 30, 0, 500, -210}, "2026-11-02T12:30:00.500-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dos_ = {};
    clock_.start = c.time;
    clock_.step_ms = 0;
    clock_.readings = 0;
    Run({{"0235\r"}}, true, kCsvOn);
    EXPECT_EQ(Csv(), kHeader + c.text + ",reading,023.5,23.5\r\n");
  }
}

TEST_F(CsvLogTest, AppendsAcrossRunsAndWritesTheHeaderOnlyIntoAnEmptyFile) {
  dos_.disk["teplota.csv"] = "";
  Run({{"0235\r"}}, true, kCsvOn);
  EXPECT_EQ(Csv(), kHeader + Row("40:01.123", "reading", "023.5", "23.5"));
  clock_.readings = 4;
  Run({{"0236\r"}}, true, kCsvOn);
  EXPECT_EQ(Csv(), kHeader + Row("40:01.123", "reading", "023.5", "23.5") + Row("40:02.123", "reading", "023.6", "23.6"));
  // The fixed logs are new at every start, as ever.
  EXPECT_EQ(Log(), FileLine("023.6"));
}

TEST_F(CsvLogTest, RowCutShortByAKilledRunIsEndedBeforeTheFirstRowOfThisRun) {
  const std::string old = kHeader + Row("39:00.000", "reading", "023.5", "23.5") + "2026-12-23T17:39:0";
  dos_.disk["teplota.csv"] = old;
  Run({{"0236\r"}}, true, kCsvOn);
  EXPECT_EQ(Csv(), old + "\r\n" + Row("40:01.123", "reading", "023.6", "23.6"));
}

TEST_F(CsvLogTest, OneThatCannotBeOpenedStopsWithItsErrorAndLeavesTheFixedLogsAsTheyWere) {
  dos_.disk["teplota.txt"] = "old";
  dos_.disk["prumtep.txt"] = "old";
  dos_.create_errors["teplota.csv"] = 5;
  EXPECT_EQ(Run({{"0235\r"}}, true, kCsvOn), 5);
  EXPECT_EQ(dos_.standard_output.rfind("Runtime error 005 at ", 0), 0u);
  EXPECT_EQ(Log(), "old");
  EXPECT_EQ(Averages(), "old");
  EXPECT_EQ(ScreenRow(0), "");
}

// The time the stepping clock gives at its call-th reading, as a row holds
// it after the hour: 40:01.123, 40:01.373, ...
std::string TimeAt(int call) {
  const int ms = 1123 + 250 * call;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d.%03d", 40 + ms / 60000, ms / 1000 % 60, ms % 1000);
  return text;
}

// The rows of n readings of 0235 (23.5): one at each, an average after every fifth.
std::vector<std::string> RowsOf(int n) {
  std::vector<std::string> rows;
  int call = 0;
  for (int i = 1; i <= n; ++i) {
    rows.push_back(Row(TimeAt(call++), "reading", "023.5", "23.5"));
    if (i % 5 == 0) rows.push_back(Row(TimeAt(call++), "average", "23.50", "23.50"));
  }
  return rows;
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string all;
  for (const std::string& row : rows) all += row;
  return all;
}

std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST_F(CsvLogTest, FullDiskIsToldOnceAndTheFixedLogsGoOnWithEveryAverage) {
  // The CSV's disk takes 100 bytes, less than its first block.
  dos_.file_space["teplota.csv"] = 100;
  EXPECT_EQ(Run({{Repeated("0235\r", 10)}}, true, kCsvOn), 0);
  EXPECT_EQ(dos_.standard_output, "");
  EXPECT_EQ(Log(), Repeated(FileLine("023.5"), 10));
  EXPECT_EQ(Averages(), AverageLine("23.50") + AverageLine("23.50"));
  EXPECT_EQ(ScreenRow(14), "Prumerna teplota po 5 merenich je:23.50 st.Celsia");
  // What the disk took is whole and in order; the rest was told lost at the end.
  EXPECT_EQ(Csv(), (kHeader + Joined(RowsOf(10))).substr(0, 100));
  EXPECT_EQ(dos_.told, (std::vector<std::string>{"teplota.csv failing", "teplota.csv ends unwritten"}));
  EXPECT_FALSE(dos_.IsOpen("teplota.csv"));
}

TEST_F(CsvLogTest, RowsWaitWhileTheDiskIsFullAndFollowInOrderOnceItTakesThemAgain) {
  dos_.file_space["teplota.csv"] = 100;
  // The write-behind tries the refused block again in the quiet spell, and
  // fails; the disk is freed after it.
  EXPECT_EQ(Run({{Repeated("0235\r", 3)},
                 {.bytes = Repeated("0235\r", 7),
                  .quiet_ms = 2000,
                  .at_arrival = [this] { dos_.file_space.erase("teplota.csv"); }}},
                true, kCsvOn),
            0);
  EXPECT_EQ(Csv(), kHeader + Joined(RowsOf(10)));
  EXPECT_EQ(dos_.told, (std::vector<std::string>{"teplota.csv failing", "teplota.csv writing again"}));
  EXPECT_EQ(Log(), Repeated(FileLine("023.5"), 10));
  EXPECT_EQ(Averages(), AverageLine("23.50") + AverageLine("23.50"));
}

// Ctrl-Break once the disk has room again, before another row came: the
// rows that waited are written on the way out.
TEST_F(CsvLogTest, RowsThatWaitedAreWrittenOnTheWayOutWhenTheDiskTakesThem) {
  dos_.file_space["teplota.csv"] = 100;
  EXPECT_EQ(Run({{Repeated("0235\r", 3)},
                 {.ctrl_break = true, .at_arrival = [this] { dos_.file_space.erase("teplota.csv"); }}},
                true, kCsvOn),
            255);
  EXPECT_EQ(Csv(), kHeader + Joined(RowsOf(3)));
  EXPECT_EQ(dos_.told, (std::vector<std::string>{"teplota.csv failing", "teplota.csv writing again"}));
  EXPECT_EQ(Log(), Repeated(FileLine("023.5"), 3));
}

// Ctrl-Break while the disk is still full: what it never took is told.
TEST_F(CsvLogTest, RowsTheDiskNeverTookAreToldOnTheWayOut) {
  dos_.file_space["teplota.csv"] = 100;
  EXPECT_EQ(Run({{Repeated("0235\r", 3)}, {.ctrl_break = true}}, true, kCsvOn), 255);
  EXPECT_EQ(Csv(), (kHeader + Joined(RowsOf(3))).substr(0, 100));
  EXPECT_EQ(dos_.told, (std::vector<std::string>{"teplota.csv failing", "teplota.csv ends unwritten"}));
  EXPECT_EQ(Log(), Repeated(FileLine("023.5"), 3));
}

TEST_F(CsvLogTest, RowsThatFindNoRoomToWaitAreCountedAndNoRowIsCut) {
  dos_.file_space["teplota.csv"] = 100;
  constexpr int kOutage = 800;  // rows for more than the 32 KiB that may wait
  EXPECT_EQ(Run({{Repeated("0235\r", kOutage)},
                 {.bytes = "0235\r", .at_arrival = [this] { dos_.file_space.erase("teplota.csv"); }}},
                true, kCsvOn),
            0);
  const std::vector<std::string> expected = RowsOf(kOutage + 1);
  const std::string csv = Csv();
  ASSERT_TRUE(csv.starts_with(kHeader));
  // The file's rows are the expected ones with one gap: the rows that came
  // once the waiting rows had filled their room.
  std::size_t position = kHeader.size();
  std::size_t first = 0;
  while (first < expected.size() && csv.compare(position, expected[first].size(), expected[first]) == 0) {
    position += expected[first++].size();
  }
  std::size_t last = expected.size();
  std::size_t end = csv.size();
  while (last > first && end - position >= expected[last - 1].size() &&
         csv.compare(end - expected[last - 1].size(), expected[last - 1].size(), expected[last - 1]) == 0) {
    end -= expected[--last].size();
  }
  EXPECT_EQ(position, end) << "rows cut or out of order after row " << first;
  const std::size_t lost = last - first;
  EXPECT_GT(lost, 0u);
  // The rows that waited are the outage's oldest; only the row taken once
  // the disk was free follows the gap.
  EXPECT_EQ(last, expected.size() - 1);
  ASSERT_EQ(dos_.told.size(), 2u);
  EXPECT_EQ(dos_.told[0], "teplota.csv failing");
  EXPECT_EQ(dos_.told[1], "teplota.csv writing again, " + std::to_string(lost) + " lost");
  EXPECT_EQ(Log(), Repeated(FileLine("023.5"), kOutage + 1));
  EXPECT_EQ(Averages(), Repeated(AverageLine("23.50"), (kOutage + 1) / 5));
}

TEST_F(CsvLogTest, CtrlBreakKeepsEveryRowOfEveryShownReading) {
  EXPECT_EQ(Run({{"0235\r0236\r"}, {.ctrl_break = true}}, true, kCsvOn), 255);
  EXPECT_EQ(Csv(), kHeader + Row("40:01.123", "reading", "023.5", "23.5") + Row("40:01.373", "reading", "023.6", "23.6"));
  EXPECT_EQ(Log(), FileLine("023.5") + FileLine("023.6"));
}

// A failed installation leaves the CSV log as it found it: a missing one
// stays missing, a row cut short stays cut.
TEST_F(CsvLogTest, FailedInstallationLeavesTheCsvLogAsFound) {
  EXPECT_EQ(Run({{"0235\r"}}, /*with_uart=*/false, kCsvOn), 1);
  EXPECT_FALSE(dos_.disk.contains("teplota.csv"));
  EXPECT_FALSE(dos_.disk.contains("teplota.txt"));
  const std::string cut = kHeader + "2026-12-23T17:4";
  dos_.disk["teplota.csv"] = cut;
  EXPECT_EQ(Run({{"0235\r"}}, /*with_uart=*/false, kCsvOn), 1);
  EXPECT_EQ(Csv(), cut);
}

}  // namespace
