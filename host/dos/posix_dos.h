#pragma once
// The operating-system services of the stand-in PC over POSIX: files by
// name in the current directory under DOS handles (dos_files.h), POSIX
// errors as DOS error numbers (dos_error.h), the console output held for
// standard output (console_buffer.h) and the end of the process after the
// host has put everything back (process_end.h).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "host/dos/console_buffer.h"
#include "host/dos/dos_error.h"
#include "host/dos/dos_files.h"
#include "host/dos/process_end.h"
#include "host/dos/side_file_news.h"
#include "host/loop/diagnostics.h"
#include "machine/dos_services.h"

namespace host {

class PosixDos final : public machine::DosServices {
 public:
  static constexpr std::uint16_t kFirstFileHandle = DosFiles::kFirstFileHandle;
  static constexpr std::size_t kMaxHandles = DosFiles::kMaxHandles;

  // before_exit is what the host puts back before the process ends
  // (terminal, serial devices); it runs once, in EndProcess.
  explicit PosixDos(std::function<void()> before_exit = {}) : end_(std::move(before_exit)) {}
  PosixDos(const PosixDos&) = delete;
  PosixDos& operator=(const PosixDos&) = delete;

  // Opens the file, or creates it, and holds it with an exclusive lock until
  // it is closed (or the process ends), so a second program in the same
  // folder is refused before it changes anything; what the file holds is
  // left. The refusals are those of file_open.h.
  machine::DosOpenResult OpenFileForWriting(std::string_view name) override { return files_.OpenFileForWriting(name); }
  // Opens the file for appending with the same lock and the same refusals.
  machine::DosOpenResult OpenFileForAppend(std::string_view name) override { return files_.OpenFileForAppend(name); }
  // No bytes cut the file at the descriptor's position.
  machine::DosResult WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) override {
    return files_.WriteFile(handle, bytes);
  }
  // fdatasync: what was written is on the disk itself. The first commit of
  // a file the program created also syncs its folder, so that the file's
  // name survives a power cut as well as its bytes. A sync that fails is a
  // failed write: 101 for a full disk or quota, else the write's number
  // (160 for an I/O error).
  std::uint16_t CommitFile(std::uint16_t handle) override { return files_.CommitFile(handle); }
  // The same without waiting for the disk; the outcome, with the numbers
  // of CommitFile, comes through CommitOutcome.
  std::uint16_t StartCommit(std::uint16_t handle) override { return files_.StartCommit(handle); }
  std::optional<std::uint16_t> CommitOutcome(std::uint16_t handle) override { return files_.CommitOutcome(handle); }
  std::uint16_t CloseFile(std::uint16_t handle) override { return files_.CloseFile(handle); }
  std::uint16_t DeleteFile(std::string_view name) override { return files_.DeleteFile(name); }
  // Told with the time on standard error (the diagnostics' way), the file
  // named, and for a failure the system's reason for the last failed
  // service on it.
  void TellSideFile(std::string_view name, machine::SideFileNews news, std::uint32_t rows_lost) override {
    ReportEvent(SideFileNewsLine(name, news, rows_lost, files_.LastReasonFor(name)));
  }
  // Held until the process ends.
  void ConsoleOutput(std::uint8_t character) override { console_.Put(character); }
  [[noreturn]] void EndProcess(std::uint8_t exit_code) override { end_.End(exit_code, console_, files_); }

  // "prumtep.txt: Is a directory" for a stop with this exit code, when it
  // is that of the last failed file service; empty otherwise.
  std::string FileStopReason(std::uint8_t exit_code) const { return files_.FileStopReason(exit_code); }

 private:
  DosFiles files_;
  ConsoleBuffer console_;
  ProcessEnd end_;
};

}  // namespace host
