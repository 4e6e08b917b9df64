#pragma once
// The screen as plain lines, for a stream with no terminal behind it (a
// service's journal) and a terminal that cannot place the cursor: each row
// goes out once the cursor has left it, as its text with trailing blanks
// cut, the code page's glyphs in the user's charset, no control sequences.
// Rows the whole screen scrolled away meanwhile are followed, and those it
// scrolled away before they went out come from the rows the memory keeps,
// so however much the program writes between two looks no line is lost;
// rows the program comes back to and writes anew (a cleared screen) go out
// again.
// Pure: no descriptors.

#include <cstdint>
#include <string>
#include <vector>

#include "host/terminal/screen_composer.h"
#include "host/terminal/terminal_charset.h"

namespace host {

class LineComposer final : public ScreenComposer {
 public:
  // line_end: "\n" for a stream, "\r\n" for a terminal; charset: the
  // user's locale's, for a stream as for a terminal.
  LineComposer(std::string line_end, const machine::VideoMemory& memory, TerminalCharset charset);

  // The rows completed since the last call.
  std::string Compose(const machine::VideoMemory& memory) override;
  // Those, and the cursor's row when it holds text.
  std::string Finish(const machine::VideoMemory& memory) override;
  bool started() const override { return started_; }
  // Lines do not depend on the terminal's size.
  void Resize(TerminalSize) override {}

 private:
  // The row's text, trailing blanks cut, without a line end.
  std::string RowText(const machine::VideoMemory& memory, int row) const;
  std::string CellsText(const std::vector<machine::Cell>& cells) const;

  std::string line_end_;
  TerminalCharset charset_;
  int next_row_;  // the first row not yet sent
  std::uint64_t scrolls_seen_;
  // Each row's text as last sent or looked at, moved with the scrolls.
  std::vector<std::string> sent_;
  bool started_ = false;
};

}  // namespace host
