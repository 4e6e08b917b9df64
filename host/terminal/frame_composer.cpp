#include "host/terminal/frame_composer.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace host {

namespace {

constexpr std::uint8_t kDefaultAttribute = 0x07;
constexpr machine::Cell kBlank{' ', kDefaultAttribute};
// Unchanged cells up to this many are rewritten rather than jumped over: a
// cursor address costs about as many bytes.
constexpr int kMaxRewrittenGap = 4;
// A blank tail of a row is erased with one sequence once it has this many
// changed cells.
constexpr int kMinErasedCells = 4;
// A frame's room from the start: at the line rate a frame carries three or
// four new lines, some 250 bytes.
constexpr std::size_t kFrameRoom = 512;

bool IsDefaultBlank(machine::Cell cell) {
  return (cell.character == ' ' || cell.character == 0) && cell.attribute == kDefaultAttribute;
}

}  // namespace

FrameComposer::FrameComposer(TerminalCapabilities capabilities, TerminalSize terminal,
                             const machine::VideoMemory& memory)
    : capabilities_(std::move(capabilities)),
      terminal_columns_(terminal.columns),
      terminal_rows_(terminal.rows),
      columns_(std::min(memory.columns(), terminal.columns)),
      rows_(std::min(memory.rows(), terminal.rows)),
      memory_columns_(memory.columns()),
      memory_rows_(memory.rows()),
      shadow_(static_cast<std::size_t>(columns_ * rows_), kBlank),
      line_(static_cast<std::size_t>(columns_)),
      row_stamps_(static_cast<std::size_t>(rows_), 0),
      cursor_addresses_(static_cast<std::size_t>(columns_ * rows_)) {
  attribute_strings_.reserve(256);
  for (int attribute = 0; attribute < 256; ++attribute) {
    attribute_strings_.push_back(AttributeString(static_cast<std::uint8_t>(attribute)));
  }
}

void FrameComposer::Resize(TerminalSize terminal) {
  terminal_columns_ = terminal.columns;
  terminal_rows_ = terminal.rows;
  columns_ = std::min(memory_columns_, terminal.columns);
  rows_ = std::min(memory_rows_, terminal.rows);
  shadow_.assign(static_cast<std::size_t>(columns_ * rows_), kBlank);
  line_.assign(static_cast<std::size_t>(columns_), kBlank);
  row_stamps_.assign(static_cast<std::size_t>(rows_), 0);
  cursor_addresses_.assign(static_cast<std::size_t>(columns_ * rows_), std::string());
  // The terminal's content is whatever its resize made of it: start over.
  started_ = false;
  cursor_.reset();
  attribute_.reset();
}

int FrameComposer::ViewTop(const machine::VideoMemory& memory) const {
  if (memory_rows_ <= rows_) return 0;
  return std::clamp(memory.Cursor().row - (rows_ - 1), 0, memory_rows_ - rows_);
}

std::string FrameComposer::AttributeString(std::uint8_t attribute) const {
  const int foreground = attribute & 0x0F;
  const int background = (attribute >> 4) & 0x07;
  const bool blink = (attribute & 0x80) != 0;
  std::string out = capabilities_.reset_attributes;
  // Light grey on black is the terminal's own colours, whatever they are.
  if ((attribute & 0x7F) != kDefaultAttribute) {
    if (capabilities_.colours >= 8) {
      const auto bright = static_cast<std::size_t>(foreground);
      const auto normal = static_cast<std::size_t>(foreground & 0x07);
      if (foreground >= 8 && !capabilities_.foreground[bright].empty()) {
        out += capabilities_.foreground[bright];
      } else {
        if (foreground >= 8) out += capabilities_.bold;
        out += capabilities_.foreground[normal];
      }
      out += capabilities_.background[static_cast<std::size_t>(background)];
    } else {
      // Without colours: bright as bold, a lit background as reverse video.
      if (foreground >= 8) out += capabilities_.bold;
      if (background != 0) out += capabilities_.reverse;
    }
  }
  if (blink) out += capabilities_.blink;
  return out;
}

void FrameComposer::SetAttribute(std::string& out, std::uint8_t attribute) {
  if (attribute_ == attribute) return;
  out += attribute_strings_[attribute];
  attribute_ = attribute;
}

void FrameComposer::Start(std::string& out, const machine::VideoMemory& memory) {
  out += capabilities_.reset_attributes;
  out += capabilities_.erase_screen;
  attribute_ = kDefaultAttribute;
  cursor_ = machine::CursorPosition{0, 0};
  std::fill(shadow_.begin(), shadow_.end(), kBlank);
  std::fill(row_stamps_.begin(), row_stamps_.end(), 0);
  scrolls_seen_ = memory.whole_screen_scrolls();
  started_ = true;
}

bool FrameComposer::CanScroll() const {
  // Line feeds scroll the whole terminal; a taller terminal needs a region.
  return rows_ == terminal_rows_ || !capabilities_.ScrollRegion(0, rows_ - 1).empty();
}

void FrameComposer::ScrollTerminal(std::string& out, int count) {
  // New rows come in blank in the current colours: make them the default.
  SetAttribute(out, kDefaultAttribute);
  const bool region = rows_ < terminal_rows_;
  if (region) out += capabilities_.ScrollRegion(0, rows_ - 1);
  out += CursorAddress(rows_ - 1, 0);
  for (int i = 0; i < count; ++i) out += capabilities_.scroll_up;
  if (region) out += capabilities_.ScrollRegion(0, terminal_rows_ - 1);
  // Setting a region homes the cursor on most terminals.
  cursor_.reset();
  if (!region) cursor_ = machine::CursorPosition{0, rows_ - 1};

  const auto shift = static_cast<std::ptrdiff_t>(count) * columns_;
  std::move(shadow_.begin() + shift, shadow_.end(), shadow_.begin());
  std::fill(shadow_.end() - shift, shadow_.end(), kBlank);
  // The stamps go with their rows; the rows that came in blank are unknown.
  std::move(row_stamps_.begin() + count, row_stamps_.end(), row_stamps_.begin());
  std::fill(row_stamps_.end() - count, row_stamps_.end(), 0);
  ++terminal_scrolls_;
}

void FrameComposer::PutCell(std::string& out, int column, int row, machine::Cell cell) {
  SetAttribute(out, cell.attribute);
  // Most glyphs are one byte: appended as a character, not as a string.
  const std::string_view glyph = capabilities_.charset.Glyph(cell.character);
  if (glyph.size() == 1) {
    out.push_back(glyph.front());
  } else {
    out += glyph;
  }
  Shadow(column, row) = cell;
  // In the last column the terminal may hold a pending wrap: unknown.
  if (column + 1 >= terminal_columns_) {
    cursor_.reset();
  } else {
    cursor_ = machine::CursorPosition{column + 1, row};
  }
}

const std::string& FrameComposer::CursorAddress(int row, int column) {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) {
    // Off the drawn area (the row below the last, at the end): seldom.
    uncached_address_ = capabilities_.CursorAddress(row, column);
    return uncached_address_;
  }
  std::string& text = cursor_addresses_[static_cast<std::size_t>(row * columns_ + column)];
  if (text.empty()) text = capabilities_.CursorAddress(row, column);
  return text;
}

void FrameComposer::MoveTo(std::string& out, int column, int row) {
  if (cursor_ && cursor_->row == row && cursor_->column <= column &&
      column - cursor_->column <= kMaxRewrittenGap) {
    // Rewriting the few cells in between (they are unchanged) is shorter.
    for (int c = cursor_->column; c < column; ++c) PutCell(out, c, row, Shadow(c, row));
    return;
  }
  out += CursorAddress(row, column);
  cursor_ = machine::CursorPosition{column, row};
}

void FrameComposer::DiffRow(std::string& out, const machine::VideoMemory& memory, int row) {
  std::uint64_t& seen = row_stamps_[static_cast<std::size_t>(row)];
  if (seen != 0 && memory.RowStamp(top_ + row) == seen) return;
  std::vector<machine::Cell>& line = line_;
  // Whatever the row holds now, the shadow row holds it too once this row
  // is done.
  seen = memory.ReadRow(top_ + row, line);
  // Most rows of a frame are as the terminal shows them already.
  if (std::equal(line.begin(), line.end(), shadow_.begin() + static_cast<std::ptrdiff_t>(row) * columns_)) return;

  // Where the row's blank tail starts, and how many of its cells changed.
  int tail = columns_;
  while (tail > 0 && IsDefaultBlank(line[static_cast<std::size_t>(tail - 1)])) --tail;
  int changed_in_tail = 0;
  for (int column = tail; column < columns_; ++column) {
    if (Shadow(column, row) != line[static_cast<std::size_t>(column)]) ++changed_in_tail;
  }
  const bool erase_tail = changed_in_tail >= kMinErasedCells && !capabilities_.clear_to_eol.empty();
  const int end = erase_tail ? tail : columns_;

  const bool bottom_right_scrolls = row == terminal_rows_ - 1 && capabilities_.wraps_at_margin &&
                                    !capabilities_.deferred_wrap;
  for (int column = 0; column < end; ++column) {
    const machine::Cell cell = line[static_cast<std::size_t>(column)];
    if (Shadow(column, row) == cell) continue;
    if (bottom_right_scrolls && column == terminal_columns_ - 1) {
      // Writing there would scroll the terminal: the one cell left undrawn.
      Shadow(column, row) = cell;
      continue;
    }
    MoveTo(out, column, row);
    PutCell(out, column, row, cell);
  }
  if (erase_tail) {
    MoveTo(out, tail, row);
    SetAttribute(out, kDefaultAttribute);
    out += capabilities_.clear_to_eol;
    for (int column = tail; column < columns_; ++column) Shadow(column, row) = line[static_cast<std::size_t>(column)];
  }
}

machine::CursorPosition FrameComposer::VisibleCursor(const machine::VideoMemory& memory) const {
  const machine::CursorPosition cursor = memory.Cursor();
  return {std::clamp(cursor.column, 0, columns_ - 1), std::clamp(cursor.row - top_, 0, rows_ - 1)};
}

std::string FrameComposer::Compose(const machine::VideoMemory& memory) {
  // The frame is built in place behind the sequence that hides the cursor,
  // which goes again if no cell changed; room for a few lines of text, so
  // that it does not grow step by step.
  std::string out;
  out.reserve(kFrameRoom);
  out += capabilities_.hide_cursor;
  const std::size_t cells_start = out.size();
  std::string& cells = out;
  const int top = ViewTop(memory);
  if (!started_) {
    top_ = top;
    Start(cells, memory);
  } else {
    // The view moved up by the rows memory scrolled and the rows the view
    // followed the cursor down.
    const std::uint64_t scrolls = memory.whole_screen_scrolls();
    const std::int64_t count = static_cast<std::int64_t>(scrolls - scrolls_seen_) + (top - top_);
    scrolls_seen_ = scrolls;
    top_ = top;
    if (count > 0 && count < rows_ && CanScroll()) ScrollTerminal(cells, static_cast<int>(count));
  }
  for (int row = 0; row < rows_; ++row) DiffRow(cells, memory, row);

  // The cursor hides while it runs over the screen, and only then.
  const bool drawn = out.size() > cells_start;
  if (!drawn) out.clear();
  const std::uint64_t beeps = memory.beeps();
  for (; beeps_seen_ < beeps; ++beeps_seen_) out += capabilities_.beep;

  const machine::CursorPosition target = VisibleCursor(memory);
  if (cursor_ != target) {
    out += CursorAddress(target.row, target.column);
    cursor_ = target;
  }
  if (drawn) out += capabilities_.show_cursor;
  return out;
}

std::string FrameComposer::Finish(const machine::VideoMemory& memory) {
  std::string out = Compose(memory);
  out += capabilities_.reset_attributes;
  attribute_ = kDefaultAttribute;
  const machine::CursorPosition cursor = VisibleCursor(memory);
  if (cursor.column != 0) {
    if (cursor.row + 1 < terminal_rows_) {
      out += CursorAddress(cursor.row + 1, 0);
    } else {
      // On the bottom row a line feed scrolls the last screen up by one.
      out += CursorAddress(cursor.row, 0);
      out += capabilities_.scroll_up;
    }
    cursor_.reset();
  }
  out += capabilities_.show_cursor;
  return out;
}

}  // namespace host
