#include "platform/text_file.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "machine/pc.h"
#include "platform/console.h"
#include "platform/runtime.h"

namespace {

// DOS error numbers the channels report themselves.
constexpr std::uint16_t kDiskFull = 101;       // the disk took fewer bytes than written
constexpr std::uint16_t kFileNotOpen = 103;    // a closed channel was written
constexpr std::uint16_t kNotOpenForOutput = 105;

// The standard handles 0 to 4 are never closed.
constexpr std::uint16_t kLastStandardHandle = 4;

// How long the bytes of an open disk file may wait in its buffer while the
// machine idles: a reading shown is on the disk within a second. At the
// line rate every buffer fills long before, so it still leaves in whole blocks.
constexpr std::uint32_t kWriteBehindMs = 700;
// How much later than the time between a file's last two additions its
// next one may come and still be expected. Bytes (and commits) whose time
// comes before the next addition is expected go with the idle of the last
// one, rather than at an idle of their own: a device sending twice a
// second has its lines written and committed in pairs, each pair in the
// wake-up of a reading, and one sending once a second each line at once.
constexpr std::uint32_t kLateAdditionMs = 100;

// How long what the disk took may wait for its commit while the machine
// idles, when no write-behind commits it first: under a steady stream, where
// blocks leave as they fill, this is one commit a little under a second, so
// a reading shown is durable within a second.
constexpr std::uint32_t kCommitMs = 900;

// Open disk files, for the write-behind and the flush at the end of the
// program, with what the write-behind knows of each.
struct OpenFile {
  TextFile* file = nullptr;
  std::uint32_t writes = 0;  // changes the disk took: buffer writes, the emptying
  bool seen_waiting = false;  // the idle machine saw bytes in the buffer ...
  std::uint32_t writes_when_seen = 0;
  std::uint64_t seen_at_ms = 0;  // ... at this time, none written since
  // When the idle machine last saw bytes added, what the buffer then held,
  // and the time between that sighting and the one before it (none yet).
  bool added_seen = false;
  std::uint64_t added_at_ms = 0;
  std::uint16_t fill_when_added = 0;
  std::uint32_t writes_when_added = 0;
  std::optional<std::uint64_t> added_gap_ms;
  std::uint32_t writes_committed = 0;  // changes made durable
  // A commit started while the machine idled runs without the program
  // waiting for it; it makes the changes up to writes_in_commit durable.
  bool commit_running = false;
  std::uint32_t writes_in_commit = 0;
  bool seen_uncommitted = false;  // the idle machine saw changes not yet durable ...
  std::uint64_t uncommitted_at_ms = 0;  // ... first at this time
};
constexpr std::size_t kMaxOpenFiles = 16;
std::array<OpenFile, kMaxOpenFiles> OpenFiles{};
// Commits started and not yet known to have ended, in every file.
int CommitsRunning = 0;

void ClearSlot(OpenFile& slot) {
  if (slot.commit_running) --CommitsRunning;
  slot = OpenFile{};
}
SideFileFlush SideFlush = nullptr;

void Remember(TextFile& file) {
  for (OpenFile& slot : OpenFiles) {
    if (slot.file == nullptr || slot.file == &file) {
      ClearSlot(slot);
      slot.file = &file;
      return;
    }
  }
}

void Forget(TextFile& file) {
  for (OpenFile& slot : OpenFiles) {
    if (slot.file == &file) ClearSlot(slot);
  }
}

void CountWrite(const TextFile& file) {
  for (OpenFile& slot : OpenFiles) {
    if (slot.file == &file) ++slot.writes;
  }
}

OpenFile* SlotOf(const TextFile& file) {
  for (OpenFile& slot : OpenFiles) {
    if (slot.file == &file) return &slot;
  }
  return nullptr;
}

// Whether the file's next addition is expected only after a wait that
// began at since_ms and lasts limit_ms has ended: with the time between its
// last two additions (and a little more, up to kLateAdditionMs) after the
// last one. Unknown before the second addition.
bool NextAdditionTooLate(const OpenFile& slot, std::uint64_t since_ms, std::uint32_t limit_ms) {
  if (!slot.added_gap_ms) return false;
  const std::uint64_t gap = *slot.added_gap_ms;
  return slot.added_at_ms + gap + std::min<std::uint64_t>(gap, kLateAdditionMs) >= since_ms + limit_ms;
}

// Makes what the disk took of the file durable, when anything is not yet,
// waiting for the disk. A started commit's outcome is the system's commit's own.
std::uint16_t CommitChanges(OpenFile& slot) {
  if (std::exchange(slot.commit_running, false)) --CommitsRunning;
  if (slot.writes == slot.writes_committed) return 0;
  if (const std::uint16_t error = pc::CommitFile(slot.file->handle)) return error;
  slot.writes_committed = slot.writes;
  slot.seen_uncommitted = false;
  return 0;
}

// Starts making what the disk took of the file durable without the program
// waiting for the disk, where the system can; elsewhere commits it at once.
std::uint16_t StartCommitChanges(OpenFile& slot) {
  if (slot.commit_running || slot.writes == slot.writes_committed) return 0;
  const std::uint16_t started = pc::StartCommit(slot.file->handle);
  if (started == machine::kDosInvalidFunction) return CommitChanges(slot);
  if (started != 0) return started;
  slot.commit_running = true;
  slot.writes_in_commit = slot.writes;
  ++CommitsRunning;
  return 0;
}

// A started commit that has ended: what it made durable is noted, and its
// failure given. Nothing while it runs.
std::uint16_t CollectCommit(OpenFile& slot) {
  if (!slot.commit_running) return 0;
  const std::optional<std::uint16_t> outcome = pc::CommitOutcome(slot.file->handle);
  if (!outcome) return 0;
  slot.commit_running = false;
  --CommitsRunning;
  if (*outcome != 0) return *outcome;
  slot.writes_committed = slot.writes_in_commit;
  return 0;
}

// The file's first change: a file found with bytes is emptied first (a
// write of no bytes cuts it where its handle stands, at its start).
std::uint16_t ChangeFile(TextFile& file) {
  if (file.start == FileStart::kToEmpty) {
    const auto result = pc::WriteFile(file.handle, {});
    if (result.error != 0) return result.error;
    CountWrite(file);
  }
  file.start = FileStart::kChanged;
  return 0;
}

// Writes the buffer to the disk in one call. The bytes the disk took leave
// the buffer; the rest stay, so nothing is written twice.
std::uint16_t WriteBuffer(TextFile& file) {
  if (file.fill == 0) return 0;
  if (const std::uint16_t error = ChangeFile(file)) return error;
  const auto result = pc::WriteFile(file.handle, std::span(file.buffer.data(), file.fill));
  const std::uint16_t taken = result.error != 0 ? 0 : std::min(result.value, file.fill);
  if (taken != 0) CountWrite(file);
  std::copy(file.buffer.begin() + taken, file.buffer.begin() + file.fill, file.buffer.begin());
  file.fill = static_cast<std::uint16_t>(file.fill - taken);
  if (result.error != 0) return result.error;
  return file.fill != 0 ? kDiskFull : 0;
}

// Sends what the console channel holds to the screen.
void ShowBuffer(TextFile& file) {
  const std::uint16_t fill = file.fill;
  file.fill = 0;
  if (fill != 0) WriteToScreen(std::span(file.buffer.data(), fill));
  ActOnCtrlBreak();
}

// A write-behind's failure on the file becomes the pending error at the
// file's next statement, which then writes nothing.
bool TakeIdleError(TextFile& file) {
  if (CommitsRunning > 0) {
    if (OpenFile* slot = SlotOf(file); slot != nullptr && file.idle_error == 0) file.idle_error = CollectCommit(*slot);
  }
  if (file.idle_error == 0) return false;
  PendingIoError = file.idle_error;
  file.idle_error = 0;
  return true;
}

bool Writable(TextFile& file) {
  if (PendingIoError != 0 || TakeIdleError(file)) return false;
  if (file.mode == FileMode::kOutput) return true;
  PendingIoError = file.mode == FileMode::kClosed ? kFileNotOpen : kNotOpenForOutput;
  return false;
}

void AppendByte(TextFile& file, std::uint8_t byte) {
  // A block the disk refused stays in the buffer, which is then full; a
  // termination hook writes on after the error was cleared. The block
  // leaves first, or the byte is refused with the error again.
  if (file.fill == TextFile::kBufferSize) {
    if (file.kind == ChannelKind::kConsole) {
      ShowBuffer(file);
    } else if (const std::uint16_t error = WriteBuffer(file)) {
      PendingIoError = error;
      return;
    }
  }
  file.buffer[file.fill++] = byte;
  if (file.fill < TextFile::kBufferSize) return;
  if (file.kind == ChannelKind::kConsole) {
    ShowBuffer(file);
  } else if (const std::uint16_t error = WriteBuffer(file)) {
    PendingIoError = error;
  }
}

// Records the name (cut to its first 79 characters) and empties the buffer.
std::string_view BindName(TextFile& file, const String255& name) {
  const std::size_t length = std::min(name.size(), TextFile::kNameLength);
  std::copy_n(name.chars.begin(), length, file.name.begin());
  file.name_length = static_cast<std::uint8_t>(length);
  file.kind = ChannelKind::kDisk;
  file.fill = 0;
  file.idle_error = 0;
  return {file.name.data(), length};
}

// After the operating system's open: open for writing, or closed with the
// error pending.
void OpenedForOutput(TextFile& file, const pc::DosOpenResult& result, FileStart found) {
  if (result.error != 0) {
    PendingIoError = result.error;
    file.mode = FileMode::kClosed;
    return;
  }
  file.handle = result.handle;
  file.mode = FileMode::kOutput;
  file.start = result.created ? FileStart::kMade : found;
  Remember(file);
}

}  // namespace

void CreateTextFile(TextFile& file, const String255& name) {
  const auto result = pc::OpenFileForWriting(BindName(file, name));
  OpenedForOutput(file, result, FileStart::kToEmpty);
}

void EmptyTextFile(TextFile& file) {
  if (!Writable(file)) return;
  if (const std::uint16_t error = ChangeFile(file)) PendingIoError = error;
}

AppendStart AppendTextFile(TextFile& file, const String255& name) {
  const auto result = pc::OpenFileForAppend(BindName(file, name));
  OpenedForOutput(file, result, FileStart::kToAppend);
  if (result.error != 0 || result.length == 0) return AppendStart::kEmptyFile;
  // A last byte that cannot be read is taken for a line end: nothing is added then.
  return result.last_byte.value_or('\n') == '\n' ? AppendStart::kAfterLineEnd : AppendStart::kInsideLine;
}

void WriteText(TextFile& file, const String255& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!Writable(file)) return;
    // The bytes that still leave room in the buffer go in together: nothing
    // between them could make the file unwritable. The byte that fills the
    // buffer, and one that finds it full, go through AppendByte, which
    // sends the block on.
    if (file.fill + 1u < TextFile::kBufferSize) {
      const std::size_t count = std::min(TextFile::kBufferSize - 1u - file.fill, text.size() - i);
      std::copy_n(text.chars.begin() + static_cast<std::ptrdiff_t>(i), count, file.buffer.begin() + file.fill);
      file.fill = static_cast<std::uint16_t>(file.fill + count);
      i += count;
      continue;
    }
    AppendByte(file, static_cast<std::uint8_t>(text[i]));
    ++i;
  }
}

std::size_t WriteTaken(TextFile& file, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!Writable(file)) return i;
    // A full buffer is one the disk refused: it is tried again first, and
    // the byte waits when it is refused once more.
    if (file.fill == TextFile::kBufferSize) {
      if (const std::uint16_t error = WriteBuffer(file)) {
        PendingIoError = error;
        return i;
      }
    }
    file.buffer[file.fill++] = static_cast<std::uint8_t>(text[i]);
    if (file.fill == TextFile::kBufferSize) {
      // The byte is in the buffer whether the disk takes the block or not.
      if (const std::uint16_t error = WriteBuffer(file)) {
        PendingIoError = error;
        return i + 1;
      }
    }
  }
  return text.size();
}

void WriteOutTextFile(TextFile& file) {
  if (PendingIoError != 0) return;
  file.idle_error = 0;
  if (!Writable(file)) return;
  std::uint16_t error = WriteBuffer(file);
  if (OpenFile* slot = SlotOf(file); error == 0 && slot != nullptr) error = CommitChanges(*slot);
  if (error != 0) PendingIoError = error;
}

void TellSideFileNews(const TextFile& file, SideFileNews news, std::uint32_t rows_lost) {
  pc::TellSideFile({file.name.data(), file.name_length}, news, rows_lost);
}

void WriteLineEnd(TextFile& file) {
  WriteText(file, "\r\n");
  EndWrite(file);
}

void EndWrite(TextFile& file) {
  if (PendingIoError != 0 || TakeIdleError(file)) return;
  if (file.kind == ChannelKind::kConsole && file.mode == FileMode::kOutput) ShowBuffer(file);
}

void CloseTextFile(TextFile& file) {
  if (file.mode == FileMode::kClosed) {
    if (PendingIoError == 0) PendingIoError = kFileNotOpen;
    return;
  }
  if (file.kind == ChannelKind::kConsole) {
    if (file.mode == FileMode::kOutput) ShowBuffer(file);
    file.mode = FileMode::kClosed;
    return;
  }
  // A write-behind's failure is the closing's, though the rest is still tried.
  std::uint16_t error = file.idle_error;
  file.idle_error = 0;
  if (file.mode == FileMode::kOutput) {
    std::uint16_t write_error = ChangeFile(file);
    if (write_error == 0) write_error = WriteBuffer(file);
    // Everything written is on the disk once the file is closed.
    if (OpenFile* slot = SlotOf(file); write_error == 0 && slot != nullptr) write_error = CommitChanges(*slot);
    if (error == 0) error = write_error;
  }
  file.fill = 0;
  if (file.handle > kLastStandardHandle) {
    const std::uint16_t close_error = pc::CloseFile(file.handle);
    if (error == 0) error = close_error;
  }
  file.mode = FileMode::kClosed;
  Forget(file);
  if (error != 0 && PendingIoError == 0) PendingIoError = error;
}

std::uint32_t WriteBehindTextFiles(std::uint64_t now_ms) {
  std::uint32_t next = kNoWriteBehindDue;
  // A pending error stops every write until CheckIo ends the program.
  if (PendingIoError != 0) return next;
  for (OpenFile& slot : OpenFiles) {
    if (slot.file == nullptr || slot.file->mode != FileMode::kOutput || slot.file->idle_error != 0) {
      slot.seen_waiting = false;
      slot.seen_uncommitted = false;
      continue;
    }
    TextFile& file = *slot.file;
    // A commit started at an earlier idle has failed: as a block write.
    if (const std::uint16_t error = CollectCommit(slot)) {
      file.idle_error = error;
      slot.seen_waiting = false;
      slot.seen_uncommitted = false;
      continue;
    }
    bool commit_now = false;
    // Bytes added since the last idle: how long after the bytes added before.
    const bool added = file.fill != 0 && (!slot.added_seen || file.fill != slot.fill_when_added ||
                                          slot.writes != slot.writes_when_added);
    if (added) {
      if (slot.added_seen) slot.added_gap_ms = now_ms - slot.added_at_ms;
      slot.added_seen = true;
      slot.added_at_ms = now_ms;
    }
    slot.fill_when_added = file.fill;
    slot.writes_when_added = slot.writes;
    if (file.fill == 0) {
      slot.seen_waiting = false;
    } else {
      // Bytes not seen before, or left by a block write since: their wait starts now.
      if (!slot.seen_waiting || slot.writes != slot.writes_when_seen) {
        slot.seen_waiting = true;
        slot.writes_when_seen = slot.writes;
        slot.seen_at_ms = now_ms;
      }
      const std::uint64_t waited = now_ms - slot.seen_at_ms;
      if (waited < kWriteBehindMs && !NextAdditionTooLate(slot, slot.seen_at_ms, kWriteBehindMs)) {
        next = std::min(next, static_cast<std::uint32_t>(kWriteBehindMs - waited));
      } else if (const std::uint16_t error = WriteBuffer(file)) {
        // As a block write, but the failure waits for the file's next statement.
        file.idle_error = error;
        slot.seen_waiting = false;
        continue;
      } else {
        // The file is quiet: what it wrote is made durable with it.
        commit_now = true;
      }
    }
    // The commit's wait starts when the idle machine first sees bytes that
    // are not durable, in the buffer or on the disk: a line that waits in
    // the buffer until a block takes it is durable within a second of its
    // statement too, not of its block.
    if (file.fill == 0 && slot.writes == slot.writes_committed) {
      slot.seen_uncommitted = false;
      continue;
    }
    if (!slot.seen_uncommitted) {
      slot.seen_uncommitted = true;
      slot.uncommitted_at_ms = now_ms;
    }
    if (slot.writes == slot.writes_committed) continue;
    const std::uint64_t uncommitted_for = now_ms - slot.uncommitted_at_ms;
    if (!commit_now && uncommitted_for < kCommitMs && !NextAdditionTooLate(slot, slot.uncommitted_at_ms, kCommitMs)) {
      next = std::min(next, static_cast<std::uint32_t>(kCommitMs - uncommitted_for));
      continue;
    }
    if (const std::uint16_t error = StartCommitChanges(slot)) {
      file.idle_error = error;
    } else if (file.fill != 0) {
      // What the buffer still holds came with the last block write, or after.
      slot.seen_uncommitted = true;
      slot.uncommitted_at_ms = slot.seen_at_ms;
    }
  }
  return next;
}

void SetSideFileFlush(SideFileFlush flush) { SideFlush = flush; }

void FlushOpenTextFiles() {
  if (SideFlush != nullptr) {
    // Its failures are its own, and told by it; the way out goes on.
    const std::uint16_t pending = PendingIoError;
    PendingIoError = 0;
    SideFlush();
    PendingIoError = pending;
  }
  for (OpenFile& slot : OpenFiles) {
    if (slot.file == nullptr || slot.file->mode != FileMode::kOutput) continue;
    TextFile& file = *slot.file;
    if (file.fill == 0 && file.start != FileStart::kChanged) {
      // As found; a file the open made goes again, while its handle still
      // holds it, so that no other program's file of that name is removed.
      if (file.start == FileStart::kMade) (void)pc::DeleteFile({file.name.data(), file.name_length});
      continue;
    }
    if (WriteBuffer(file) == 0) (void)CommitChanges(slot);
  }
}

void ForgetOpenTextFiles() {
  OpenFiles.fill(OpenFile{});
  CommitsRunning = 0;
  SideFlush = nullptr;
  pc::SetIdleHandler(WriteBehindTextFiles);
}
