// The logger end to end: the built program in a tmux pane with a pty as
// its device. Each case sends bytes as a device would and checks the
// screen and both log files byte for byte after Alt-X.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::AverageFileLine;
using e2e::AverageText;
using e2e::LoggerRun;
using e2e::ReadingFileLine;
using e2e::ReadingScreenText;

struct LogCase {
  const char* name;
  std::string sent;
  std::vector<std::string> shaped;    // the readings as shaped, in order
  std::vector<std::string> averages;  // one per five readings
  // The screen's rows below the banner where they are not simply one per
  // line (a line feed inside a reading, glyphs of the code page).
  std::vector<std::string> rows = {};
};

// gtest names the case in messages by this.
void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

// One row per line, an average after every fifth reading.
std::vector<std::string> RowsOf(const LogCase& c) {
  if (!c.rows.empty()) return c.rows;
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < c.shaped.size(); ++i) {
    rows.push_back(ReadingScreenText(c.shaped[i]));
    if ((i + 1) % 5 == 0) rows.push_back(AverageText(c.averages.at(i / 5)));
  }
  return rows;
}

std::string TemperatureLogOf(const LogCase& c) {
  std::string text;
  for (const std::string& shaped : c.shaped) text += ReadingFileLine(shaped);
  return text;
}

std::string AverageLogOf(const LogCase& c) {
  std::string text;
  for (const std::string& average : c.averages) text += AverageFileLine(average);
  return text;
}

// The whole pane after the end: banner, rows, blank below.
std::vector<std::string> Screen(const std::vector<std::string>& rows) {
  std::vector<std::string> screen = e2e::BannerRows();
  screen.insert(screen.end(), rows.begin(), rows.end());
  screen.resize(e2e::kRows);
  return screen;
}

class LoggerE2eTest : public testing::TestWithParam<LogCase> {};

TEST_P(LoggerE2eTest, ScreenAndBothLogsAfterAltX) {
  const LogCase& c = GetParam();
  LoggerRun run;
  ASSERT_TRUE(run.WaitUntilListening());
  run.Send(c.sent);
  const std::vector<std::string> rows = RowsOf(c);
  ASSERT_TRUE(run.WaitForRowsBelowBanner(rows)) << run.pane().Describe();

  EXPECT_EQ(run.EndWithAltX(), 0) << run.pane().Describe();
  EXPECT_EQ(run.pane().Rows(), Screen(rows));
  EXPECT_EQ(run.pane().ReadFile("teplota.txt"), TemperatureLogOf(c));
  EXPECT_EQ(run.pane().ReadFile("prumtep.txt"), AverageLogOf(c));
  EXPECT_TRUE(run.pane().TerminalRestored());
  EXPECT_TRUE(run.DeviceRestored());
}

const std::string k300Characters = "2345" + std::string(296, '7');

INSTANTIATE_TEST_SUITE_P(
    Readings, LoggerE2eTest,
    testing::Values(
        LogCase{"FourCharacters", "2345\r", {"234.5"}, {}},
        LogCase{"LeadingZeroAndMinusStay", "0225\r-123\r", {"022.5", "-12.3"}, {}},
        LogCase{"CharactersAfterTheFourthDropped", "2345678\r", {"234.5"}, {}},
        LogCase{"FewerThanFour", "234\r23\r2\r", {"234.", "23.", "2."}, {}},
        LogCase{"CarriageReturnAlone", "\r", {"."}, {}},
        LogCase{"TwoCarriageReturnsInARow", "2345\r\r", {"234.5", "."}, {}},
        // The line feed starts the next reading; the last one stays unfinished.
        LogCase{"CrLfDevice",
                "2345\r\n2350\r\n",
                {"234.5", "\n23.5"},
                {},
                {ReadingScreenText("234.5"), "Namerena teplota je:", std::string(21, ' ') + "23.5 st.Celsia"}},
        // The first four count; the rest up to the carriage return is gone.
        LogCase{"ThreeHundredCharacters", k300Characters + "\r0235\r", {"234.5", "023.5"}, {}},
        // Control bytes pass the line untouched (no flow control, no
        // signals) and show as code page 437 glyphs; the file gets the bytes.
        LogCase{"ControlBytesPassUnchanged",
                "\x03\x11\x13\x7F\r",
                {"\x03\x11\x13.\x7F"},
                {},
                {ReadingScreenText("\u2665\u25C4\u203C.\u2302")}},
        LogCase{"HighBytesPassUnchanged", "23\xF8" "5\r", {"23\xF8.5"}, {}, {ReadingScreenText("23\u00B0.5")}},
        // Five readings make an average; the two after it make none.
        LogCase{"AverageOfFiveNoneForAPartialFive",
                "0235\r0236\r0237\r0238\r0239\r0240\r0241\r",
                {"023.5", "023.6", "023.7", "023.8", "023.9", "024.0", "024.1"},
                {"23.70"}},
        LogCase{"TenthReadingMakesTheSecondAverage",
                "0100\r0100\r0100\r0100\r0100\r-123\r-123\r-123\r-123\r-123\r",
                {"010.0", "010.0", "010.0", "010.0", "010.0", "-12.3", "-12.3", "-12.3", "-12.3", "-12.3"},
                {"10.00", "-12.30"}},
        LogCase{"EmptyReadingsAverageZero", "\r\r\r\r\r", {".", ".", ".", ".", "."}, {"0.00"}},
        LogCase{"ResidueOfCancellingReadings",
                "0004\r0002\r-001\r-003\r-002\r",
                {"000.4", "000.2", "-00.1", "-00.3", "-00.2"},
                {"-0.00"}},
        // Alt-X drops a reading without its carriage return.
        LogCase{"UnfinishedReadingDropped", "0235\r99", {"023.5"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C ends at once with 255 and "^C", and still every reading shown is
// in the log, though the logger closes neither file on this way out.
TEST(LoggerBreakTest, CtrlCShowsCaretCAndEveryShownReadingIsLogged) {
  const LogCase c{"", "0235\r0236\r0237\r0238\r0239\r0240\r0241\r",
                  {"023.5", "023.6", "023.7", "023.8", "023.9", "024.0", "024.1"}, {"23.70"}};
  LoggerRun run;
  ASSERT_TRUE(run.WaitUntilListening());
  run.Send(c.sent);
  std::vector<std::string> rows = RowsOf(c);
  ASSERT_TRUE(run.WaitForRowsBelowBanner(rows)) << run.pane().Describe();

  run.pane().session().SendKeyNames({"C-c"});
  EXPECT_EQ(run.pane().WaitForExit(), 255) << run.pane().Describe();
  rows.push_back("^C");
  EXPECT_EQ(run.pane().Rows(), Screen(rows));
  EXPECT_EQ(run.pane().ReadFile("teplota.txt"), TemperatureLogOf(c));
  EXPECT_EQ(run.pane().ReadFile("prumtep.txt"), AverageLogOf(c));
  EXPECT_TRUE(run.pane().TerminalRestored());
  EXPECT_TRUE(run.DeviceRestored());
}

// The built-in simulated thermometer (what `make demo` runs): whatever it
// sends is shown, logged with the file's label and averaged exactly.
TEST(LoggerSimulatorTest, ReadingsAndTheirAverageOnScreenAndInTheLogs) {
  LoggerRun run({.device = "sim"});
  const std::regex reading("Namerena teplota je: (\\d{3}\\.\\d) st\\.Celsia");
  // A reading every half second: the sixth row below the banner is the first average.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return run.pane().Rows()[3 + 5].starts_with("Prumerna"); }))
      << run.pane().Describe();
  EXPECT_EQ(run.EndWithAltX(), 0) << run.pane().Describe();

  // The banner is still on top: less than a screenful came.
  const std::vector<std::string> rows = run.pane().Rows();
  ASSERT_TRUE(std::equal(e2e::BannerRows().begin(), e2e::BannerRows().end(), rows.begin())) << run.pane().Describe();
  std::vector<std::string> shaped;
  std::vector<std::string> averages;
  int sum_tenths = 0;
  for (std::size_t row = e2e::BannerRows().size(); row < rows.size() && !rows[row].empty(); ++row) {
    if (shaped.size() == 5 * (averages.size() + 1)) {
      averages.push_back(e2e::AverageOfFive(sum_tenths));
      EXPECT_EQ(rows[row], AverageText(averages.back()));
      sum_tenths = 0;
      continue;
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_match(rows[row], match, reading)) << rows[row];
    shaped.push_back(match[1]);
    sum_tenths += std::stoi(shaped.back().substr(0, 3) + shaped.back().substr(4));
  }
  ASSERT_GE(averages.size(), 1u);
  const LogCase c{"", "", shaped, averages};
  EXPECT_EQ(run.pane().ReadFile("teplota.txt"), TemperatureLogOf(c));
  EXPECT_EQ(run.pane().ReadFile("prumtep.txt"), AverageLogOf(c));
  EXPECT_TRUE(run.pane().TerminalRestored());
}

// A failed installation: the message line, exit code 1, both log files as
// they were (they held old text before the start).
struct InstallCase {
  const char* name;
  std::string port1;
  std::string error_text;  // what standard error must name; empty: nothing there
};

// gtest names the case in messages by this.
void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }

class LoggerInstallFailureTest : public testing::TestWithParam<InstallCase> {};

TEST_P(LoggerInstallFailureTest, MessageExitCode1AndTheLogsAsTheyWere) {
  const InstallCase& c = GetParam();
  LoggerRun run({.device = c.port1, .redirections = "2> err.txt"});
  EXPECT_EQ(run.pane().WaitForExit(), 1) << run.pane().Describe();
  EXPECT_EQ(run.pane().Rows(), Screen({"Zadny hardware na portu 1"}));
  EXPECT_EQ(run.pane().ReadFile("teplota.txt"), "old text\r\n");
  EXPECT_EQ(run.pane().ReadFile("prumtep.txt"), "old text\r\n");
  const std::optional<std::string> errors = run.pane().ReadFile("err.txt");
  ASSERT_TRUE(errors.has_value());
  if (c.error_text.empty()) {
    EXPECT_EQ(*errors, "");
  } else {
    EXPECT_NE(errors->find(c.error_text), std::string::npos) << *errors;
  }
  EXPECT_TRUE(run.pane().TerminalRestored());
}

INSTANTIATE_TEST_SUITE_P(Ports, LoggerInstallFailureTest,
                         testing::Values(InstallCase{"NoUart", "none", ""},
                                         InstallCase{"PathThatCannotBeOpened", "/nonexistent/tty",
                                                     "/nonexistent/tty"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
