#pragma once
// The cells of a tmux capture with attributes (capture-pane -p -e): each
// row's glyphs with the colours and modes the select-graphic-rendition
// sequences before them set, as a terminal would apply them.

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct CellStyle {
  // -1: the terminal's own colour; 0-7 the ANSI colours (black, red, green,
  // yellow, blue, magenta, cyan, white); 8-15 their bright forms; up to 255
  // from the 256-colour palette.
  int foreground = -1;
  int background = -1;
  bool bold = false;
  bool blink = false;
  bool reverse = false;
  friend bool operator==(const CellStyle&, const CellStyle&) = default;
};

struct StyledCell {
  std::string glyph;  // one character, UTF-8
  CellStyle style;
};

// One vector of cells per line of the capture.
std::vector<std::vector<StyledCell>> ParseStyledCapture(std::string_view capture);

}  // namespace testsupport
