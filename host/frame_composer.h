#pragma once
// The bytes of one frame: what takes the terminal from what it shows to what
// video memory holds. A shadow copy of the terminal's cells says what it
// shows, so a frame carries only the cells that differ; when the whole
// screen has scrolled since the last frame, the terminal scrolls too (line
// feeds on the bottom row) and the shadow with it, which costs a few bytes
// instead of a redraw. Pure: no descriptors, no threads, no clock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/terminal.h"
#include "host/terminfo.h"
#include "machine/video_memory.h"

namespace host {

class FrameComposer {
 public:
  // Draws memory's cells that fit on a terminal of the given size.
  FrameComposer(TerminalCapabilities capabilities, TerminalSize terminal, const machine::VideoMemory& memory);

  // The next frame; empty when the terminal already shows the memory. It
  // counts on every earlier frame having reached the terminal whole. The
  // first frame clears the terminal.
  std::string Compose(const machine::VideoMemory& memory);

  // The last frame, then what ends the drawing: the terminal's own colours,
  // the cursor shown and, unless it is in column 0, at the start of the row
  // below the video cursor, so the shell's prompt lands under the last screen.
  std::string Finish(const machine::VideoMemory& memory);

  // Whether a frame has gone out (and cleared the terminal).
  bool started() const { return started_; }

  // Frames that scrolled the terminal rather than redrawing it.
  std::uint64_t terminal_scrolls() const { return terminal_scrolls_; }

 private:
  machine::Cell& Shadow(int column, int row) {
    return shadow_[static_cast<std::size_t>(row * columns_ + column)];
  }
  void Start(std::string& out, const machine::VideoMemory& memory);
  bool CanScroll() const;
  void ScrollTerminal(std::string& out, int count);
  void DiffRow(std::string& out, const machine::VideoMemory& memory, int row);
  void MoveTo(std::string& out, int column, int row);
  // The terminal's cursor-address text, formatted once per cell: a frame
  // moves to the same few rows again and again.
  const std::string& CursorAddress(int row, int column);
  void PutCell(std::string& out, int column, int row, machine::Cell cell);
  void SetAttribute(std::string& out, std::uint8_t attribute);
  std::string AttributeString(std::uint8_t attribute) const;
  machine::CursorPosition VisibleCursor(const machine::VideoMemory& memory) const;

  TerminalCapabilities capabilities_;
  int terminal_columns_;
  int terminal_rows_;
  int columns_;  // drawn: the smaller of memory and terminal
  int rows_;
  std::vector<std::string> attribute_strings_;  // one per attribute byte
  std::vector<machine::Cell> shadow_;
  std::vector<machine::Cell> line_;  // the row being compared
  std::vector<std::string> cursor_addresses_;   // per drawn cell; empty until used
  std::string uncached_address_;
  bool started_ = false;
  std::uint64_t scrolls_seen_ = 0;
  std::uint64_t beeps_seen_ = 0;
  // What the terminal is known to be at; nullopt when unknown.
  std::optional<machine::CursorPosition> cursor_;
  std::optional<std::uint8_t> attribute_;
  std::uint64_t terminal_scrolls_ = 0;
};

}  // namespace host
