/*
 * Checks TerminalCharset in both directions: screen glyph bytes and UTF-8 text become the bytes
 * that a terminal of a given charset takes, and typed bytes become characters. The tests build
 * charsets by name and compare bytes with tables of expected values, through Hex where the bytes
 * may be unprintable. Which charset the user's locale selects depends on environment variables, so
 * those cases go through UserCharsetIn, which forks a child for each case and reads the charset's
 * name back over a pipe. The tests share no state and can run in any order.
 */
#include "host/terminal/terminal_charset.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/test_locales.h"

namespace {

using host::TerminalCharset;
using Kind = TerminalCharset::Kind;

// Spells bytes as hex pairs, so that a failed comparison shows readable values instead of raw
// terminal bytes: "\xC3\xBC" gives "C3 BC " with a trailing blank.
std::string Hex(std::string_view bytes) {
  std::string out;
  char text[8];
  for (const char c : bytes) {
    // The cast keeps a byte from 80h up from being sign-extended where char is signed: FCh would
    // print as FFFFFFFC and be cut to fit the buffer.
    std::snprintf(text, sizeof text, "%02X ", static_cast<unsigned char>(c));
    out += text;
  }
  return out;
}

// The bytes that show each glyph, by charset. The device's reading
// "\x81\xE1\xF8\x32" is u umlaut, sharp s, degree and 2.
struct GlyphCase {
  std::uint8_t byte;
  const char* what;
  // A "?" here is the expected substitute for a glyph that the charset cannot show, not a glyph of
  // its own.
  std::string utf8, latin1, latin2, ascii;
};

TEST(TerminalCharsetTest, EachGlyphInEachCharset) {
  const GlyphCase cases[] = {
      {0x00, "blank", " ", " ", " ", " "},
      {0x41, "A", "A", "A", "A", "A"},
      {0x81, "u umlaut", "\xC3\xBC", "\xFC", "\xFC", "?"},
      {0xE1, "sharp s", "\xC3\x9F", "\xDF", "\xDF", "?"},
      {0xF8, "degree", "\xC2\xB0", "\xB0", "\xB0", "?"},
      {0x82, "e acute", "\xC3\xA9", "\xE9", "\xE9", "?"},
      {0x85, "a grave", "\xC3\xA0", "\xE0", "?", "?"},
      {0xA4, "n tilde", "\xC3\xB1", "\xF1", "?", "?"},
      {0x9C, "pound", "\xC2\xA3", "\xA3", "?", "?"},
      {0xAB, "one half", "\xC2\xBD", "\xBD", "?", "?"},
      {0x8E, "A umlaut", "\xC3\x84", "\xC4", "\xC4", "?"},
      {0xC9, "box corner", "\xE2\x95\x94", "?", "?", "?"},
      {0xB0, "light shade", "\xE2\x96\x91", "?", "?", "?"},
      {0x01, "smiling face", "\xE2\x98\xBA", "?", "?", "?"},
      {0x15, "section sign", "\xC2\xA7", "\xA7", "\xA7", "?"},
      {0x1B, "Esc's arrow", "\xE2\x86\x90", "?", "?", "?"},
      {0x7F, "house", "\xE2\x8C\x82", "?", "?", "?"},
      {0xFF, "no-break space", "\xC2\xA0", "\xA0", "\xA0", "?"},
  };
  const TerminalCharset utf8 = TerminalCharset::Named("UTF-8");
  const TerminalCharset latin1 = TerminalCharset::Named("ISO-8859-1");
  const TerminalCharset latin2 = TerminalCharset::Named("ISO-8859-2");
  // This is the name that glibc gives to plain ASCII, the charset of the C locale.
  const TerminalCharset ascii = TerminalCharset::Named("ANSI_X3.4-1968");
  EXPECT_EQ(utf8.kind(), Kind::kUtf8);
  EXPECT_EQ(latin1.kind(), Kind::kSingleByte);
  EXPECT_EQ(latin2.kind(), Kind::kSingleByte);
  EXPECT_EQ(ascii.kind(), Kind::kSingleByte);
  for (const GlyphCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(utf8.Glyph(c.byte)), Hex(c.utf8));
    EXPECT_EQ(Hex(latin1.Glyph(c.byte)), Hex(c.latin1));
    EXPECT_EQ(Hex(latin2.Glyph(c.byte)), Hex(c.latin2));
    EXPECT_EQ(Hex(ascii.Glyph(c.byte)), Hex(c.ascii));
  }
}

// No glyph may act on the terminal: no C0 control or DEL in any charset,
// and in an 8-bit one no C1 control either. KOI8-R puts its box drawing
// and its degree sign at 80h to 9Fh, so those become "?".
TEST(TerminalCharsetTest, NoGlyphIsAControlOfItsTerminal) {
  // The list mixes the three kinds: UTF-8, single-byte charsets, and EUC-JP as a multi-byte one.
  for (const char* name : {"UTF-8", "ISO-8859-1", "ISO-8859-2", "ANSI_X3.4-1968", "KOI8-R", "CP1252", "EUC-JP"}) {
    SCOPED_TRACE(name);
    const TerminalCharset charset = TerminalCharset::Named(name);
    for (int byte = 0; byte < 256; ++byte) {
      SCOPED_TRACE(byte);
      const std::string_view glyph = charset.Glyph(static_cast<std::uint8_t>(byte));
      // An empty glyph would pass the loop below without a single check, so it ends the test here.
      ASSERT_FALSE(glyph.empty());
      for (const char c : glyph) {
        // Compared as a signed char, a byte from 80h up would be negative and would wrongly count
        // as below 20h.
        const auto value = static_cast<unsigned char>(c);
        EXPECT_FALSE(value < 0x20 || value == 0x7F) << Hex(glyph);
        // Only single-byte charsets are held to one byte per glyph and to no byte from 80h to 9Fh.
        // In the others such bytes are ordinary parts of a sequence, as 96h and 91h are in the
        // light shade's E2 96 91.
        if (charset.kind() == Kind::kSingleByte) {
          EXPECT_EQ(glyph.size(), 1u);
          EXPECT_FALSE(value >= 0x80 && value < 0xA0) << Hex(glyph);
        }
      }
    }
  }
  const TerminalCharset koi8 = TerminalCharset::Named("KOI8-R");
  EXPECT_EQ(koi8.Glyph(0xF8), "?");  // degree: 9Ch in KOI8-R
  EXPECT_EQ(koi8.Glyph(0xC4), "?");  // light horizontal line: 80h
  EXPECT_EQ(koi8.Glyph(0xE0), "?");  // alpha: none
  EXPECT_EQ(koi8.Glyph(0xB0), "?");  // light shade: 90h
}

// A multi-byte charset other than UTF-8 must yield the whole sequence of a character, here two
// bytes, three bytes and one, rather than fall back to "?".
TEST(TerminalCharsetTest, MultiByteCharsetsKeepTheirSequences) {
  const TerminalCharset euc = TerminalCharset::Named("EUC-JP");
  EXPECT_EQ(euc.kind(), Kind::kMultiByte);
  EXPECT_EQ(Hex(euc.Glyph(0xC4)), Hex("\xA8\xA1"));      // light horizontal line
  EXPECT_EQ(Hex(euc.Glyph(0x82)), Hex("\x8F\xAB\xB1"));  // e acute, through the third plane
  EXPECT_EQ(euc.Glyph('x'), "x");
}

TEST(TerminalCharsetTest, NamesAreTakenAsTheLocaleGivesThem) {
  for (const char* name : {"UTF-8", "utf8", "UTF8", "utf-8"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TerminalCharset::Named(name).kind(), Kind::kUtf8);
  }
  // A charset that iconv does not know is ASCII.
  const TerminalCharset unknown = TerminalCharset::Named("NO-SUCH-CHARSET");
  // The fallback reports the name of the charset in use, not the one asked for, while a known name
  // is kept as given.
  EXPECT_EQ(unknown.name(), "ANSI_X3.4-1968");
  EXPECT_EQ(unknown.Glyph(0x81), "?");
  EXPECT_EQ(TerminalCharset::Named("ISO-8859-2").name(), "ISO-8859-2");
}

// Each control character becomes one blank, so ESC, BEL, CR, LF and DEL cannot act on the
// terminal, and the rest of an escape sequence stays as plain text. A character that the charset
// lacks becomes one "?".
TEST(TerminalCharsetTest, TextInTheCharsetWithControlsAsBlanks) {
  struct TextCase {
    const char* name;
    const char* charset;
    std::string utf8;
    std::string expected;
  };
  // Malformed input shows how "?" is counted: FF, C0 and AF give one each, but a character cut
  // short, E2 82, and an encoded surrogate, ED A0 80, give one for the whole sequence. Some
  // literals are split because a hex escape would otherwise swallow a following letter such as b.
  const TextCase cases[] = {
      {"ASCII as it is", "ISO-8859-2", "serial port 1: \"/dev/ttyUSB0\" vanished", "serial port 1: \"/dev/ttyUSB0\" vanished"},
      {"C0 controls and DEL", "UTF-8", "a\x1b]0;x\a\r\n\x7f" "b", "a ]0;x    b"},
      {"C1 controls as text", "UTF-8", "a\xC2\x9B" "b\xC2\x85", "a b "},
      {"C1 controls as text, 8-bit", "ISO-8859-1", "a\xC2\x9B" "b", "a b"},
      {"letters in UTF-8", "UTF-8", "\xC5\x99\xC3\xA9", "\xC5\x99\xC3\xA9"},
      {"letters in Latin-2", "ISO-8859-2", "\xC5\x99\xC3\xA9", "\xF8\xE9"},
      {"letters in Latin-1", "ISO-8859-1", "\xC5\x99\xC3\xA9", "?\xE9"},
      {"letters in ASCII", "ANSI_X3.4-1968", "\xC5\x99\xC3\xA9" "a", "??a"},
      {"beyond the BMP", "UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"no UTF-8", "UTF-8", "a\xFF" "b\xC0\xAF" "c", "a?b??c"},
      {"a cut character", "UTF-8", "a\xC3", "a?"},
      {"a cut character before ASCII", "ISO-8859-1", "\xE2\x82" "a", "?a"},
      {"a surrogate", "UTF-8", "\xED\xA0\x80", "?"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(TerminalCharset::Named(c.charset).Text(c.utf8)), Hex(c.expected));
  }
}

// The way back, from a typed byte to its character: F8h is a different letter in Latin-2 than in
// Latin-1, and zero stands for a byte that gives no letter.
TEST(TerminalCharsetTest, TypedBytesOfASingleByteCharset) {
  const TerminalCharset latin1 = TerminalCharset::Named("ISO-8859-1");
  const TerminalCharset latin2 = TerminalCharset::Named("ISO-8859-2");
  const TerminalCharset ascii = TerminalCharset::Named("ANSI_X3.4-1968");
  const TerminalCharset utf8 = TerminalCharset::Utf8();
  EXPECT_EQ(latin2.TypedCharacter(0xF8), U'\u0159');  // r caron
  EXPECT_EQ(latin2.TypedCharacter(0xD8), U'\u0158');
  EXPECT_EQ(latin1.TypedCharacter(0xF8), U'\u00F8');  // o stroke
  EXPECT_EQ(latin1.TypedCharacter(0xE9), U'\u00E9');
  EXPECT_EQ(latin1.TypedCharacter(0x85), U'\0');       // a C1 control is no letter
  EXPECT_EQ(ascii.TypedCharacter(0xF8), U'\0');
  EXPECT_EQ(utf8.TypedCharacter(0xF8), U'\0');         // part of a sequence, not a letter
  EXPECT_EQ(latin2.TypedCharacter('x'), U'x');
}

// A null pointer leaves the variable unset, while "" sets it to an empty value; the two are
// separate cases.
struct LocaleCase {
  const char* name;
  const char* lc_all;
  const char* lc_ctype;
  const char* lang;
  const char* expected;
};

// The charset that ForUserLocale finds with the case's variables, and
// whether the program's own locale is still C after it, from a child
// process: the variables stay the child's, and glibc's newlocale leaks the
// search path it makes of LOCPATH, which the child leaves unchecked.
std::string UserCharsetIn(const LocaleCase& c, const std::string& locpath) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    // Variables inherited from whoever runs the tests would otherwise decide the result.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(name);
    setenv("LOCPATH", locpath.c_str(), 1);
    if (c.lc_all != nullptr) setenv("LC_ALL", c.lc_all, 1);
    if (c.lc_ctype != nullptr) setenv("LC_CTYPE", c.lc_ctype, 1);
    if (c.lang != nullptr) setenv("LANG", c.lang, 1);
    std::string found = TerminalCharset::ForUserLocale().name();
    // Reading the user's locale leaves the program's own as it was: C.
    if (std::string_view(setlocale(LC_CTYPE, nullptr)) != "C" ||
        std::string_view(nl_langinfo(CODESET)) != "ANSI_X3.4-1968") {
      // The added text makes the comparison with the expected name fail and says why.
      found += " (and the program's own locale changed)";
    }
    const ssize_t written = write(pipe_ends[1], found.data(), found.size());
    // _exit skips the exit handlers and the stdio flush that the child inherited from the test
    // program, which could repeat its output.
    _exit(written == static_cast<ssize_t>(found.size()) ? 0 : 1);
  }
  // As long as the parent holds the write end open, the read loop below would not see the end of
  // the data.
  close(pipe_ends[1]);
  std::string found;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) found.append(buffer, static_cast<std::size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  // A failed fork arrives here too, with nothing read. Testing child first matters, as waitpid(-1)
  // would wait for any child at all.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "(the child failed) " + found;
  }
  return found;
}

TEST(TerminalCharsetTest, TheUserLocaleComesFromLcAllLcCtypeOrLang) {
  const testsupport::TestLocales locales;
  const char* latin1 = testsupport::kLatin1Locale;
  const char* latin2 = testsupport::kLatin2Locale;
  // The columns after the name are LC_ALL, LC_CTYPE, LANG and the expected charset. For a locale
  // that is not installed, the part of its name after the dot and before any "@" decides:
  // "xx_YY.UTF-8@euro" gives UTF-8, and "xx_YY" falls back to ASCII.
  const LocaleCase cases[] = {
      {"none set", nullptr, nullptr, nullptr, "ANSI_X3.4-1968"},
      {"LC_ALL", latin1, nullptr, nullptr, "ISO-8859-1"},
      {"LC_CTYPE", nullptr, latin2, nullptr, "ISO-8859-2"},
      {"LANG", nullptr, nullptr, latin2, "ISO-8859-2"},
      {"LANG, UTF-8", nullptr, nullptr, "C.UTF-8", "UTF-8"},
      {"LC_CTYPE before LANG", nullptr, latin2, latin1, "ISO-8859-2"},
      {"LC_ALL before both", "C", latin2, latin1, "ANSI_X3.4-1968"},
      {"an empty LC_ALL is unset", "", nullptr, latin2, "ISO-8859-2"},
      {"not installed: the charset of its name", nullptr, nullptr, "xx_YY.ISO-8859-2", "ISO-8859-2"},
      {"not installed, UTF-8", nullptr, "xx_YY.UTF-8@euro", nullptr, "UTF-8"},
      {"not installed, no charset in its name", nullptr, nullptr, "xx_YY", "ANSI_X3.4-1968"},
  };
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UserCharsetIn(c, locales.path()), c.expected);
  }
}

}  // namespace
