#pragma once
// Text video memory: a character and an attribute byte per cell, the
// hardware cursor, the BIOS scroll and the speaker beep. The program writes
// it; the host's renderer reads it when the host's loop runs, and knows it
// changed by a mark the writes set. A write is a memory store: it never
// waits for the terminal.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace machine {

struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = 0x07;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct CursorPosition {
  int column = 0;
  int row = 0;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

class VideoMemory {
 public:
  // Starts blank (blanks in attribute 07h) with the cursor at the top left.
  VideoMemory(int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }

  Cell Read(int column, int row) const;
  // The row's first into.size() cells (at most columns()), and the row's
  // stamp as the read found it (see RowStamp); nothing and 0 for a row
  // outside the screen.
  std::uint64_t ReadRow(int row, std::span<Cell> into) const;
  // A stamp of the row's content: a new one after every write into the
  // row, and no two rows ever share one. A reader that read a row with a
  // stamp knows the row holds what it read for as long as it finds that
  // stamp again, wherever the whole screen's scrolls have moved the row.
  // 0 for a row outside the screen, which no row ever carries.
  std::uint64_t RowStamp(int row) const;
  void Write(int column, int row, Cell cell);
  // The characters from (column, row) on along the row, all in one
  // attribute: as a Write of each, the cells off the screen left out.
  void WriteRun(int column, int row, std::span<const std::uint8_t> characters, std::uint8_t attribute);

  CursorPosition Cursor() const;
  void SetCursor(CursorPosition position);

  // Scrolls the window from (left, top) to (right, bottom) up by one row;
  // the new bottom row of the window is blank in the given attribute.
  void ScrollUp(int left, int top, int right, int bottom, std::uint8_t blank_attribute);

  // The speaker beeps once.
  void Beep();

  // For the renderer: one-row scrolls of the whole screen and beeps so far,
  // so that it can scroll the terminal instead of redrawing every row.
  std::uint64_t whole_screen_scrolls() const { return whole_screen_scrolls_.load(); }
  // The rows those scrolls took off the top, the last kKeptRows of them, so
  // that a reader that looks seldom (plain lines for a journal) misses none:
  // the row that scroll number `scroll` (from 1 to whole_screen_scrolls())
  // took away. False when it is no longer kept.
  static constexpr int kKeptRows = 512;
  bool ReadScrolledRow(std::uint64_t scroll, std::span<Cell> into) const;
  std::uint64_t beeps() const { return beeps_.load(); }

  // The renderer's side of the change mark: whether the memory changed
  // since the last TakeChanged, clearing the mark. A fresh memory is
  // unchanged: the screen is the terminal's as found until the program
  // first writes it.
  bool TakeChanged();
  // Whether it changed since TakeChanged, without clearing it.
  bool changed() const { return changed_.load(std::memory_order_acquire); }

 private:
  static std::uint16_t Pack(Cell cell) {
    return static_cast<std::uint16_t>(cell.character | (cell.attribute << 8));
  }
  static Cell Unpack(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
  }
  // Screen rows are stored turned by first_row_, so that scrolling the whole
  // screen blanks one row instead of moving all of them.
  std::atomic<std::uint16_t>& At(int column, int row) const {
    return cells_[static_cast<std::size_t>(Stored(row) * columns_ + column)];
  }
  void MarkChanged();
  // The stored row's new stamp, after its cells were written.
  void StampStored(int stored);
  void StampRow(int row) { StampStored(Stored(row)); }
  int Stored(int row) const {
    const int stored = row + first_row_.load(std::memory_order_relaxed);
    return stored >= rows_ ? stored - rows_ : stored;
  }

  const int columns_;
  const int rows_;
  std::unique_ptr<std::atomic<std::uint16_t>[]> cells_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> stamps_;  // per stored row
  std::uint64_t last_stamp_ = 0;  // written by the writer only
  std::atomic<int> first_row_{0};  // the stored row that is screen row 0; written by the writer only
  std::atomic<int> cursor_{0};     // row * columns + column
  std::atomic<bool> changed_{false};
  std::atomic<std::uint64_t> whole_screen_scrolls_{0};
  std::vector<std::uint16_t> scrolled_;  // kKeptRows rows, the oldest overwritten
  std::atomic<std::uint64_t> beeps_{0};
};

}  // namespace machine
