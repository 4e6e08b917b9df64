/*
 * Turns captured terminal text into rows of glyphs, each with the style in force where it stands.
 * ParseStyledCapture walks the bytes once: a newline opens a row, escape sequences yield no cell,
 * and other characters become cells. Parameters and Apply decode the colour sequences and update
 * one running style, which carries over from row to row until a sequence changes it.
 */
#include "tests/support/pane_cells.h"

#include <cstddef>

namespace testsupport {

namespace {

// An empty parameter counts as 0: "1;;31" gives 1, 0, 31, and empty text gives a single 0, which
// Apply takes as a full reset.
std::vector<int> Parameters(std::string_view text) {
  std::vector<int> out;
  int value = 0;
  bool any = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      any = true;
    } else if (c == ';' || c == ':') {
      out.push_back(any ? value : 0);
      value = 0;
      any = false;
    }
  }
  out.push_back(any ? value : 0);
  return out;
}

void Apply(const std::vector<int>& parameters, CellStyle& style) {
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const int p = parameters[i];
    if (p == 0) {
      style = CellStyle{};
    } else if (p == 1) {
      style.bold = true;
    } else if (p == 5) {
      style.blink = true;
    } else if (p == 7) {
      style.reverse = true;
    } else if (p == 22) {
      style.bold = false;
    } else if (p == 25) {
      style.blink = false;
    } else if (p == 27) {
      style.reverse = false;
    } else if (p >= 30 && p <= 37) {
      style.foreground = p - 30;
    } else if (p == 39) {
      style.foreground = -1;
    } else if (p >= 40 && p <= 47) {
      style.background = p - 40;
    } else if (p == 49) {
      style.background = -1;
    } else if (p >= 90 && p <= 97) {
      // Bright colours follow the eight plain ones: 91 becomes 9.
      style.foreground = p - 90 + 8;
    } else if (p >= 100 && p <= 107) {
      style.background = p - 100 + 8;
    } else if ((p == 38 || p == 48) && i + 2 < parameters.size() && parameters[i + 1] == 5) {
      (p == 38 ? style.foreground : style.background) = parameters[i + 2];
      // Skips the arguments so they are not read as codes of their own: in "38;5;208" the 5 would
      // otherwise switch on blinking.
      i += 2;
    } else if ((p == 38 || p == 48) && i + 4 < parameters.size() && parameters[i + 1] == 2) {
      i += 4;  // direct colour: not used by these tests
    }
  }
}

// The lead byte alone decides the length. A stray continuation byte counts as one, so the caller
// still moves forward.
std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::vector<std::vector<StyledCell>> ParseStyledCapture(std::string_view capture) {
  std::vector<std::vector<StyledCell>> rows(1);
  CellStyle style;
  std::size_t i = 0;
  while (i < capture.size()) {
    const char c = capture[i];
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == '\x1b' && i + 1 < capture.size() && capture[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < capture.size() && !(capture[end] >= 0x40 && capture[end] <= 0x7E)) ++end;
      // Sequences with a final byte other than m are dropped. One cut off by the end of the
      // capture changes nothing and ends the loop.
      if (end < capture.size() && capture[end] == 'm') Apply(Parameters(capture.substr(i + 2, end - i - 2)), style);
      i = end + 1;
    } else if (c == '\x1b') {
      i += 2;  // a two-byte escape (a character set choice): no cell
    } else {
      const std::size_t length = Utf8Length(static_cast<unsigned char>(c));
      rows.back().push_back({std::string(capture.substr(i, length)), style});
      i += length;
    }
  }
  // A final newline ends the last row and does not start another: "a\n" gives one row, while
  // "a\n\n" gives two, the second empty.
  if (rows.back().empty() && !capture.empty() && capture.back() == '\n') rows.pop_back();
  return rows;
}

}  // namespace testsupport
