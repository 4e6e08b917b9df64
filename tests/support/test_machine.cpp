/*
 * Simulates a PC's operating-system services in memory, so that a test can look at every effect
 * afterwards. Opening a file hands out a numbered handle, and writes and commits go through that
 * handle to the file's name and on to its bytes in `disk`; a commit copies them to `durable`.
 * Results are DOS error codes, 0 for success. The fixture connects these services to the current
 * machine before a test body runs, and a program's end travels back to it as an exception.
 */
#include "tests/support/test_machine.h"

#include <utility>

namespace testsupport {

machine::DosOpenResult RecordingDos::Open(std::string_view name, bool append) {
  if (auto it = create_errors.find(name); it != create_errors.end()) return {it->second, 0, 0, {}, false};
  // Asked before the indexing below, which adds an empty file when the name is new. An existing
  // file keeps its bytes in either mode, until they are overwritten or cut by an empty write.
  const bool created = !disk.contains(name);
  const std::string& bytes = disk[std::string(name)];
  const std::uint16_t handle = next_handle_++;
  open_[handle] = {std::string(name), append ? bytes.size() : 0, append};
  machine::DosOpenResult result{0, handle, 0, {}, created};
  if (append && !bytes.empty()) {
    result.length = bytes.size();
    result.last_byte = static_cast<std::uint8_t>(bytes.back());
  }
  return result;
}

machine::DosOpenResult RecordingDos::OpenFileForWriting(std::string_view name) { return Open(name, false); }

machine::DosOpenResult RecordingDos::OpenFileForAppend(std::string_view name) { return Open(name, true); }

machine::DosResult RecordingDos::WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
  ++write_calls;
  auto it = open_.find(handle);
  if (it == open_.end()) return {6, 0};  // invalid handle
  OpenHandle& open = it->second;
  std::string& file = disk[open.name];
  // Taken afresh at each write, since another handle may have changed the file's length.
  if (open.append) open.position = file.size();
  if (bytes.empty()) {
    file.resize(open.position);
    return {0, 0};
  }
  std::size_t taken = bytes.size();
  if (disk_space) {
    taken = std::min(taken, *disk_space);
    *disk_space -= taken;
  }
  if (auto space = file_space.find(open.name); space != file_space.end()) {
    taken = std::min(taken, space->second);
    space->second -= taken;
  }
  // Overwrites what lies under the new bytes and appends the rest: 5 bytes at position 8 of a
  // 10-byte file replace 2 and leave 13. A full disk is no error here, just a count below the one
  // asked for, down to 0.
  file.replace(open.position, std::min(taken, file.size() - open.position), reinterpret_cast<const char*>(bytes.data()),
               taken);
  open.position += taken;
  return {0, static_cast<std::uint16_t>(taken)};
}

std::uint16_t RecordingDos::CommitFile(std::uint16_t handle) {
  // A waiting commit supersedes one started earlier on this handle, whose outcome then reads as 0.
  started_.erase(handle);
  ++commit_calls;
  auto it = open_.find(handle);
  if (it == open_.end()) return 6;
  if (commit_error != 0) return commit_error;
  durable[it->second.name] = disk[it->second.name];
  return 0;
}

std::uint16_t RecordingDos::StartCommit(std::uint16_t handle) {
  if (!background_commits) return machine::kDosInvalidFunction;
  auto it = open_.find(handle);
  if (it == open_.end()) return 6;
  ++commit_calls;
  started_[handle] = {disk[it->second.name], false};
  return 0;
}

std::optional<std::uint16_t> RecordingDos::CommitOutcome(std::uint16_t handle) {
  auto started = started_.find(handle);
  if (started == started_.end()) return std::uint16_t{0};
  // The first question finds the commit still running; the second gets its outcome and forgets it.
  if (!std::exchange(started->second.asked, true)) return std::nullopt;
  const std::string bytes = std::move(started->second.bytes);
  started_.erase(started);
  if (commit_error != 0) return commit_error;
  // A handle closed in the meantime has no name left, so nothing becomes durable though the
  // outcome is 0.
  auto it = open_.find(handle);
  if (it != open_.end()) durable[it->second.name] = bytes;
  return std::uint16_t{0};
}

std::uint16_t RecordingDos::CloseFile(std::uint16_t handle) {
  // The handle is gone even when `close_error` is reported.
  if (open_.erase(handle) == 0) return 6;
  return close_error;
}

std::uint16_t RecordingDos::DeleteFile(std::string_view name) {
  if (auto it = disk.find(name); it != disk.end()) {
    disk.erase(it);
    return 0;
  }
  return 2;  // file not found
}

void RecordingDos::TellSideFile(std::string_view name, machine::SideFileNews news, std::uint32_t rows_lost) {
  std::string line(name);
  switch (news) {
    case machine::SideFileNews::kFailing: line += " failing"; break;
    case machine::SideFileNews::kWritingAgain: line += " writing again"; break;
    case machine::SideFileNews::kEndsUnwritten: line += " ends unwritten"; break;
  }
  if (rows_lost != 0) line += ", " + std::to_string(rows_lost) + " lost";
  told.push_back(std::move(line));
}

void RecordingDos::ConsoleOutput(std::uint8_t character) {
  standard_output.push_back(static_cast<char>(character));
}

void RecordingDos::EndProcess(std::uint8_t exit_code) { throw ProcessEnded{exit_code}; }

bool RecordingDos::IsOpen(std::string_view name) const {
  for (const auto& [handle, open] : open_) {
    if (open.name == name) return true;
  }
  return false;
}

machine::LocalDateTime SteppingClock::Now() {
  // Milliseconds, seconds and minutes carry; the tests stay within an hour.
  machine::LocalDateTime now = start;
  // With the default start and step, the fourth reading adds 750 ms to 40:01.123 and gives
  // 40:01.873; the fifth carries to 40:02.123.
  const long total_ms = start.millisecond + 1000L * (start.second + 60L * start.minute) + long{step_ms} * readings++;
  now.millisecond = static_cast<std::uint16_t>(total_ms % 1000);
  now.second = static_cast<std::uint8_t>(total_ms / 1000 % 60);
  now.minute = static_cast<std::uint8_t>(total_ms / 60000 % 60);
  return now;
}

MachineTest::MachineTest() {
  machine::SetCurrent(&machine_);
  machine_.SetDos(&dos_);
}

// Runs before the members are destroyed, so the current machine never points at a dead one.
MachineTest::~MachineTest() { machine::SetCurrent(nullptr); }

int MachineTest::ExitCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProcessEnded& ended) {
    return ended.exit_code;
  }
  ADD_FAILURE() << "the program did not end";
  return -1;
}

std::string MachineTest::ScreenRow(int row) const {
  std::string text;
  for (int column = 0; column < machine_.video.columns(); ++column) {
    text.push_back(static_cast<char>(machine_.video.Read(column, row).character));
  }
  // On a blank row the search gives npos, which plus 1 wraps to 0 and erases the whole text.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace testsupport
