// Alt-X ends the program on the terminals people use, typed as a person
// types it: a default xterm and urxvt under X with real key events, GNU
// screen inside them and inside tmux. xterm sends Alt as the high bit
// unless asked for Esc-prefixed Alt, which the program asks for; where it
// cannot ask (a dumb terminal type, GNU screen in between), the high bit
// itself is Alt, as a raw byte in the C locale and as UTF-8 text in a
// UTF-8 one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/e2e/fixture/pane_program.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_terminal.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;

// Until the program has set the line: its terminal is open and its keys read.
testing::AssertionResult WaitUntilListening(const testsupport::PtyPair& device) {
  if (testsupport::WaitUntil([&] { return e2e::LineAt19200(device.master()); })) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the program never set its line to 19200 bit/s";
}

// The logger on `device`, in the terminal's directory, each port but 1 empty.
std::string LoggerCommand(const testsupport::PtyPair& device, const std::string& before = "") {
  return before + "TEPLOTA_COM1=" + device.slave_path() +
         " TEPLOTA_COM2=none TEPLOTA_COM3=none TEPLOTA_COM4=none " + TEPLOTA_BINARY;
}

// The command in GNU screen, in a session of its own (-c /dev/null keeps
// the user's settings out, -q its messages); screen's own status is 0, so
// the command's goes through a file.
std::string InScreen(const std::string& command) {
  return "screen -q -c /dev/null -S teplota-test-$$ sh -c '" + command +
         "; echo $? > screen-status'; exit $(cat screen-status)";
}

struct XCase {
  const char* name;
  std::string emulator;
  std::string locale;
  std::string term = "";   // a terminal type for the program, e.g. "TERM=dumb "
  bool in_screen = false;  // GNU screen between the terminal and the program
};

void PrintTo(const XCase& c, std::ostream* out) { *out << c.name; }

class AltXInXTerminalTest : public testing::TestWithParam<XCase> {};

TEST_P(AltXInXTerminalTest, AltXEndsTheProgramWithItsLogsClosed) {
  const XCase& c = GetParam();
  testsupport::PtyPair device;
  const std::string command = LoggerCommand(device, c.term) + " 2> err.txt";
  testsupport::XTerminal terminal(c.in_screen ? InScreen(command) : command,
                                  {.emulator = c.emulator, .environment = {"LC_ALL=" + c.locale}});
  ASSERT_TRUE(WaitUntilListening(device));
  // An ordinary key is read and ignored; Alt-X ends the program.
  terminal.PressKeys({"a", "alt+x"});
  EXPECT_EQ(terminal.WaitForExit(kLimit), 0)
      << "Alt-X did not end the program; it said: " << e2e::ReadFileBytes(terminal.directory() + "/err.txt").value_or("");
  EXPECT_TRUE(std::filesystem::exists(terminal.directory() + "/teplota.txt"));
  EXPECT_TRUE(std::filesystem::exists(terminal.directory() + "/prumtep.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, AltXInXTerminalTest,
    testing::Values(XCase{"XtermUtf8", "xterm", "C.UTF-8", ""},
                    XCase{"XtermC", "xterm", "C", ""},
                    XCase{"XtermHighBitUtf8", "xterm", "C.UTF-8", "TERM=dumb "},
                    XCase{"XtermHighBitC", "xterm", "C", "TERM=dumb "},
                    XCase{"Urxvt", "urxvt", "C.UTF-8"},
                    XCase{"ScreenInXtermUtf8", "xterm", "C.UTF-8", "", true},
                    XCase{"ScreenInXtermC", "xterm", "C", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AltXInTmuxTest, ScreenInsideTmuxPassesAltXOn) {
  testsupport::PtyPair device;
  e2e::PaneProgram pane(InScreen(LoggerCommand(device)));
  ASSERT_TRUE(WaitUntilListening(device));
  pane.session().SendKeyNames({"a", "M-x"});
  EXPECT_EQ(pane.WaitForExit(kLimit), 0) << pane.Describe();
}

}  // namespace
