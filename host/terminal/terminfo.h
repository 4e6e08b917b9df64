#pragma once
// What the renderer and the key decoder need to know of the user's terminal:
// the control strings for $TERM from the terminfo database, read through the
// low-level API (setupterm, tigetstr, tiparm) in terminfo.cpp alone, since
// <term.h> defines macros such as `lines` and `columns`.
//
// Curses windows are not used: their refresh writes synchronously from the
// calling thread, takes the alternate screen (which wipes the last screen at
// the end), is not thread-safe and does not decode Alt combinations. The
// alternate screen is never entered. A terminal type without a terminfo
// entry gets the ANSI (xterm) sequences instead of an error.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/terminal/terminal_charset.h"

namespace host {

// The bytes a terminal sends for an extended key and the key's BIOS scan
// code (its character code is 0).
struct KeySequence {
  std::string bytes;
  std::uint8_t scan = 0;
};

class TerminalCapabilities {
 public:
  // The terminal type's entry, with ANSI sequences for what it lacks; a type
  // the database does not know (or none) gives Ansi().
  static TerminalCapabilities Load(std::string_view term_type, int fd);
  // The ANSI (xterm) sequences, 8 colours.
  static TerminalCapabilities Ansi();
  // A terminal that cannot place the cursor (TERM=dumb, an entry without
  // cup): no control strings at all, only the beep; the screen goes to it
  // as plain lines.
  static TerminalCapabilities Plain();

  // False for Plain(): the screen cannot be drawn in place.
  bool addresses_cursor = true;

  // Moves the cursor; row and column count from 0.
  std::string CursorAddress(int row, int column) const;
  // Limits scrolling to rows top..bottom; empty when the terminal cannot.
  std::string ScrollRegion(int top, int bottom) const;

  bool from_terminfo = false;
  std::string erase_screen;      // clear: erases all, cursor home
  std::string clear_to_eol;      // el
  std::string reset_attributes;  // sgr0: the terminal's own colours
  std::string bold;
  std::string blink;
  std::string reverse;
  std::string hide_cursor;       // civis
  std::string show_cursor;       // cnorm
  std::string beep;              // bel
  std::string scroll_up;         // ind: on the bottom row, scrolls up one row
  // Alt as Esc and the key rather than the high bit (xterm's private mode
  // 1036, saved first), and the mode put back as it was saved.
  std::string alt_sends_escape;
  std::string alt_mode_restore;
  // Around a line shown in the window title or status line, and what puts
  // the title back as it was at the end; empty where the terminal has none.
  std::string title_start;
  std::string title_end;
  std::string title_save;
  std::string title_restore;
  int colours = 0;
  // Expanded setaf/setab (or setf/setb) in the PC's colour order (black,
  // blue, green, cyan, red, magenta, brown, light grey, then the bright
  // ones); empty when the terminal has fewer colours than that.
  std::array<std::string, 16> foreground;
  std::array<std::string, 8> background;
  // Writing the bottom right cell scrolls when the terminal wraps at once
  // (auto margins without the deferred wrap).
  bool wraps_at_margin = true;
  bool deferred_wrap = true;
  // Extended keys as this terminal type sends them.
  std::vector<KeySequence> keys;
  // The charset of the screen's glyphs and of typed letters: the user's
  // locale's, which is the terminal's; UTF-8 unless the terminal is told
  // otherwise when it opens.
  TerminalCharset charset;

 private:
  void SetXtermTitle();

  // The parameterised strings; they live in a process-wide store, because
  // tiparm may keep pointers to the formats it has seen.
  const char* cursor_address_ = nullptr;
  const char* scroll_region_ = nullptr;
};

}  // namespace host
