#pragma once
// Write-only text channels: the two log files and the console channels.
// A disk file collects bytes in a 128-byte buffer and grows in whole
// 128-byte blocks, except that bytes left waiting while the machine idles
// are written behind within a second; what the disk took is committed
// (made durable, past the system's cache) within a second too. The
// console's output goes to the screen at every line end and at the end of
// every write statement.

#include <array>
#include <cstdint>
#include <string_view>

#include "machine/dos_services.h"
#include "platform/string255.h"

enum class FileMode : std::uint8_t { kClosed, kOutput, kInput };
enum class ChannelKind : std::uint8_t { kDisk, kConsole };

// What an open disk file still holds of what its open found, until its
// first change (its emptying, or the first bytes the disk takes).
enum class FileStart : std::uint8_t {
  kChanged,   // changed since it was opened: it is this run's file
  kToEmpty,   // found with bytes that go at its first change (CreateTextFile)
  kToAppend,  // found, and added to after its last byte (AppendTextFile)
  kMade,      // made by the open, nothing written yet
};

struct TextFile {
  static constexpr std::size_t kBufferSize = 128;
  static constexpr std::size_t kNameLength = 79;

  std::array<char, kNameLength> name{};
  std::uint8_t name_length = 0;
  FileMode mode = FileMode::kClosed;
  ChannelKind kind = ChannelKind::kDisk;
  std::uint16_t handle = 0;
  std::array<std::uint8_t, kBufferSize> buffer{};
  std::uint16_t fill = 0;
  FileStart start = FileStart::kChanged;
  // The error of a write-behind that failed while the machine idled: it
  // belongs to this file and is reported at the file's next statement.
  std::uint16_t idle_error = 0;
};

// Opens the file for writing, creating it when there is none of that name,
// and holds it; what it holds stays until EmptyTextFile, the first bytes
// that reach the disk or CloseTextFile empty it, so that a program can open
// every file it needs before it changes any. On failure the operating
// system's error number becomes PendingIoError and the file stays closed.
void CreateTextFile(TextFile& file, const String255& name);

// Empties a file CreateTextFile opened (or keeps one it made): from here on
// the file is this run's, also if nothing more is written. A failure sets
// PendingIoError.
void EmptyTextFile(TextFile& file);

// Where appending starts: in an empty file, after a line end, or inside a
// line (a file whose last line a run that was killed left cut short).
enum class AppendStart : std::uint8_t { kEmptyFile, kAfterLineEnd, kInsideLine };

// Opens the file for writing after its last byte, creating it when there is
// none of that name, and tells where the writing starts. On failure as
// CreateTextFile (kEmptyFile then).
AppendStart AppendTextFile(TextFile& file, const String255& name);

// Appends the text's characters as they are.
void WriteText(TextFile& file, const String255& text);
// Appends CR LF and ends the write statement.
void WriteLineEnd(TextFile& file);
// Ends the write statement without a line end.
void EndWrite(TextFile& file);

// Appends the characters to a disk file as far as it takes them, as WriteText does,
// and gives how many it took: all of them, or those before a block the disk
// refused, whose refusal becomes PendingIoError. The refused block stays in
// the buffer and is tried again first by the next write, so what the file
// took reaches the disk whole and in order.
std::size_t WriteTaken(TextFile& file, std::string_view text);

// Writes what the buffer holds now, in one call, and commits what the disk
// took, as the write-behind would; a write-behind's failure on the file is
// tried again rather than reported. A failure sets PendingIoError.
void WriteOutTextFile(TextFile& file);

// A side file is written beside the program's own logs, and its failures
// do not end the program: what it has come to is told to the user through
// the operating system, rows_lost being how many of its rows are missing.
using SideFileNews = machine::SideFileNews;
void TellSideFileNews(const TextFile& file, SideFileNews news, std::uint32_t rows_lost = 0);

// Writes what the buffer holds, commits it, closes the handle and marks the
// file closed, also when the write, the commit or the close failed; a
// failure sets PendingIoError.
void CloseTextFile(TextFile& file);

// A procedure that hands what a side file keeps waiting to its file, run
// first by FlushOpenTextFiles on every way out, so that the rows a full disk
// held back are written if the disk takes them by then; null: none. The
// runtime's start clears it.
using SideFileFlush = void (*)();
void SetSideFileFlush(SideFileFlush flush);

// Writes out and commits what the still open disk files hold, ignoring
// failures: on every way out of the program a reading shown is a reading
// logged. A file still as its open found it, with nothing to write, is left
// so: one the open made is removed again, one it found keeps its bytes.
void FlushOpenTextFiles();

// The write-behind, where the machine idles: the bytes that have waited in
// an open disk file's buffer for 0.7 s while the machine idled are written,
// the whole buffer in one call, as a block write is; so are those that have
// waited 0.4 s, at any idle the machine comes to before then (the one after
// the next reading), and those added alone, 0.7 s or more after the bytes
// before them, at once, since none would come to keep them company. A refused or
// short write stays with its file (what the disk took leaves the buffer, so
// nothing is written twice) and becomes PendingIoError at the next write
// statement or closing of that file, so the failure is reported where that
// file is written. What the disk took of a file is committed with it when
// the write-behind writes it out, and otherwise once it has waited 0.9 s
// for a commit, as under a steady stream whose blocks leave as they fill;
// a commit that fails is pending on its file in the same way. now_ms is a
// steady clock; gives the milliseconds until the next buffer or commit is
// due, kNoWriteBehindDue when none waits.
inline constexpr std::uint32_t kNoWriteBehindDue = 0xFFFFFFFF;
std::uint32_t WriteBehindTextFiles(std::uint64_t now_ms);

// Forgets every open file and puts the write-behind where the machine
// idles; part of the runtime's start.
void ForgetOpenTextFiles();
