/*
 * Holds the text screen as one atomic 16-bit word per cell, so a reader on another thread never
 * sees a character with another cell's attribute. Changes store their data first and set the
 * change mark last; the renderer takes the mark, then reads. Scrolling the whole screen moves the
 * row origin and saves the lost row in a ring, while a smaller window is copied cell by cell.
 */
#include "machine/video_memory.h"

#include <algorithm>
#include <utility>

namespace machine {

VideoMemory::VideoMemory(int columns, int rows)
    : columns_(columns),
      rows_(rows),
      cells_(std::make_unique<std::atomic<std::uint16_t>[]>(static_cast<std::size_t>(columns * rows))),
      scrolled_(static_cast<std::size_t>(kKeptRows * columns)) {
  // Fills the cells without setting the change mark, so a new screen counts as unchanged.
  for (int i = 0; i < columns * rows; ++i) cells_[static_cast<std::size_t>(i)].store(Pack(Cell{}));
}

Cell VideoMemory::Read(int column, int row) const {
  if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return Cell{};
  return Unpack(At(column, row).load(std::memory_order_relaxed));
}

void VideoMemory::ReadRow(int row, std::span<Cell> into) const {
  if (row < 0 || row >= rows_) return;
  const std::size_t count = std::min(into.size(), static_cast<std::size_t>(columns_));
  // A screen row is contiguous in storage, so the origin is looked up once for the whole row.
  const std::atomic<std::uint16_t>* cells = &At(0, row);
  for (std::size_t i = 0; i < count; ++i) into[i] = Unpack(cells[i].load(std::memory_order_relaxed));
}

bool VideoMemory::ReadScrolledRow(std::uint64_t scroll, std::span<Cell> into) const {
  const std::uint64_t scrolls = whole_screen_scrolls_.load();
  // After 600 scrolls, number 88 is gone (600 - 88 = 512) and 89 is the oldest still kept.
  if (scroll == 0 || scroll > scrolls || scrolls - scroll >= static_cast<std::uint64_t>(kKeptRows)) return false;
  // Scroll n was saved while the counter stood at n - 1, hence the subtraction.
  const std::size_t slot = static_cast<std::size_t>((scroll - 1) % static_cast<std::uint64_t>(kKeptRows));
  const std::size_t count = std::min(into.size(), static_cast<std::size_t>(columns_));
  for (std::size_t i = 0; i < count; ++i) into[i] = Unpack(scrolled_[slot * static_cast<std::size_t>(columns_) + i]);
  return true;
}

void VideoMemory::Write(int column, int row, Cell cell) {
  if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return;
  At(column, row).store(Pack(cell), std::memory_order_relaxed);
  MarkChanged();
}

// Column and row share one integer, so they are read as a pair: with 80 columns, 165 is column 5
// of row 2.
CursorPosition VideoMemory::Cursor() const {
  const int at = cursor_.load();
  return {at % columns_, at / columns_};
}

void VideoMemory::SetCursor(CursorPosition position) {
  const int column = std::clamp(position.column, 0, columns_ - 1);
  const int row = std::clamp(position.row, 0, rows_ - 1);
  cursor_.store(row * columns_ + column);
  MarkChanged();
}

void VideoMemory::ScrollUp(int left, int top, int right, int bottom, std::uint8_t blank_attribute) {
  left = std::clamp(left, 0, columns_ - 1);
  right = std::clamp(right, 0, columns_ - 1);
  top = std::clamp(top, 0, rows_ - 1);
  bottom = std::clamp(bottom, 0, rows_ - 1);
  // Bounds that are still reversed after clamping change nothing and set no mark.
  if (left > right || top > bottom) return;
  const std::uint16_t blank = Pack({' ', blank_attribute});
  if (left == 0 && top == 0 && right == columns_ - 1 && bottom == rows_ - 1) {
    // The top row is kept, then comes back as the bottom one, blank: the
    // rows turn by one.
    const std::size_t slot = static_cast<std::size_t>(whole_screen_scrolls_.load() % static_cast<std::uint64_t>(kKeptRows));
    for (int column = 0; column < columns_; ++column) {
      scrolled_[slot * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(column)] =
          At(column, 0).load(std::memory_order_relaxed);
      At(column, 0).store(blank, std::memory_order_relaxed);
    }
    // With 25 rows and an origin of 0, the new origin is 1, and screen row 24 maps to 25 - 25 = 0,
    // the row just blanked.
    const int first = first_row_.load(std::memory_order_relaxed) + 1;
    first_row_.store(first == rows_ ? 0 : first, std::memory_order_relaxed);
    // Counted after the row is saved, so the count does not announce a row that is still being
    // copied.
    ++whole_screen_scrolls_;
    MarkChanged();
    return;
  }
  // Goes from the top down so that each row is read before it is overwritten; a one-row window
  // skips this and is only blanked.
  for (int row = top; row < bottom; ++row) {
    for (int column = left; column <= right; ++column) {
      At(column, row).store(At(column, row + 1).load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    }
  }
  for (int column = left; column <= right; ++column) {
    At(column, bottom).store(blank, std::memory_order_relaxed);
  }
  MarkChanged();
}

void VideoMemory::Beep() {
  ++beeps_;
  MarkChanged();
}

bool VideoMemory::TakeChanged() {
  // The acquire half pairs with the release in MarkChanged, so cell reads that follow see the
  // stores made before the mark.
  return changed_.exchange(false, std::memory_order_acq_rel);
}

void VideoMemory::MarkChanged() {
  // Release orders the cell stores before the flag the renderer takes.
  changed_.store(true, std::memory_order_release);
}

}  // namespace machine
