// The screen in the charset of the user's locale, as LC_ALL, LC_CTYPE or
// LANG name it, in a real xterm under X: an 8-bit xterm shows each glyph it
// has and "?" for the others, and nothing of a reading is swallowed by a
// byte it would take as a control. The logs keep the device's bytes,
// whatever the locale.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/fixture/log_text.h"
#include "tests/e2e/fixture/logger_run.h"
#include "tests/e2e/fixture/pane_program.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_locales.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_terminal.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;

// Two readings of code page 437 letters: u umlaut, sharp s, degree (in
// UTF-8 the sharp s holds 9Fh, which an 8-bit xterm takes as the start of
// a control string), and a grave, n tilde, pound, which Latin-2 lacks.
constexpr const char* kGermanReading = "\x81\xE1\xF8" "2";
constexpr const char* kSpanishReading = "\x85\xA4\x9C" "2";

struct CharsetCase {
  const char* name;
  std::vector<std::string> locale;  // the locale's variables, e.g. "LANG=..."
  // The shaped readings as xterm shows them (its print gives UTF-8).
  std::string german_shown;
  std::string spanish_shown;
};

void PrintTo(const CharsetCase& c, std::ostream* out) { *out << c.name; }

class ScreenCharsetTest : public testing::TestWithParam<CharsetCase> {};

TEST_P(ScreenCharsetTest, ReadingsShowInTheLocalesCharset) {
  const CharsetCase& c = GetParam();
  const testsupport::TestLocales locales;
  testsupport::PtyPair device;
  std::vector<std::string> environment = c.locale;
  environment.push_back(locales.LocPath());
  testsupport::XTerminal terminal("TEPLOTA_COM1=" + device.slave_path() +
                                      " TEPLOTA_COM2=none TEPLOTA_COM3=none TEPLOTA_COM4=none " + TEPLOTA_BINARY +
                                      " 2> err.txt",
                                  {.environment = environment, .resources = {}});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::LineAt19200(device.master()); }))
      << "the program never set its line";
  device.Type(std::string(kGermanReading) + "\r" + kSpanishReading + "\r");

  const std::string german = e2e::ReadingScreenText(c.german_shown);
  const std::string spanish = e2e::ReadingScreenText(c.spanish_shown);
  std::vector<std::string> rows;
  const auto shown = [&](const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        rows = terminal.Screen();
        return shown(german) && shown(spanish);
      },
      kLimit))
      << "xterm shows:\n"
      << testing::PrintToString(rows) << "\nthe program said: "
      << e2e::ReadFileBytes(terminal.directory() + "/err.txt").value_or("");
  // Nothing else of a reading is left on the screen, whole or swallowed.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& row) { return row.starts_with("Namerena teplota je:"); }),
            2);

  terminal.PressKeys({"alt+x"});
  EXPECT_EQ(terminal.WaitForExit(kLimit), 0) << e2e::ReadFileBytes(terminal.directory() + "/err.txt").value_or("");
  EXPECT_EQ(e2e::ReadFileBytes(terminal.directory() + "/teplota.txt"),
            e2e::ReadingFileLine(e2e::Shaped(kGermanReading)) + e2e::ReadingFileLine(e2e::Shaped(kSpanishReading)));
}

INSTANTIATE_TEST_SUITE_P(
    Locales, ScreenCharsetTest,
    testing::Values(
        CharsetCase{"Utf8", {"LC_ALL=C.UTF-8"}, "\u00FC\u00DF\u00B0.2", "\u00E0\u00F1\u00A3.2"},
        CharsetCase{"Latin1FromLcAll", {std::string("LC_ALL=") + testsupport::kLatin1Locale},
                    "\u00FC\u00DF\u00B0.2", "\u00E0\u00F1\u00A3.2"},
        CharsetCase{"Latin2FromLcCtype", {std::string("LC_CTYPE=") + testsupport::kLatin2Locale},
                    "\u00FC\u00DF\u00B0.2", "???.2"},
        CharsetCase{"Latin2FromLang", {std::string("LANG=") + testsupport::kLatin2Locale},
                    "\u00FC\u00DF\u00B0.2", "???.2"},
        CharsetCase{"LcCtypeBeforeLang",
                    {std::string("LC_CTYPE=") + testsupport::kLatin2Locale, "LANG=C.UTF-8"},
                    "\u00FC\u00DF\u00B0.2", "???.2"},
        CharsetCase{"C", {"LC_ALL=C"}, "???.2", "???.2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
