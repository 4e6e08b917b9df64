#pragma once
// Screens the renderer tests draw: the test program paints them inside tmux,
// and the test paints the same into a video memory of its own to know what
// the pane must show.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/terminal/cp437.h"
#include "machine/video_memory.h"

namespace screen_patterns {

inline void WriteText(machine::VideoMemory& memory, int column, int row, std::string_view text,
                      std::uint8_t attribute) {
  for (const char c : text) memory.Write(column++, row, {static_cast<std::uint8_t>(c), attribute});
}

// Text in several attributes, all 256 glyphs, every colour, a full bottom
// row (its last cell too), and the cursor inside the screen.
inline void PaintCells(machine::VideoMemory& memory) {
  WriteText(memory, 0, 0, "Namerena teplota je :023.5 st.Celsia", 0x07);
  WriteText(memory, 2, 1, "Prumerna teplota po 5 merenich je: 23.50 st.Celsia", 0x1E);
  for (int byte = 0; byte < 256; ++byte) {
    memory.Write(byte % 64, 3 + byte / 64, {static_cast<std::uint8_t>(byte), 0x07});
  }
  // Row 8: foreground 0-15 on black; row 9: backgrounds 0-7 under light
  // grey; row 10: blink, and blink over colours.
  for (int colour = 0; colour < 16; ++colour) {
    memory.Write(colour, 8, {'F', static_cast<std::uint8_t>(colour)});
  }
  for (int colour = 0; colour < 8; ++colour) {
    memory.Write(colour, 9, {'B', static_cast<std::uint8_t>(colour << 4 | 0x07)});
  }
  memory.Write(0, 10, {'K', 0x87});
  memory.Write(1, 10, {'K', 0xCE});
  WriteText(memory, 4, 12, "\xB0\xB1\xB2\xDB \x01\x02\x03 \xC9\xCD\xBB", 0x0A);
  for (int column = 0; column < memory.columns(); ++column) {
    memory.Write(column, memory.rows() - 1, {static_cast<std::uint8_t>('0' + column % 10), 0x70});
  }
  memory.SetCursor({10, 20});
}

// Writes lines as the console does: each cell at the cursor, then CR LF,
// scrolling the whole screen on the bottom row.
class LineWriter {
 public:
  explicit LineWriter(machine::VideoMemory& memory) : memory_(memory) {}

  void WriteLine(std::string_view text, std::uint8_t attribute) {
    for (const char c : text) {
      memory_.Write(column_, row_, {static_cast<std::uint8_t>(c), attribute});
      if (++column_ == memory_.columns()) {
        column_ = 0;
        LineFeed();
      }
      memory_.SetCursor({column_, row_});
    }
    column_ = 0;
    LineFeed();
    memory_.SetCursor({column_, row_});
  }

 private:
  void LineFeed() {
    if (row_ + 1 < memory_.rows()) {
      ++row_;
    } else {
      memory_.ScrollUp(0, 0, memory_.columns() - 1, memory_.rows() - 1, 0x07);
    }
  }

  machine::VideoMemory& memory_;
  int column_ = 0;
  int row_ = 0;
};

// Line n of the scrolling screens: varying length, some in colour, some
// with glyphs beyond ASCII.
inline std::string LineText(int n) {
  std::string text = "Line " + std::to_string(n) + ":";
  for (int i = 0; i < n % 23; ++i) text += static_cast<char>(n % 7 == 3 ? 0xB1 : 'a' + (n + i) % 26);
  return text;
}
inline std::uint8_t LineAttribute(int n) {
  return n % 5 == 0 ? std::uint8_t{0x1F} : n % 11 == 0 ? std::uint8_t{0x4E} : std::uint8_t{0x07};
}

// Bursts between which the painter lets the renderer draw: sizes below
// and above the screen's height, so both ways of scrolling are taken.
inline constexpr int kBursts[] = {1, 2, 3, 5, 8, 13, 24, 1, 30, 4, 25, 7, 1, 1, 60, 2};

// The text a terminal of columns x rows shows of memory, one string per row
// with trailing blanks removed, as tmux captures it.
inline std::vector<std::string> ScreenText(const machine::VideoMemory& memory, int columns, int rows, int top = 0) {
  std::vector<std::string> out;
  for (int row = 0; row < rows; ++row) {
    std::string line;
    for (int column = 0; column < std::min(columns, memory.columns()); ++column) {
      line += row + top < memory.rows() ? host::Cp437ToUtf8(memory.Read(column, row + top).character) : " ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace screen_patterns
