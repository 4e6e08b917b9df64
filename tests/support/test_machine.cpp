#include "tests/support/test_machine.h"

namespace testsupport {

machine::DosResult RecordingDos::CreateFile(std::string_view name) {
  if (auto it = create_errors.find(name); it != create_errors.end()) return {it->second, 0};
  disk[std::string(name)].clear();
  const std::uint16_t handle = next_handle_++;
  open_[handle] = std::string(name);
  return {0, handle};
}

machine::DosOpenResult RecordingDos::OpenFileForAppend(std::string_view name) {
  if (auto it = create_errors.find(name); it != create_errors.end()) return {it->second, 0, 0, {}};
  const std::string& bytes = disk[std::string(name)];
  const std::uint16_t handle = next_handle_++;
  open_[handle] = std::string(name);
  if (bytes.empty()) return {0, handle, 0, {}};
  return {0, handle, bytes.size(), static_cast<std::uint8_t>(bytes.back())};
}

machine::DosResult RecordingDos::WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
  ++write_calls;
  auto it = open_.find(handle);
  if (it == open_.end()) return {6, 0};  // invalid handle
  std::size_t taken = bytes.size();
  if (disk_space) {
    taken = std::min(taken, *disk_space);
    *disk_space -= taken;
  }
  disk[it->second].append(reinterpret_cast<const char*>(bytes.data()), taken);
  return {0, static_cast<std::uint16_t>(taken)};
}

std::uint16_t RecordingDos::CloseFile(std::uint16_t handle) {
  if (open_.erase(handle) == 0) return 6;
  return close_error;
}

void RecordingDos::ConsoleOutput(std::uint8_t character) {
  standard_output.push_back(static_cast<char>(character));
}

void RecordingDos::EndProcess(std::uint8_t exit_code) { throw ProcessEnded{exit_code}; }

bool RecordingDos::IsOpen(std::string_view name) const {
  for (const auto& [handle, open_name] : open_) {
    if (open_name == name) return true;
  }
  return false;
}

machine::LocalDateTime SteppingClock::Now() {
  // Milliseconds, seconds and minutes carry; the tests stay within an hour.
  machine::LocalDateTime now = start;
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
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace testsupport
