#pragma once
// The bytes of one frame: what takes the terminal from what it shows to what
// video memory holds. A shadow copy of the terminal's cells says what it
// shows, so a frame carries only the cells that differ; when the whole
// screen has scrolled since the last frame, the terminal scrolls too (line
// feeds on the bottom row) and the shadow with it, which costs a few bytes
// instead of a redraw. Each cell's glyph goes out in the charset of the
// capabilities. Pure: no descriptors, no threads, no clock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/terminal/screen_composer.h"
#include "host/terminal/terminal.h"
#include "host/terminal/terminfo.h"
#include "machine/video_memory.h"

namespace host {

class FrameComposer final : public ScreenComposer {
 public:
  // Draws the part of memory that fits on a terminal of the given size: on
  // a terminal with fewer rows the rows that end at the cursor's, so the
  // newest line stays in view; on a larger one the top left corner.
  FrameComposer(TerminalCapabilities capabilities, TerminalSize terminal, const machine::VideoMemory& memory);

  // The next frame; empty when the terminal already shows the memory. It
  // counts on every earlier frame having reached the terminal whole. The
  // first frame, and the first after a resize, clears the terminal.
  std::string Compose(const machine::VideoMemory& memory) override;

  // The last frame, then what ends the drawing: the terminal's own colours,
  // the cursor shown and, unless it is in column 0, at the start of the row
  // below the video cursor's row as the terminal shows it, so the shell's
  // prompt lands under the last screen.
  std::string Finish(const machine::VideoMemory& memory) override;

  // Whether a frame has gone out (and cleared the terminal).
  bool started() const override { return started_; }

  // The terminal's new size; the next frame clears it and draws in full.
  void Resize(TerminalSize terminal) override;

  // Frames that scrolled the terminal rather than redrawing it.
  std::uint64_t terminal_scrolls() const override { return terminal_scrolls_; }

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
  // The first memory row shown: the view follows the cursor on a terminal
  // with fewer rows than memory.
  int ViewTop(const machine::VideoMemory& memory) const;

  TerminalCapabilities capabilities_;
  int terminal_columns_;
  int terminal_rows_;
  int columns_;  // drawn: the smaller of memory and terminal
  int rows_;
  int memory_columns_;
  int memory_rows_;
  int top_ = 0;  // the memory row on the terminal's top row
  std::vector<std::string> attribute_strings_;  // one per attribute byte
  std::vector<machine::Cell> shadow_;
  std::vector<machine::Cell> line_;  // the row being compared
  // Per drawn row, the memory row's stamp when the shadow row was last made
  // equal to it; 0 when unknown. A row whose stamp is the same again is
  // not read at all: most rows of a frame have not changed.
  std::vector<std::uint64_t> row_stamps_;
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
