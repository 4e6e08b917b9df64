/*
 * Keeps a text screen as packed 16-bit cells in atomics, so that one writing thread and a reader
 * can share it without locks. A write follows one order: cells, then the row's stamp, then the
 * change mark. A reader goes the other way, taking the mark first, then comparing stamps and
 * reading the rows whose stamp is new. Screen rows reach the arrays through a rotating offset,
 * which a scroll of the whole screen advances instead of copying cells.
 */
#include "machine/video_memory.h"

#include <algorithm>
#include <utility>

namespace machine {

VideoMemory::VideoMemory(int columns, int rows)
    : columns_(columns),
      rows_(rows),
      cells_(std::make_unique<std::atomic<std::uint16_t>[]>(static_cast<std::size_t>(columns * rows))),
      stamps_(std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>(rows))),
      scrolled_(static_cast<std::size_t>(kKeptRows * columns)) {
  for (int i = 0; i < columns * rows; ++i) cells_[static_cast<std::size_t>(i)].store(Pack(Cell{}));
  // Stamps start at 1, which leaves 0 free to mean a row outside the screen.
  for (int stored = 0; stored < rows; ++stored) StampStored(stored);
}

std::uint64_t VideoMemory::RowStamp(int row) const {
  if (row < 0 || row >= rows_) return 0;
  // Acquire: the cells a later read finds are at least the ones this stamp
  // was given after.
  return stamps_[static_cast<std::size_t>(Stored(row))].load(std::memory_order_acquire);
}

// The counter is a plain integer, so stamping belongs to the writing thread alone. The release
// store publishes the relaxed cell stores made before it.
void VideoMemory::StampStored(int stored) {
  stamps_[static_cast<std::size_t>(stored)].store(++last_stamp_, std::memory_order_release);
}

Cell VideoMemory::Read(int column, int row) const {
  if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return Cell{};
  return Unpack(At(column, row).load(std::memory_order_relaxed));
}

std::uint64_t VideoMemory::ReadRow(int row, std::span<Cell> into) const {
  if (row < 0 || row >= rows_) return 0;
  // The stamp first, and of the very stored row read: cells written after
  // it come with a newer stamp.
  const int stored = Stored(row);
  // Read after the cells, a new stamp could be paired with old contents, and the reader would
  // never fetch the row again.
  const std::uint64_t stamp = stamps_[static_cast<std::size_t>(stored)].load(std::memory_order_acquire);
  const std::size_t count = std::min(into.size(), static_cast<std::size_t>(columns_));
  const std::atomic<std::uint16_t>* cells = &cells_[static_cast<std::size_t>(stored * columns_)];
  for (std::size_t i = 0; i < count; ++i) into[i] = Unpack(cells[i].load(std::memory_order_relaxed));
  return stamp;
}

bool VideoMemory::ReadScrolledRow(std::uint64_t scroll, std::span<Cell> into) const {
  const std::uint64_t scrolls = whole_screen_scrolls_.load();
  // With 600 scrolls, numbers 89 to 600 are kept: 600 - 89 = 511 passes, 600 - 88 = 512 does not.
  // The first two tests also keep the unsigned subtractions from wrapping.
  if (scroll == 0 || scroll > scrolls || scrolls - scroll >= static_cast<std::uint64_t>(kKeptRows)) return false;
  const std::size_t slot = static_cast<std::size_t>((scroll - 1) % static_cast<std::uint64_t>(kKeptRows));
  const std::size_t count = std::min(into.size(), static_cast<std::size_t>(columns_));
  for (std::size_t i = 0; i < count; ++i) into[i] = Unpack(scrolled_[slot * static_cast<std::size_t>(columns_) + i]);
  return true;
}

void VideoMemory::Write(int column, int row, Cell cell) {
  if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return;
  At(column, row).store(Pack(cell), std::memory_order_relaxed);
  StampRow(row);
  MarkChanged();
}

void VideoMemory::WriteRun(int column, int row, std::span<const std::uint8_t> characters, std::uint8_t attribute) {
  if (row < 0 || row >= rows_) return;
  // The part of the run on the screen.
  const int first = std::max(column, 0);
  // Summed in 64 bits so a long run cannot overflow. On 80 columns, five characters from column -2
  // give first 0 and end 3, showing characters 2 to 4.
  const int end = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(column) + static_cast<std::int64_t>(characters.size()), columns_));
  if (first >= end) return;
  std::atomic<std::uint16_t>* cells = &At(0, row);
  for (int at = first; at < end; ++at) {
    cells[at].store(Pack({characters[static_cast<std::size_t>(at - column)], attribute}), std::memory_order_relaxed);
  }
  StampRow(row);
  MarkChanged();
}

CursorPosition VideoMemory::Cursor() const {
  // One load yields both coordinates, so they always belong to the same position: on 80 columns,
  // 165 is column 5, row 2.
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
  if (left > right || top > bottom) return;
  const std::uint16_t blank = Pack({' ', blank_attribute});
  if (left == 0 && top == 0 && right == columns_ - 1 && bottom == rows_ - 1) {
    // The top row is kept, then comes back as the bottom one, blank: the
    // rows turn by one.
    const std::size_t slot = static_cast<std::size_t>(whole_screen_scrolls_.load() % static_cast<std::uint64_t>(kKeptRows));
    std::atomic<std::uint16_t>* top_row = &At(0, 0);
    std::uint16_t* kept = &scrolled_[slot * static_cast<std::size_t>(columns_)];
    for (std::size_t column = 0; column < static_cast<std::size_t>(columns_); ++column) {
      kept[column] = top_row[column].load(std::memory_order_relaxed);
      top_row[column].store(blank, std::memory_order_relaxed);
    }
    // Must precede the turn: afterwards screen row 0 is a different stored row. The other rows
    // keep their stamps, as their contents did not change.
    StampRow(0);
    const int first = first_row_.load(std::memory_order_relaxed) + 1;
    // Stays below rows_, since Stored subtracts rows_ at most once.
    first_row_.store(first == rows_ ? 0 : first, std::memory_order_relaxed);
    // Counted only once the row is kept, so a reader never sees a number whose row is still to be
    // copied.
    ++whole_screen_scrolls_;
    MarkChanged();
    return;
  }
  // Going downwards, each row is copied before it is overwritten; a one-row window is just
  // blanked.
  for (int row = top; row < bottom; ++row) {
    for (int column = left; column <= right; ++column) {
      At(column, row).store(At(column, row + 1).load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    }
    StampRow(row);
  }
  for (int column = left; column <= right; ++column) {
    At(column, bottom).store(blank, std::memory_order_relaxed);
  }
  StampRow(bottom);
  MarkChanged();
}

void VideoMemory::Beep() {
  ++beeps_;
  MarkChanged();
}

bool VideoMemory::TakeChanged() {
  // Reading and clearing in one step loses no mark set in between.
  return changed_.exchange(false, std::memory_order_acq_rel);
}

void VideoMemory::MarkChanged() {
  // Release orders the cell stores before the flag the renderer takes.
  changed_.store(true, std::memory_order_release);
}

}  // namespace machine
