// Alt-X ends the program on the terminals people use, typed as a person
// types it: xterm and urxvt under X with real key events, GNU screen inside
// them and inside tmux. xterm sends Alt as the high bit unless asked for
// Esc-prefixed Alt (its mode 1036), which the program asks for and puts
// back at the end. Where it cannot ask (a dumb terminal type, GNU screen in
// between), Alt-X as the high bit is the byte of a letter (o stroke in
// UTF-8 and Latin-1, r caron in Latin-2) and the program goes on; an xterm
// told to send Esc for Alt (metaSendsEscape) ends it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/e2e/fixture/pane_program.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_locales.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_terminal.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;
constexpr const char* kMetaSendsEscape = "XTerm*metaSendsEscape: true";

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

// The command in GNU screen, in a session of its own (a settings file of
// its own keeps the user's out, -q its messages); screen's own status is 0,
// so the command's goes through a file. Without autodetach a session whose
// terminal goes away ends with it, so a failed test leaves nothing running.
std::string InScreen(const std::string& command) {
  return "printf 'autodetach off\\n' > screenrc; screen -q -c screenrc -S teplota-test-$$ sh -c '" + command +
         "; echo $? > screen-status'; exit $(cat screen-status)";
}

std::string FileIn(const testsupport::XTerminal& terminal, const std::string& name) {
  return e2e::ReadFileBytes(terminal.directory() + "/" + name).value_or("(none)");
}

// Both logs hold exactly the lines of readings 1 .. count.
testing::AssertionResult LogsHold(const testsupport::XTerminal& terminal, int count) {
  const std::string readings = FileIn(terminal, "teplota.txt");
  const std::string averages = FileIn(terminal, "prumtep.txt");
  if (readings == e2e::ReadingFileLines(1, count) && averages == e2e::AverageFileLines(1, count)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "teplota.txt: " << testing::PrintToString(readings)
                                     << "\nprumtep.txt: " << testing::PrintToString(averages);
}

struct XCase {
  const char* name;
  std::string emulator;
  std::string locale;       // for LC_ALL; a Latin-2 one is made for the test
  std::string term = "";    // a terminal type for the program, e.g. "TERM=dumb "
  bool in_screen = false;   // GNU screen between the terminal and the program
  std::vector<std::string> resources = {};
};

void PrintTo(const XCase& c, std::ostream* out) { *out << c.name; }

// The terminal for a case, its locale made first where the system lacks it.
struct CaseTerminal {
  CaseTerminal(const XCase& c, const std::string& command) {
    std::vector<std::string> environment = {"LC_ALL=" + c.locale};
    if (c.locale == testsupport::kLatin2Locale) {
      locales = std::make_unique<testsupport::TestLocales>();
      environment.push_back(locales->LocPath());
    }
    terminal = std::make_unique<testsupport::XTerminal>(
        c.in_screen ? InScreen(command) : command,
        testsupport::XTerminalOptions{.emulator = c.emulator, .environment = environment, .resources = c.resources});
  }
  std::unique_ptr<testsupport::TestLocales> locales;
  std::unique_ptr<testsupport::XTerminal> terminal;
};

class AltXInXTerminalTest : public testing::TestWithParam<XCase> {};

TEST_P(AltXInXTerminalTest, AltXEndsTheProgramWithItsLogsClosed) {
  const XCase& c = GetParam();
  testsupport::PtyPair device;
  CaseTerminal run(c, LoggerCommand(device, c.term) + " 2> err.txt");
  const testsupport::XTerminal& terminal = *run.terminal;
  ASSERT_TRUE(WaitUntilListening(device));
  std::string readings;
  for (int number = 1; number <= 5; ++number) readings += e2e::Reading(number) + "\r";
  device.Type(readings);
  // Written out while the program idles: all five were taken before Alt-X.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return LogsHold(terminal, 5); }, kLimit)) << LogsHold(terminal, 5);
  // An ordinary key is read and ignored; Alt-X ends the program.
  terminal.PressKeys({"a", "alt+x"});
  EXPECT_EQ(terminal.WaitForExit(kLimit), 0) << "Alt-X did not end the program; it said: " << FileIn(terminal, "err.txt");
  EXPECT_TRUE(LogsHold(terminal, 5));
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, AltXInXTerminalTest,
    testing::Values(XCase{"XtermUtf8", "xterm", "C.UTF-8"},
                    XCase{"XtermC", "xterm", "C"},
                    XCase{"XtermLatin2", "xterm", testsupport::kLatin2Locale},
                    XCase{"XtermSendingEscForAlt", "xterm", "C.UTF-8", "TERM=dumb ", false, {kMetaSendsEscape}},
                    XCase{"Urxvt", "urxvt", "C.UTF-8"},
                    XCase{"ScreenInXtermSendingEscUtf8", "xterm", "C.UTF-8", "", true, {kMetaSendsEscape}},
                    XCase{"ScreenInXtermSendingEscC", "xterm", "C", "", true, {kMetaSendsEscape}}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys typed where Alt comes as the high bit: each is a letter (or
// nothing the keyboard has), and the logging goes on.
struct LetterCase {
  XCase terminal;
  std::vector<std::string> keys;
};

void PrintTo(const LetterCase& c, std::ostream* out) { *out << c.terminal.name; }

class TypedLettersTest : public testing::TestWithParam<LetterCase> {};

TEST_P(TypedLettersTest, LettersAndAltAsTheHighBitNeverEndTheProgram) {
  const LetterCase& c = GetParam();
  testsupport::PtyPair device;
  CaseTerminal run(c.terminal, LoggerCommand(device, c.terminal.term) + " 2> err.txt");
  const testsupport::XTerminal& terminal = *run.terminal;
  ASSERT_TRUE(WaitUntilListening(device));
  terminal.PressKeys(c.keys);
  // A reading after the keys is still logged: the program did not end.
  device.Type(e2e::Reading(1) + "\r");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return LogsHold(terminal, 1) || terminal.ExitStatus().has_value(); }, kLimit));
  ASSERT_FALSE(terminal.ExitStatus().has_value())
      << "the keys ended the program with status " << *terminal.ExitStatus() << "; it said: " << FileIn(terminal, "err.txt");
  EXPECT_TRUE(LogsHold(terminal, 1));
  // Ctrl-C, one byte on every terminal, ends it.
  terminal.PressKeys({"ctrl+c"});
  EXPECT_EQ(terminal.WaitForExit(kLimit), 255);
  EXPECT_TRUE(LogsHold(terminal, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, TypedLettersTest,
    testing::Values(
        LetterCase{{"XtermDumbUtf8", "xterm", "C.UTF-8", "TERM=dumb "}, {"alt+x", "alt+shift+x", "oslash", "eacute"}},
        LetterCase{{"XtermDumbC", "xterm", "C", "TERM=dumb "}, {"alt+x", "alt+shift+x"}},
        LetterCase{{"XtermLatin2", "xterm", testsupport::kLatin2Locale}, {"rcaron", "Rcaron", "scaron", "eacute"}},
        LetterCase{{"XtermDumbLatin2", "xterm", testsupport::kLatin2Locale, "TERM=dumb "}, {"alt+x", "rcaron"}},
        LetterCase{{"ScreenInXtermUtf8", "xterm", "C.UTF-8", "", true}, {"alt+x", "oslash"}},
        LetterCase{{"ScreenInXtermC", "xterm", "C", "", true}, {"alt+x"}}),
    [](const auto& info) { return std::string(info.param.terminal.name); });

// xterm is asked for Esc-prefixed Alt while the program runs (Alt-X ends
// it) and has its own setting back after the end: Alt-X typed at the shell
// is the high bit again, U+00F8 in a UTF-8 locale.
TEST(XtermAltModeTest, AskedForAtTheStartAndPutBackAtTheEnd) {
  testsupport::PtyPair device;
  const std::string command = LoggerCommand(device) +
                              " 2> err.txt; echo $? > teplota-status; stty raw -echo; touch keys-ready; "
                              "dd bs=1 count=2 of=keys-after 2>/dev/null";
  testsupport::XTerminal terminal(command, {.environment = {"LC_ALL=C.UTF-8"}, .resources = {}});
  ASSERT_TRUE(WaitUntilListening(device));
  terminal.PressKeys({"alt+x"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FileIn(terminal, "keys-ready") == ""; }, kLimit))
      << "Alt-X did not end the program; it said: " << FileIn(terminal, "err.txt");
  EXPECT_EQ(FileIn(terminal, "teplota-status"), "0\n");
  terminal.PressKeys({"alt+x"});
  EXPECT_EQ(terminal.WaitForExit(kLimit), 0);
  EXPECT_EQ(FileIn(terminal, "keys-after"), "\xC3\xB8");
}

TEST(AltXInTmuxTest, ScreenInsideTmuxPassesAltXOn) {
  testsupport::PtyPair device;
  e2e::PaneProgram pane(InScreen(LoggerCommand(device)));
  ASSERT_TRUE(WaitUntilListening(device));
  pane.session().SendKeyNames({"a", "M-x"});
  EXPECT_EQ(pane.WaitForExit(kLimit), 0) << pane.Describe();
}

// A paste of far more keys than the keyboard's 15, Esc x at its end, in
// one write to the terminal: Alt-X still ends the program, and the log is
// closed whole, as Alt-X closes it.
TEST(AltXInTmuxTest, AltXAtTheEndOfALongPasteEndsTheProgram) {
  e2e::LoggerRun run;
  ASSERT_TRUE(run.WaitUntilListening());
  run.Send("0235\r");
  ASSERT_TRUE(run.WaitForReadingShown(235)) << run.pane().Describe();
  run.pane().session().Paste(std::string(300, 'a') + "\x1bx");
  EXPECT_EQ(run.pane().WaitForExit(kLimit), 0) << run.pane().Describe();
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLine("023.5"));
}

}  // namespace
