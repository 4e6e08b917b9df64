// The program's runtime on the real host wiring, in a real terminal: the
// runtime probe clears the screen and writes, reads keys, is broken into by
// Ctrl-C and the break signals, and stops fatally; every way out leaves the
// terminal in its mode and the cursor shown.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fixture/pane_program.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::kTimeout;
using e2e::PaneProgram;

// No serial device: the probe has no use for one.
const std::vector<std::string> kNoPorts = {"TEPLOTA_COM1=none", "TEPLOTA_COM2=none", "TEPLOTA_COM3=none",
                                           "TEPLOTA_COM4=none"};

std::string Probe(const std::string& arguments) { return std::string(TEPLOTA_RUNTIME_PROBE) + " " + arguments; }

// The whole pane: `rows` on top, blank below.
std::vector<std::string> Screen(std::vector<std::string> rows) {
  rows.resize(e2e::kRows);
  return rows;
}

TEST(RuntimeE2eTest, ClearScreenBlanksTheShellsTextAndKeyCodesArrive) {
  PaneProgram pane("echo shell text before the probe; " + Probe("screen"), kNoPorts);
  const std::vector<std::string> lines = {"probe line one", "probe line two", "probe line three"};
  ASSERT_TRUE(pane.WaitForRows(lines)) << pane.Describe();
  EXPECT_EQ(pane.Rows(), Screen(lines));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pane.session().Display("#{cursor_x},#{cursor_y}") == "0,3"; }, kTimeout))
      << pane.session().Display("#{cursor_x},#{cursor_y}");

  // An ordinary key gives its character; F1 and Alt-X give 0, then their scan codes.
  pane.session().SendKeys("a");
  pane.session().SendKeyNames({"F1", "M-x"});
  EXPECT_EQ(pane.WaitForExit(), 0) << pane.Describe();
  EXPECT_EQ(pane.Rows(), Screen({"probe line one", "probe line two", "probe line three", "97", "0", "59", "0", "45"}));
  EXPECT_TRUE(pane.TerminalRestored());
}

// Ctrl-C at the keyboard and the break signals all end with 255, without
// a fatal-stop message; only Ctrl-C shows "^C".
struct BreakCase {
  const char* name;
  int signal;  // 0: Ctrl-C typed in the pane
  std::vector<std::string> rows;
};

// gtest names the case in messages by this.
void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

class RuntimeBreakTest : public testing::TestWithParam<BreakCase> {};

TEST_P(RuntimeBreakTest, EndsWith255AndPutsTheTerminalBack) {
  const BreakCase& c = GetParam();
  PaneProgram pane(Probe("wait"), kNoPorts);
  ASSERT_TRUE(pane.WaitForRows({"probe waiting"})) << pane.Describe();
  if (c.signal == 0) {
    pane.session().SendKeyNames({"C-c"});
  } else {
    std::optional<std::string> pid;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (pid = pane.ReadFile("probe.pid")) && !pid->empty(); }, kTimeout));
    ASSERT_EQ(kill(static_cast<pid_t>(std::stol(*pid)), c.signal), 0);
  }
  EXPECT_EQ(pane.WaitForExit(), 255) << pane.Describe();
  EXPECT_EQ(pane.Rows(), Screen(c.rows));
  EXPECT_TRUE(pane.TerminalRestored());
}

INSTANTIATE_TEST_SUITE_P(Ways, RuntimeBreakTest,
                         testing::Values(BreakCase{"CtrlC", 0, {"probe waiting", "^C"}},
                                         BreakCase{"Sigint", SIGINT, {"probe waiting"}},
                                         BreakCase{"Sigterm", SIGTERM, {"probe waiting"}},
                                         BreakCase{"Sighup", SIGHUP, {"probe waiting"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fatal stop: the screen text stays on the terminal and the message goes
// to standard output, the terminal or a file, after the screen's text.
struct FatalCase {
  const char* name;
  const char* mode;
  bool to_file;
  int error;
  std::vector<std::string> rows;  // what the probe writes before it stops
};

// gtest names the case in messages by this.
void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

class RuntimeFatalStopTest : public testing::TestWithParam<FatalCase> {};

TEST_P(RuntimeFatalStopTest, MessageOnStandardOutputAndTheErrorAsExitCode) {
  const FatalCase& c = GetParam();
  PaneProgram pane(Probe(c.mode) + (c.to_file ? " > out.txt" : ""), kNoPorts);
  EXPECT_EQ(pane.WaitForExit(), c.error) << pane.Describe();
  const std::string message = "Runtime error " + std::to_string(c.error) + " at [0-9A-F]{4}:[0-9A-F]{4}\\.";
  std::vector<std::string> rows = pane.Rows();
  if (c.to_file) {
    const std::optional<std::string> out = pane.ReadFile("out.txt");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::regex_match(*out, std::regex(message + "\r\n"))) << *out;
    EXPECT_EQ(rows, Screen(c.rows));
  } else {
    // The message follows the probe's last line, on its own row.
    const std::string shown = rows[c.rows.size()];
    EXPECT_TRUE(std::regex_match(shown, std::regex(message))) << pane.Describe();
    rows[c.rows.size()].clear();
    EXPECT_EQ(rows, Screen(c.rows));
  }
  EXPECT_TRUE(pane.TerminalRestored());
}

const std::vector<std::string> kRangeRows = {"probe before the stop", "probe range check next"};
const std::vector<std::string> kDivideRows = {"probe dividing"};

INSTANTIATE_TEST_SUITE_P(Stops, RuntimeFatalStopTest,
                         testing::Values(FatalCase{"RangeOnTerminal", "fatal", false, 201, kRangeRows},
                                         FatalCase{"RangeToFile", "fatal", true, 201, kRangeRows},
                                         FatalCase{"DivideOnTerminal", "divide", false, 200, kDivideRows},
                                         FatalCase{"DivideToFile", "divide", true, 200, kDivideRows}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
