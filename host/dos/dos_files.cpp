#include "host/dos/dos_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "host/base/durable.h"
#include "host/base/message_text.h"
#include "host/base/retry_interrupted.h"
#include "host/dos/dos_error.h"
#include "host/dos/file_open.h"

namespace host {

DosFiles::DosFiles() {
  descriptors_.fill(-1);
}

DosFiles::~DosFiles() {
  // What was started is on the disk before the descriptors go.
  for (std::uint16_t handle = kFirstFileHandle; handle < kMaxHandles; ++handle) (void)background_.Wait(handle);
  for (int fd : descriptors_) {
    if (fd >= 0) ::close(fd);
  }
}

int DosFiles::DescriptorOf(std::uint16_t handle) const {
  if (handle < kFirstFileHandle) return handle <= 2 ? handle : -1;
  if (handle >= kMaxHandles) return -1;
  return descriptors_[handle];
}

std::uint16_t DosFiles::FreeHandle() const {
  std::uint16_t handle = kFirstFileHandle;
  while (handle < kMaxHandles && descriptors_[handle] >= 0) ++handle;
  return handle;
}

machine::DosOpenResult DosFiles::OpenHandle(std::string_view name, FileOpenMode mode) {
  const std::uint16_t handle = FreeHandle();
  if (handle == kMaxHandles) return {static_cast<std::uint16_t>(DosError::kTooManyOpenFiles), 0, 0, {}, false};
  const std::string path(name);
  FileOpenOutcome outcome = OpenForWriting(path, mode);
  if (outcome.error != 0) {
    NoteFailure(name, std::move(outcome.reason), outcome.error);
    return {outcome.error, 0, 0, {}, false};
  }
  descriptors_[handle] = outcome.fd;
  names_[handle] = path;
  folder_unsynced_[handle] = outcome.created;
  streams_[handle] = outcome.stream;
  made_paths_[handle] = std::move(outcome.made_path);
  return {0, handle, outcome.length, {}, outcome.created};
}

machine::DosOpenResult DosFiles::OpenFileForWriting(std::string_view name) {
  return OpenHandle(name, FileOpenMode::kFromStart);
}

machine::DosOpenResult DosFiles::OpenFileForAppend(std::string_view name) {
  machine::DosOpenResult opened = OpenHandle(name, FileOpenMode::kAppend);
  if (opened.error == 0 && opened.length > 0) opened.last_byte = LastByte(std::string(name), opened.length);
  return opened;
}

machine::DosResult DosFiles::WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
  const int fd = DescriptorOf(handle);
  if (fd < 0) return {static_cast<std::uint16_t>(DosError::kInvalidHandle), 0};
  const std::string_view name = handle < kFirstFileHandle ? std::string_view("standard output") : names_[handle];
  // A pipe or a device has nothing to cut.
  if (bytes.empty() && handle >= kFirstFileHandle && streams_[handle]) return {0, 0};
  if (bytes.empty()) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0 || RetryInterrupted([&] { return ::ftruncate(fd, position); }) != 0) {
      const int error = errno;
      NoteFailure(name, std::strerror(error), DosErrorFromErrno(error, true));
      return {DosErrorFromErrno(error, true), 0};
    }
    return {0, 0};
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n == 0 ? ENOSPC : errno;
    // A full disk or quota takes what it can: the short count tells.
    if (written == 0 && error != ENOSPC && error != EDQUOT && error != EFBIG) {
      NoteFailure(name, std::strerror(error), DosErrorFromErrno(error, true));
      return {DosErrorFromErrno(error, true), 0};
    }
    NoteFailure(name, std::strerror(error), kShortWrite);
    break;
  }
  return {0, static_cast<std::uint16_t>(written)};
}

std::uint16_t DosFiles::SyncFailed(std::uint16_t handle, int error) {
  const std::uint16_t number = SyncErrorNumber(error);
  NoteFailure(names_[handle], std::strerror(error), number);
  return number;
}

std::uint16_t DosFiles::Outcome(std::uint16_t handle, int error) {
  const bool folder = std::exchange(folder_in_commit_[handle], false);
  if (error != 0) return SyncFailed(handle, error);
  if (folder) folder_unsynced_[handle] = false;
  return 0;
}

std::uint16_t DosFiles::CommitFile(std::uint16_t handle) {
  if (handle < kFirstFileHandle || handle >= kMaxHandles || descriptors_[handle] < 0) {
    return static_cast<std::uint16_t>(DosError::kInvalidHandle);
  }
  // What goes into a pipe or a device is gone from the program at once.
  if (streams_[handle]) return 0;
  // A started commit's failure is this one's: the system tells a failed
  // writeback once, to the first sync that asks.
  if (const std::optional<int> started = background_.Wait(handle)) {
    if (const std::uint16_t number = Outcome(handle, *started)) return number;
  }
  const std::string& name = names_[handle];
  if (const Status synced = SyncData(descriptors_[handle], name); !synced) {
    return SyncFailed(handle, synced.error().error_number);
  }
  if (folder_unsynced_[handle]) {
    // The folder that holds the file made, where a symbolic link led.
    if (const Status synced = SyncFolderOf(made_paths_[handle]); !synced) {
      return SyncFailed(handle, synced.error().error_number);
    }
    folder_unsynced_[handle] = false;
  }
  return 0;
}

std::uint16_t DosFiles::StartCommit(std::uint16_t handle) {
  if (handle < kFirstFileHandle || handle >= kMaxHandles || descriptors_[handle] < 0) {
    return static_cast<std::uint16_t>(DosError::kInvalidHandle);
  }
  if (streams_[handle]) return 0;
  if (!background_.valid()) return machine::kDosInvalidFunction;
  // One at a time: the one running covers what it was started for.
  if (background_.Running(handle)) return 0;
  UniqueFd folder;
  if (folder_unsynced_[handle]) {
    // The folder that holds the file made, where a symbolic link led.
    Result<UniqueFd> opened = OpenFolder(FolderOf(made_paths_[handle]));
    if (!opened) return SyncFailed(handle, opened.error().error_number);
    folder = std::move(opened).value();
  }
  const bool with_folder = static_cast<bool>(folder);
  if (!background_.Start(handle, descriptors_[handle], std::move(folder))) return machine::kDosInvalidFunction;
  folder_in_commit_[handle] = with_folder;
  return 0;
}

void DosFiles::FinishCommits() {
  for (std::uint16_t handle = kFirstFileHandle; handle < kMaxHandles; ++handle) background_.Finish(handle);
}

std::optional<std::uint16_t> DosFiles::CommitOutcome(std::uint16_t handle) {
  if (handle < kFirstFileHandle || handle >= kMaxHandles || descriptors_[handle] < 0) {
    return static_cast<std::uint16_t>(DosError::kInvalidHandle);
  }
  if (const std::optional<int> done = background_.Take(handle)) return Outcome(handle, *done);
  if (background_.Running(handle)) return std::nullopt;
  return std::uint16_t{0};
}

std::uint16_t DosFiles::CloseFile(std::uint16_t handle) {
  if (handle < kFirstFileHandle || handle >= kMaxHandles || descriptors_[handle] < 0) {
    return static_cast<std::uint16_t>(DosError::kInvalidHandle);
  }
  // A started commit ends before its descriptor goes, and its failure is
  // the closing's.
  std::uint16_t started_error = 0;
  if (const std::optional<int> started = background_.Wait(handle)) started_error = Outcome(handle, *started);
  const int fd = descriptors_[handle];
  descriptors_[handle] = -1;
  // The descriptor is gone whatever close reports; EINTR is not retried.
  if (::close(fd) != 0 && errno != EINTR) {
    const int error = errno;
    NoteFailure(names_[handle], std::strerror(error), DosErrorFromErrno(error, false));
    return DosErrorFromErrno(error, false);
  }
  return started_error;
}

std::uint16_t DosFiles::DeleteFile(std::string_view name) {
  // A file an open of that name made through a symbolic link goes, and the
  // link stays.
  std::string path(name);
  for (std::size_t handle = kFirstFileHandle; handle < kMaxHandles; ++handle) {
    if (descriptors_[handle] >= 0 && names_[handle] == name && !made_paths_[handle].empty()) {
      path = made_paths_[handle];
    }
  }
  if (::unlink(path.c_str()) != 0) {
    const int error = errno;
    NoteFailure(name, std::strerror(error), DosErrorFromErrno(error, false));
    return DosErrorFromErrno(error, false);
  }
  return 0;
}

void DosFiles::NoteFailure(std::string_view name, std::string reason, std::uint16_t number) {
  last_failure_ = {std::string(name), std::move(reason), number};
}

std::string DosFiles::LastReasonFor(std::string_view name) const {
  return last_failure_.name == name ? last_failure_.reason : std::string();
}

std::string DosFiles::FileStopReason(std::uint8_t exit_code) const {
  if (last_failure_.number == 0 || (last_failure_.number & 0xFF) != exit_code) return {};
  // The name comes from the program's settings (TEPLOTA_CSV) and goes to a
  // terminal: quoted when a byte in it would act there.
  return NameForMessage(last_failure_.name) + ": " + last_failure_.reason;
}

}  // namespace host
