// The screen rules on the video memory and the keyboard codes.

#include <gtest/gtest.h>

#include <string>

#include "machine/pc.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "tests/support/test_machine.h"

namespace {

using testsupport::MachineTest;

// Runs the console on a simulated machine and compares the cells, cursor and beep count it leaves
// in video memory, and the codes it returns for typed keys. The fixture starts the runtime, then
// the console, then clears the screen, so a test begins with the cursor at the top left. Text goes
// into a buffer and reaches the screen when a statement ends, when the buffer fills or when the
// program ends. Ctrl-Break is held until a key read or screen output, and then ends the program.
class ConsoleTest : public MachineTest {
 protected:
  ConsoleTest() {
    StartRuntime();
    StartConsole();
    ClearScreen();
  }

  static void Show(const std::string& text) {
    WriteText(ConsoleOutput, String255(text));
    EndWrite(ConsoleOutput);
  }
  static void ShowLine(const std::string& text) {
    WriteText(ConsoleOutput, String255(text));
    WriteLineEnd(ConsoleOutput);
  }
  machine::CursorPosition Cursor() const { return machine_.video.Cursor(); }
};

// Bit 7 of the attribute is blink, so 0x9F becomes 0x1F. The console is started again because the
// fixture's start came before this cell was written. The bottom right cell shows that the fill
// covers the whole screen.
TEST_F(ConsoleTest, ClearScreenUsesTheAttributeUnderTheCursorWithoutBlink) {
  // A fresh console on a screen whose cursor cell is blinking white on blue.
  machine_.video.Write(3, 2, {'x', 0x9F});
  machine_.video.SetCursor({3, 2});
  StartConsole();
  ClearScreen();
  EXPECT_EQ(machine_.video.Read(79, 24), (machine::Cell{' ', 0x1F}));
  EXPECT_EQ(machine_.video.Read(3, 2), (machine::Cell{' ', 0x1F}));
  EXPECT_EQ(Cursor(), (machine::CursorPosition{0, 0}));
}

TEST_F(ConsoleTest, LinesGoDownTheScreenAndTextShowsAtEachStatementEnd) {
  ShowLine("Cteni ze serioveho portu");
  Show("Port: 1");
  EXPECT_EQ(ScreenRow(1), "Port: 1");  // shown at EndWrite already
  ShowLine(" Nastavena rychlost: 19200");
  EXPECT_EQ(ScreenRow(0), "Cteni ze serioveho portu");
  EXPECT_EQ(ScreenRow(1), "Port: 1 Nastavena rychlost: 19200");
  EXPECT_EQ(Cursor(), (machine::CursorPosition{0, 2}));
}

// The cursor does not wait in the last column for another character.
TEST_F(ConsoleTest, CharacterInLastColumnMovesCursorToNextRowAtOnce) {
  Show(std::string(79, 'a') + "b");
  EXPECT_EQ(machine_.video.Read(79, 0).character, 'b');
  EXPECT_EQ(Cursor(), (machine::CursorPosition{0, 1}));
}

// The 80th character already moves the cursor to row 1, and the line end then moves it on to row
// 2, so row 1 stays empty.
TEST_F(ConsoleTest, FullWidthLineWithLineEndLeavesAnEmptyRow) {
  ShowLine(std::string(80, 'w'));
  ShowLine("next");
  EXPECT_EQ(ScreenRow(0), std::string(80, 'w'));
  EXPECT_EQ(ScreenRow(1), "");
  EXPECT_EQ(ScreenRow(2), "next");
}

TEST_F(ConsoleTest, LineFeedOnBottomRowScrollsWithBlankRowInTextAttribute) {
  for (int i = 0; i < 25; ++i) ShowLine("row " + std::to_string(i));
  // 25 lines on 25 rows: the last line end scrolled once.
  EXPECT_EQ(ScreenRow(0), "row 1");
  EXPECT_EQ(ScreenRow(23), "row 24");
  EXPECT_EQ(ScreenRow(24), "");
  EXPECT_EQ(machine_.video.Read(0, 24).attribute, TextAttribute());
  EXPECT_EQ(Cursor(), (machine::CursorPosition{0, 24}));
}

// The 80th character alone causes the scroll, with no line end: the full row moves up to row 23
// and the cursor stays on the now blank row 24.
TEST_F(ConsoleTest, WrapOnBottomRowScrollsAtOnce) {
  MoveCursor(0, 24);
  Show(std::string(80, 'z'));
  EXPECT_EQ(ScreenRow(23), std::string(80, 'z'));
  EXPECT_EQ(ScreenRow(24), "");
  EXPECT_EQ(Cursor(), (machine::CursorPosition{0, 24}));
}

TEST_F(ConsoleTest, ControlBytesActOrShowAsCharacters) {
  struct Case {
    std::string text;
    std::string row;
    int cursor_column;
  };
  // In "ab\b\bc" the cursor goes back from column 2 to 0, c replaces a, and b stays. The BEL text
  // is split into two literals because "\x07b" would be read as the single character 0x7B.
  const Case cases[] = {
      {"abc\rX", "Xbc", 1},             // CR: to the left column
      {"\bab", "ab", 2},                // BS in the left column stays
      {"ab\b\bc", "cb", 1},             // BS moves left without erasing
      {"a\x07" "b", "ab", 2},           // BEL beeps, the cursor stays
      {std::string("a\x01\x1b\x7f", 4), std::string("a\x01\x1b\x7f", 4), 4},  // other codes are characters
  };
  for (const Case& c : cases) {
    ClearScreen();
    Show(c.text);
    EXPECT_EQ(ScreenRow(0), c.row) << testing::PrintToString(c.text);
    EXPECT_EQ(Cursor().column, c.cursor_column) << testing::PrintToString(c.text);
  }
}

TEST_F(ConsoleTest, BellBeepsOnce) {
  const auto before = machine_.video.beeps();
  Show("\x07");
  EXPECT_EQ(machine_.video.beeps(), before + 1);
}

// The window is ten columns wide and two rows high, so the 13 characters fill row 5 and leave ABC
// on row 6. The empty line scrolls ABC up to row 5, and the line end after x scrolls again, which
// pushes ABC out and leaves x there.
TEST_F(ConsoleTest, WindowConfinesOutputAndScrolling) {
  ShowLine("outside");
  SetWindow(10, 5, 19, 6);
  Show("0123456789ABC");  // wraps inside the window
  EXPECT_EQ(ScreenRow(5), std::string(10, ' ') + "0123456789");
  EXPECT_EQ(ScreenRow(6), std::string(10, ' ') + "ABC");
  ShowLine("");
  ShowLine("x");  // bottom row of the window: scrolls the window only
  EXPECT_EQ(ScreenRow(0), "outside");
  EXPECT_EQ(ScreenRow(5), std::string(10, ' ') + "x");
}

// A key with character code 0 takes two reads. The scan code still owed after the first counts as
// a waiting key.
TEST_F(ConsoleTest, AltXGivesZeroThenScanCodeWithKeyWaitingBetween) {
  EXPECT_FALSE(KeyWaiting());
  machine_.TypeKey({0, 45});
  EXPECT_TRUE(KeyWaiting());
  EXPECT_EQ(ReadKeyCode(), 0);
  EXPECT_TRUE(KeyWaiting());
  EXPECT_EQ(ReadKeyCode(), 45);
  EXPECT_FALSE(KeyWaiting());
}

TEST_F(ConsoleTest, OrdinaryKeysGiveTheirCharacterCode) {
  machine_.TypeKey({'a', 0x1E});
  machine_.TypeKey({0x0D, 0x1C});
  EXPECT_EQ(ReadKeyCode(), 'a');
  EXPECT_EQ(ReadKeyCode(), 0x0D);
  EXPECT_FALSE(KeyWaiting());
}

// Typing Ctrl-Break stops nothing by itself; the key read acts on it. The ^C and its line end go
// to the screen and not to DOS standard output.
TEST_F(ConsoleTest, CtrlBreakShowsCaretCAtTheNextKeyReadAndEndsWith255) {
  Show("abc");
  machine_.TypeCtrlBreak();
  EXPECT_TRUE(KeyWaiting());  // the key Ctrl-Break leaves
  EXPECT_EQ(ExitCodeOf([] { ReadKeyCode(); }), 255);
  EXPECT_EQ(ScreenRow(0), "abc^C");
  EXPECT_EQ(Cursor(), (machine::CursorPosition{0, 1}));
  EXPECT_EQ(dos_.standard_output, "");
  EXPECT_FALSE(machine_.keyboard.Peek().has_value());  // the buffer was emptied
}

// No key read is needed, and the text comes out before the ^C.
TEST_F(ConsoleTest, CtrlBreakIsActedOnAfterScreenOutput) {
  machine_.TypeCtrlBreak();
  EXPECT_EQ(ExitCodeOf([] { Show("x"); }), 255);
  EXPECT_EQ(ScreenRow(0), "x^C");
}

// There is no EndWrite here, so ending the program has to show the text.
TEST_F(ConsoleTest, TextStillBufferedIsShownAtTheEnd) {
  WriteText(ConsoleOutput, "unfinished");
  EXPECT_EQ(ScreenRow(0), "");
  ExitCodeOf([] { EndProgram(0); });
  EXPECT_EQ(ScreenRow(0), "unfinished");
}

// The 128 characters fill row 0 with 80 and put 48 on row 1. EndWrite adds the last 2, which makes
// 50.
TEST_F(ConsoleTest, LongStatementReachesTheScreenIn128ByteRuns) {
  WriteText(ConsoleOutput, String255(std::string(130, 'q')));
  EXPECT_EQ(ScreenRow(0), std::string(80, 'q'));
  EXPECT_EQ(ScreenRow(1), std::string(48, 'q'));  // 128 shown, 2 still buffered
  EndWrite(ConsoleOutput);
  EXPECT_EQ(ScreenRow(1), std::string(50, 'q'));
}

}  // namespace
