#include "platform/console.h"

#include <algorithm>
#include <atomic>

#include "machine/code_page_437.h"
#include "machine/pc.h"
#include "platform/runtime.h"

TextFile ConsoleOutput;
TextFile ConsoleInput;

namespace {

constexpr std::uint8_t kCarriageReturn = 13;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kBell = 7;
constexpr std::uint8_t kBlinkBit = 0x80;
constexpr std::uint8_t kCtrlCCode = 3;
constexpr std::uint16_t kBreakExitCode = 255;
constexpr std::uint16_t kStandardInput = 0;
constexpr std::uint16_t kStandardOutput = 1;

// The window's edges are absolute, zero-based and inclusive.
int WindowLeft = 0;
int WindowTop = 0;
int WindowRight = 0;
int WindowBottom = 0;
std::uint8_t Attribute = 0;
int CursorX = 0;  // absolute screen column
int CursorY = 0;  // absolute screen row
// The second half of an extended key, owed to the next ReadKeyCode; 0 means none.
std::uint8_t PendingScanCode = 0;

// Set by the Ctrl-Break interrupt, which runs on the keyboard's thread.
std::atomic<bool> BreakFlag{false};

// Touches nothing but the atomic flag, because the other console state is not guarded against a
// second thread.
void CtrlBreakHandler() { BreakFlag.store(true); }

// Starts from a fresh TextFile, so nothing of the channel's earlier state carries over.
void BindChannel(TextFile& file, FileMode mode, std::uint16_t handle) {
  file = TextFile{};
  file.kind = ChannelKind::kConsole;
  file.mode = mode;
  file.handle = handle;
}

void LineFeed() {
  if (CursorY < WindowBottom) {
    ++CursorY;
  } else {
    pc::ScrollWindowUp(WindowLeft, WindowTop, WindowRight, WindowBottom, Attribute);
  }
}

// The bytes that move the cursor or beep instead of showing a character.
bool ActsOnTheCursor(std::uint8_t byte) {
  return byte == kCarriageReturn || byte == kLineFeed || byte == kBackspace || byte == kBell;
}

void PutByte(std::uint8_t byte) {
  switch (byte) {
    case kCarriageReturn:
      CursorX = WindowLeft;
      break;
    case kLineFeed:
      LineFeed();
      break;
    case kBackspace:
      // Moves without erasing and stops at the window's left edge.
      if (CursorX > WindowLeft) --CursorX;
      break;
    case kBell:
      pc::Beep();
      break;
    default:
      pc::WriteCell(CursorX, CursorY, {byte, Attribute});
      // Wraps as soon as the last column is filled, so writing the window's bottom right cell
      // scrolls it at once.
      if (++CursorX > WindowRight) {
        CursorX = WindowLeft;
        LineFeed();
      }
      break;
  }
}

}  // namespace

void StartConsole() {
  // Text mode is all the stand-in display has, so the screen stays as it is.
  WindowLeft = 0;
  WindowTop = 0;
  WindowRight = pc::ScreenColumns() - 1;
  WindowBottom = pc::ScreenRows() - 1;
  const auto cursor = pc::GetCursor();
  CursorX = cursor.column;
  CursorY = cursor.row;
  // Takes over the colours found under the cursor, without blinking.
  Attribute = pc::ReadCell(CursorX, CursorY).attribute & static_cast<std::uint8_t>(~kBlinkBit);
  PendingScanCode = 0;
  BreakFlag.store(false);
  pc::SetInterruptVector(machine::kCtrlBreakVector, CtrlBreakHandler);
  BindChannel(ConsoleInput, FileMode::kInput, kStandardInput);
  BindChannel(ConsoleOutput, FileMode::kOutput, kStandardOutput);
}

// Clears only the window, in the current attribute, and puts the cursor at its top left.
void ClearScreen() {
  for (int row = WindowTop; row <= WindowBottom; ++row) {
    for (int column = WindowLeft; column <= WindowRight; ++column) {
      pc::WriteCell(column, row, {' ', Attribute});
    }
  }
  CursorX = WindowLeft;
  CursorY = WindowTop;
  pc::SetCursor({CursorX, CursorY});
}

void SetWindow(int left, int top, int right, int bottom) {
  const int last_column = pc::ScreenColumns() - 1;
  const int last_row = pc::ScreenRows() - 1;
  if (left < 0 || top < 0 || right > last_column || bottom > last_row || left > right || top > bottom) {
    return;  // a window that does not fit the screen is not taken
  }
  WindowLeft = left;
  WindowTop = top;
  WindowRight = right;
  WindowBottom = bottom;
  // Must follow the new edges, which MoveCursor adds and clamps to.
  MoveCursor(0, 0);
}

void SetTextAttribute(std::uint8_t attribute) { Attribute = attribute; }
std::uint8_t TextAttribute() { return Attribute; }

// Takes window coordinates: in a window from column 10 to 20, column 3 becomes 13 and column 50
// stops at 20.
void MoveCursor(int column, int row) {
  CursorX = std::clamp(WindowLeft + column, WindowLeft, WindowRight);
  CursorY = std::clamp(WindowTop + row, WindowTop, WindowBottom);
  pc::SetCursor({CursorX, CursorY});
}

int CursorColumn() { return CursorX - WindowLeft; }
int CursorRow() { return CursorY - WindowTop; }

// A scan code still owed counts as a key, even when the keyboard has nothing more.
bool KeyWaiting() { return PendingScanCode != 0 || pc::KeyStatus().has_value(); }

std::uint8_t ReadKeyCode() {
  std::uint8_t code;
  if (PendingScanCode != 0) {
    code = PendingScanCode;
    PendingScanCode = 0;
  } else {
    const auto key = pc::ReadKey();
    if (key.character != 0) {
      code = key.character;
    } else if (key.scan != 0) {
      PendingScanCode = key.scan;  // an extended key: 0 now, its scan code next
      code = 0;
    } else {
      code = kCtrlCCode;  // the key Ctrl-Break leaves
    }
  }
  // Checked after the wait, so a Ctrl-Break pressed during ReadKey is acted on before the code is
  // returned.
  ActOnCtrlBreak();
  return code;
}

void WriteToScreen(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // A run of characters that shows as it is, as far as the window's row
    // reaches, goes to video memory at once; a control byte, and the
    // character that ends the row, go one at a time.
    std::size_t run = 0;
    const std::size_t room = CursorX < WindowRight ? static_cast<std::size_t>(WindowRight - CursorX) : 0;
    while (run < room && at + run < bytes.size() && !ActsOnTheCursor(bytes[at + run])) ++run;
    if (run == 0) {
      PutByte(bytes[at++]);
      continue;
    }
    pc::WriteCells(CursorX, CursorY, bytes.subspan(at, run), Attribute);
    CursorX += static_cast<int>(run);
    at += run;
  }
  pc::SetCursor({CursorX, CursorY});
}

std::string_view ScreenGlyphUtf8(std::uint8_t byte) { return machine::GlyphUtf8(byte); }

void ActOnCtrlBreak() {
  // Tests and clears in one step, so one break is not acted on twice.
  if (!BreakFlag.exchange(false)) return;
  pc::FlushKeyboard();
  constexpr std::uint8_t kCaret[] = {'^', 'C', kCarriageReturn, kLineFeed};
  WriteToScreen(kCaret);
  EndProgram(kBreakExitCode);
}

// Writes what the output channel still buffers before closing it. The fill is zeroed first, so a
// repeated call does not print those bytes again.
void CloseConsoleChannels() {
  if (ConsoleInput.mode != FileMode::kClosed) ConsoleInput.mode = FileMode::kClosed;
  if (ConsoleOutput.mode == FileMode::kOutput && ConsoleOutput.fill != 0) {
    const std::uint16_t fill = ConsoleOutput.fill;
    ConsoleOutput.fill = 0;
    WriteToScreen(std::span(ConsoleOutput.buffer.data(), fill));
  }
  ConsoleOutput.mode = FileMode::kClosed;
}
