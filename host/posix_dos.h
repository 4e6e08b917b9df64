#pragma once
// The operating-system services of the stand-in PC over POSIX: files by
// name in the current directory, DOS handles mapped onto descriptors, POSIX
// errors as DOS error numbers, the console output on standard output and
// the end of the process after the host has put everything back.

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "machine/dos_services.h"

namespace host {

// DOS error numbers.
enum class DosError : std::uint16_t {
  kNone = 0,
  kInvalidFunction = 1,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kInsufficientMemory = 8,
  kInvalidAccess = 12,
  kWriteProtected = 150,  // critical error 0
  kWriteFault = 160,      // critical error 10
  kGeneralFailure = 162,  // critical error 12
};

// The DOS number for a failed create or close (on_write false) or write.
// A write the disk takes only in part is not an error here: the caller sees
// the short count and reports 101 itself.
std::uint16_t DosErrorFromErrno(int error, bool on_write);

class PosixDos final : public machine::DosServices {
 public:
  // Handles 0 to 4 are the standard ones; created files get 5 and up.
  static constexpr std::uint16_t kFirstFileHandle = 5;
  static constexpr std::size_t kMaxHandles = 64;

  // before_exit is what the host puts back before the process ends
  // (terminal, serial devices); it runs once, in EndProcess.
  explicit PosixDos(std::function<void()> before_exit = {});
  ~PosixDos() override;
  PosixDos(const PosixDos&) = delete;
  PosixDos& operator=(const PosixDos&) = delete;

  // Opens the file, or creates it, and holds it with an exclusive lock until
  // it is closed (or the process ends), so a second program in the same
  // folder is refused before it changes anything; what the file holds is
  // left. The open never waits: what is no regular file (a named pipe, a
  // device, a socket: "not a regular file (a named pipe)"), a file without
  // write permission bits ("read-only (no write permission)") and one that
  // another program holds ("in use by another program") give 5 and are
  // left as they were; a symbolic link to nothing gives 3.
  machine::DosOpenResult OpenFileForWriting(std::string_view name) override;
  // Opens the file for appending with the same lock and the same refusals.
  machine::DosOpenResult OpenFileForAppend(std::string_view name) override;
  // No bytes cut the file at the descriptor's position.
  machine::DosResult WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) override;
  // fdatasync: what was written is on the disk itself. The first commit of
  // a file the program created also syncs its folder, so that the file's
  // name survives a power cut as well as its bytes. A sync that fails is a
  // failed write: 101 for a full disk or quota, else the write's number
  // (160 for an I/O error).
  std::uint16_t CommitFile(std::uint16_t handle) override;
  std::uint16_t CloseFile(std::uint16_t handle) override;
  std::uint16_t DeleteFile(std::string_view name) override;
  // Told with the time, the file named, and for a failure the system's
  // reason for the last failed service on it: "teplota.csv: No space left
  // on device; its rows wait ...".
  void TellSideFile(std::string_view name, machine::SideFileNews news, std::uint32_t rows_lost) override;
  // Held until the process ends, so that text for standard output never
  // lands in the middle of the screen the renderer draws on the terminal.
  void ConsoleOutput(std::uint8_t character) override;
  // After the fatal-stop message on standard output, when the stop's number
  // is that of the last failed file service, one line on standard error
  // names the file and the system's reason: "teplota: prumtep.txt: Is a directory".
  [[noreturn]] void EndProcess(std::uint8_t exit_code) override;

  // "prumtep.txt: Is a directory" for a stop with this exit code, when it
  // is that of the last failed file service; empty otherwise.
  std::string FileStopReason(std::uint8_t exit_code) const;

 private:
  int DescriptorOf(std::uint16_t handle) const;
  // The lowest free file handle, or kMaxHandles when every one is taken.
  std::uint16_t FreeHandle() const;
  // A log is written from its start, the CSV log appended to.
  enum class OpenMode { kFromStart, kAppend };
  struct OpenOutcome {
    std::uint16_t error = 0;
    int fd = -1;
    std::string reason;      // of a failure, for the user
    std::uint64_t length = 0;  // what an appended file holds already
    bool created = false;
  };
  // Opens the file for writing, creating it when missing, with the rules
  // of OpenFileForWriting for a file that is there.
  static OpenOutcome OpenForWriting(const std::string& path, OpenMode mode);
  // OpenForWriting under the lowest free handle, a failure noted.
  machine::DosOpenResult OpenHandle(std::string_view name, OpenMode mode);
  void NoteFailure(std::string_view name, std::string reason, std::uint16_t number);

  struct Failure {
    std::string name;
    std::string reason;
    std::uint16_t number = 0;  // what the program was told: a DOS number, or 101 for a short write
  };

  std::array<int, kMaxHandles> descriptors_{};  // -1: free
  std::array<std::string, kMaxHandles> names_;
  // Created by its open, and its folder not yet synced since.
  std::array<bool, kMaxHandles> folder_unsynced_{};
  Failure last_failure_;
  std::string standard_output_;
  std::function<void()> before_exit_;
};

}  // namespace host
