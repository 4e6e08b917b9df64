#include "host/terminal/line_composer.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace host {

namespace {

// Tries at a view of the memory that no scroll cut through.
constexpr int kSteadyLooks = 8;

}  // namespace

LineComposer::LineComposer(std::string line_end, const machine::VideoMemory& memory, TerminalCharset charset)
    : line_end_(std::move(line_end)),
      charset_(std::move(charset)),
      next_row_(memory.Cursor().row),
      scrolls_seen_(memory.whole_screen_scrolls()),
      sent_(static_cast<std::size_t>(memory.rows())) {}

std::string LineComposer::CellsText(const std::vector<machine::Cell>& cells) const {
  std::size_t end = cells.size();
  while (end > 0 && (cells[end - 1].character == ' ' || cells[end - 1].character == 0)) --end;
  std::string text;
  for (std::size_t i = 0; i < end; ++i) text += charset_.Glyph(cells[i].character);
  return text;
}

std::string LineComposer::RowText(const machine::VideoMemory& memory, int row) const {
  std::vector<machine::Cell> cells(static_cast<std::size_t>(memory.columns()));
  memory.ReadRow(row, cells);
  return CellsText(cells);
}

std::string LineComposer::Compose(const machine::VideoMemory& memory) {
  std::string out;
  std::vector<std::string> sent;
  // The program writes while this reads: a view is taken again when the
  // screen scrolled during it.
  for (int look = 0; look < kSteadyLooks; ++look) {
    out.clear();
    sent = sent_;
    const std::uint64_t scrolls = memory.whole_screen_scrolls();
    const machine::CursorPosition cursor = memory.Cursor();
    // Rows the screen scrolled away before they were sent come from the
    // memory's kept rows: the rows of the last look from next_row_ on, and
    // every row written since that scrolled away as well.
    std::vector<machine::Cell> cells(static_cast<std::size_t>(memory.columns()));
    for (std::uint64_t scroll = scrolls_seen_ + 1; scroll <= scrolls; ++scroll) {
      const std::uint64_t old_row = scroll - scrolls_seen_ - 1;
      if (old_row < static_cast<std::uint64_t>(next_row_)) continue;
      if (memory.ReadScrolledRow(scroll, cells)) out += CellsText(cells) + line_end_;
    }
    // Each scroll moved the unsent rows up one.
    const int moved = static_cast<int>(std::min<std::uint64_t>(scrolls - scrolls_seen_, sent.size()));
    std::rotate(sent.begin(), sent.begin() + moved, sent.end());
    std::fill(sent.end() - moved, sent.end(), std::string());
    const int next = std::max(next_row_ - moved, 0);
    for (int row = 0; row < cursor.row; ++row) {
      std::string text = RowText(memory, row);
      std::string& before = sent[static_cast<std::size_t>(row)];
      // New rows all go; a row the cursor left before goes again only when
      // the program came back and wrote it anew (a cleared screen).
      if (row >= next || (!text.empty() && text != before)) out += text + line_end_;
      before = std::move(text);
    }
    if (memory.whole_screen_scrolls() != scrolls && look + 1 < kSteadyLooks) continue;
    next_row_ = cursor.row;
    scrolls_seen_ = scrolls;
    break;
  }
  sent_ = std::move(sent);
  if (!out.empty()) started_ = true;
  return out;
}

std::string LineComposer::Finish(const machine::VideoMemory& memory) {
  std::string out = Compose(memory);
  const int row = memory.Cursor().row;
  const std::string last = RowText(memory, row);
  if (!last.empty() && last != sent_[static_cast<std::size_t>(row)]) {
    out += last + line_end_;
    sent_[static_cast<std::size_t>(row)] = last;
    started_ = true;
  }
  return out;
}

}  // namespace host
