#pragma once
// A stand-in PC for unit tests: deterministic (no threads, no idle wait),
// with operating-system services that keep files in memory, collect the
// standard output and end the "process" by throwing ProcessEnded.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace testsupport {

struct ProcessEnded {
  int exit_code;
};

class RecordingDos final : public machine::DosServices {
 public:
  // The disk: each file's bytes as written so far.
  std::map<std::string, std::string, std::less<>> disk;
  std::string standard_output;
  int write_calls = 0;

  // Failure injection: the error a create or an open of that name gives,
  // and how many more bytes the disk takes (unlimited when empty).
  std::map<std::string, std::uint16_t, std::less<>> create_errors;
  std::optional<std::size_t> disk_space;
  // Files on a disk of their own: how many more bytes it takes (a test
  // changes it to free the disk again).
  std::map<std::string, std::size_t, std::less<>> file_space;
  std::uint16_t close_error = 0;
  // What a commit makes of the disk: each committed file's bytes then, and
  // the error commits give (0: none).
  std::map<std::string, std::string, std::less<>> durable;
  std::uint16_t commit_error = 0;
  int commit_calls = 0;
  // Commits started without waiting (StartCommit) when set, else refused
  // as on a system that cannot. A started one makes the bytes of its start
  // durable; it runs until its outcome has been asked for once.
  bool background_commits = false;

  machine::DosOpenResult OpenFileForWriting(std::string_view name) override;
  machine::DosOpenResult OpenFileForAppend(std::string_view name) override;
  // Writes at the handle's position (always the end for an appending one);
  // no bytes cut the file there.
  machine::DosResult WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) override;
  std::uint16_t CommitFile(std::uint16_t handle) override;
  std::uint16_t StartCommit(std::uint16_t handle) override;
  std::optional<std::uint16_t> CommitOutcome(std::uint16_t handle) override;
  std::uint16_t CloseFile(std::uint16_t handle) override;
  std::uint16_t DeleteFile(std::string_view name) override;
  void TellSideFile(std::string_view name, machine::SideFileNews news, std::uint32_t rows_lost) override;
  void ConsoleOutput(std::uint8_t character) override;
  [[noreturn]] void EndProcess(std::uint8_t exit_code) override;

  bool IsOpen(std::string_view name) const;

  // What the program told of its side files, in order: "teplota.csv
  // failing", "teplota.csv writing again, 2 lost", "teplota.csv ends unwritten".
  std::vector<std::string> told;

 private:
  struct OpenHandle {
    std::string name;
    std::size_t position = 0;
    bool append = false;
  };
  machine::DosOpenResult Open(std::string_view name, bool append);

  std::map<std::uint16_t, OpenHandle> open_;
  // Started commits: the bytes each makes durable, and whether its outcome
  // was asked for while it ran.
  struct StartedCommit {
    std::string bytes;
    bool asked = false;
  };
  std::map<std::uint16_t, StartedCommit> started_;
  std::uint16_t next_handle_ = 5;
};

// A clock that starts at `start` and moves on by `step_ms` after each
// reading, so that every time the program takes is known.
class SteppingClock final : public machine::SystemClock {
 public:
  machine::LocalDateTime start{2026, 12, 23, 17, 40, 1, 123, 60};
  int step_ms = 250;
  int readings = 0;

  machine::LocalDateTime Now() override;
};

class MachineTest : public ::testing::Test {
 protected:
  MachineTest();
  ~MachineTest() override;

  // Runs body, which must end the program, and gives its exit code; fails
  // the test when body returns.
  static int ExitCodeOf(const std::function<void()>& body);

  // The screen row as text, trailing blanks removed.
  std::string ScreenRow(int row) const;

  machine::Machine machine_{80, 25};
  RecordingDos dos_;
};

}  // namespace testsupport
