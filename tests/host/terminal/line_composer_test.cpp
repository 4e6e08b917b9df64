// The screen as plain lines: each row once the cursor has left it, through
// scrolls and a cleared screen, in the user's charset, with no control
// sequences.

#include "host/terminal/line_composer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "host/terminal/terminal_charset.h"
#include "machine/video_memory.h"

namespace {

using host::LineComposer;
using machine::VideoMemory;

// The console's teletype on the memory: text at the cursor, CR, LF with a
// whole-screen scroll on the bottom row.
class Teletype {
 public:
  explicit Teletype(VideoMemory& memory) : memory_(memory) {}
  void Write(std::string_view text) {
    for (const char c : text) {
      if (c == '\r') {
        column_ = 0;
      } else if (c == '\n') {
        if (row_ + 1 < memory_.rows()) {
          ++row_;
        } else {
          memory_.ScrollUp(0, 0, memory_.columns() - 1, memory_.rows() - 1, 0x07);
        }
      } else {
        memory_.Write(column_++, row_, {static_cast<std::uint8_t>(c), 0x07});
      }
    }
    memory_.SetCursor({column_, row_});
  }
  void Clear() {
    for (int row = 0; row < memory_.rows(); ++row) {
      for (int column = 0; column < memory_.columns(); ++column) memory_.Write(column, row, {' ', 0x07});
    }
    column_ = row_ = 0;
    memory_.SetCursor({0, 0});
  }

 private:
  VideoMemory& memory_;
  int column_ = 0;
  int row_ = 0;
};

TEST(LineComposerTest, EachRowGoesOutOnceTheCursorHasLeftIt) {
  VideoMemory memory(40, 5);
  Teletype screen(memory);
  LineComposer lines("\n", memory, host::TerminalCharset::Utf8());
  screen.Clear();
  EXPECT_EQ(lines.Compose(memory), "");
  screen.Write("Cteni ze serioveho portu\r\n");
  EXPECT_EQ(lines.Compose(memory), "Cteni ze serioveho portu\n");
  screen.Write("Port: 1");
  EXPECT_EQ(lines.Compose(memory), "") << "a row still being written";
  screen.Write(" Nastavena rychlost: 19200\r\n");
  EXPECT_EQ(lines.Compose(memory), "Port: 1 Nastavena rychlost: 19200\n");
  EXPECT_EQ(lines.Compose(memory), "");
}

TEST(LineComposerTest, RowsAreFollowedThroughScrollsBetweenLooks) {
  VideoMemory memory(40, 4);
  Teletype screen(memory);
  LineComposer lines("\n", memory, host::TerminalCharset::Utf8());
  std::string all;
  std::string expected;
  // Several lines at a time, scrolling the screen between looks, but never
  // more than the screen holds.
  for (int batch = 0; batch < 6; ++batch) {
    for (int i = 0; i < 3; ++i) {
      const std::string line = "line " + std::to_string(batch * 3 + i);
      screen.Write(line + "\r\n");
      expected += line + "\n";
    }
    all += lines.Compose(memory);
  }
  EXPECT_EQ(all, expected);
}

// Far more lines between two looks than the screen holds (a backlog caught
// up at once, a journal's renderer that looks seldom): every one goes out,
// in order, those the screen scrolled away included.
TEST(LineComposerTest, NoLineIsLostWhenTheScreenScrollsAwayMoreThanItHolds) {
  VideoMemory memory(40, 4);
  Teletype screen(memory);
  LineComposer lines("\n", memory, host::TerminalCharset::Utf8());
  std::string all;
  std::string expected;
  int number = 0;
  for (const int batch : {2, 11, 1, 40, 3, 200}) {
    for (int i = 0; i < batch; ++i, ++number) {
      const std::string line = "line " + std::to_string(number);
      screen.Write(line + "\r\n");
      expected += line + "\n";
    }
    all += lines.Compose(memory);
  }
  EXPECT_EQ(all, expected);
}

TEST(LineComposerTest, ClearedScreenStartsOverAndFinishSendsTheCursorsRow) {
  VideoMemory memory(40, 5);
  Teletype screen(memory);
  LineComposer lines("\r\n", memory, host::TerminalCharset::Utf8());
  screen.Write("first\r\nsecond\r\n");
  EXPECT_EQ(lines.Compose(memory), "first\r\nsecond\r\n");
  screen.Clear();
  screen.Write("again\r\n^C");
  EXPECT_EQ(lines.Compose(memory), "again\r\n");
  EXPECT_EQ(lines.Finish(memory), "^C\r\n");
}

TEST(LineComposerTest, GlyphsAreTextNeverControlBytes) {
  VideoMemory memory(40, 3);
  LineComposer lines("\n", memory, host::TerminalCharset::Utf8());
  // An escape, a bell and a high byte in memory, as a device may send them.
  const std::uint8_t bytes[] = {0x1B, '[', '2', 'J', 0x07, 0xF8, 'x'};
  for (std::size_t i = 0; i < sizeof bytes; ++i) memory.Write(static_cast<int>(i), 0, {bytes[i], 0x07});
  memory.SetCursor({0, 1});
  const std::string out = lines.Compose(memory);
  ASSERT_FALSE(out.empty());
  for (const char c : out.substr(0, out.size() - 1)) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a control byte in " << out;
  }
  EXPECT_NE(out.find("[2J"), std::string::npos);
}

// A reading of u umlaut, sharp s, degree and 2 as a journal in each
// charset gets it: Latin-1 and Latin-2 have all three letters, ASCII none.
TEST(LineComposerTest, RowsGoOutInTheUsersCharset) {
  struct CharsetCase {
    const char* charset;
    std::string expected;
  };
  const CharsetCase cases[] = {
      {"UTF-8", "je :\xC3\xBC\xC3\x9F\xC2\xB0.2 st.Celsia \xE2\x95\x94\n"},
      {"ISO-8859-1", "je :\xFC\xDF\xB0.2 st.Celsia ?\n"},
      {"ISO-8859-2", "je :\xFC\xDF\xB0.2 st.Celsia ?\n"},
      {"ANSI_X3.4-1968", "je :???.2 st.Celsia ?\n"},
  };
  for (const CharsetCase& c : cases) {
    SCOPED_TRACE(c.charset);
    VideoMemory memory(40, 3);
    Teletype screen(memory);
    LineComposer lines("\n", memory, host::TerminalCharset::Named(c.charset));
    screen.Write("je :\x81\xE1\xF8.2 st.Celsia \xC9\r\n");
    EXPECT_EQ(lines.Compose(memory), c.expected);
  }
}

}  // namespace
