#pragma once
// The program's files by DOS handle: names in the current directory opened
// for writing (file_open.h says how), written, synced, closed and deleted,
// POSIX errors told as DOS numbers, and the last failure kept to say why a
// file stopped the program.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/dos/background_sync.h"
#include "host/dos/file_open.h"
#include "machine/dos_services.h"

namespace host {

class DosFiles {
 public:
  // Handles 0 to 4 are the standard ones; created files get 5 and up.
  static constexpr std::uint16_t kFirstFileHandle = 5;
  static constexpr std::size_t kMaxHandles = 64;

  DosFiles();
  // Closes what is still open.
  ~DosFiles();
  DosFiles(const DosFiles&) = delete;
  DosFiles& operator=(const DosFiles&) = delete;

  machine::DosOpenResult OpenFileForWriting(std::string_view name);
  machine::DosOpenResult OpenFileForAppend(std::string_view name);
  machine::DosResult WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes);
  // Waits for a started commit of the handle first, and gives its failure.
  std::uint16_t CommitFile(std::uint16_t handle);
  // A commit that never waits for the disk (background_sync.h); where that
  // cannot be had, kDosInvalidFunction, and the caller uses CommitFile.
  std::uint16_t StartCommit(std::uint16_t handle);
  std::optional<std::uint16_t> CommitOutcome(std::uint16_t handle);
  // Waits for every started commit; their outcomes are still given.
  void FinishCommits();
  std::uint16_t CloseFile(std::uint16_t handle);
  std::uint16_t DeleteFile(std::string_view name);

  // "prumtep.txt: Is a directory" for a stop with this exit code, when it
  // is that of the last failed file service; empty otherwise.
  std::string FileStopReason(std::uint8_t exit_code) const;
  // The system's reason for the last failed service, when it was on the
  // file of that name; empty otherwise.
  std::string LastReasonFor(std::string_view name) const;

 private:
  int DescriptorOf(std::uint16_t handle) const;
  // The lowest free file handle, or kMaxHandles when every one is taken.
  std::uint16_t FreeHandle() const;
  // OpenForWriting under the lowest free handle, a failure noted.
  machine::DosOpenResult OpenHandle(std::string_view name, FileOpenMode mode);
  void NoteFailure(std::string_view name, std::string reason, std::uint16_t number);
  // A failed sync of the handle as the program is told it: 101 or the write's number.
  std::uint16_t SyncFailed(std::uint16_t handle, int error);
  // A finished started commit's errno as its DOS number, 0 when durable.
  std::uint16_t Outcome(std::uint16_t handle, int error);

  struct Failure {
    std::string name;
    std::string reason;
    std::uint16_t number = 0;  // what the program was told: a DOS number, or 101 for a short write
  };

  std::array<int, kMaxHandles> descriptors_{};  // -1: free
  std::array<std::string, kMaxHandles> names_;
  // Created by its open, and its folder not yet synced since.
  std::array<bool, kMaxHandles> folder_unsynced_{};
  // Its started commit syncs the folder too.
  std::array<bool, kMaxHandles> folder_in_commit_{};
  // A named pipe or a character device: its emptying and its syncs do nothing.
  std::array<bool, kMaxHandles> streams_{};
  // The file its open made (through a symbolic link, where the link
  // points); empty when it found one.
  std::array<std::string, kMaxHandles> made_paths_;
  Failure last_failure_;
  BackgroundSync background_;
};

}  // namespace host
