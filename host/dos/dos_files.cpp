#include "host/dos/dos_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

std::uint16_t DosFiles::CommitFile(std::uint16_t handle) {
  if (handle < kFirstFileHandle || handle >= kMaxHandles || descriptors_[handle] < 0) {
    return static_cast<std::uint16_t>(DosError::kInvalidHandle);
  }
  // What goes into a pipe or a device is gone from the program at once.
  if (streams_[handle]) return 0;
  const std::string& name = names_[handle];
  const auto failed = [&](int error) {
    const std::uint16_t number = SyncErrorNumber(error);
    NoteFailure(name, std::strerror(error), number);
    return number;
  };
  if (const Status synced = SyncData(descriptors_[handle], name); !synced) return failed(synced.error().error_number);
  if (folder_unsynced_[handle]) {
    // The folder that holds the file made, where a symbolic link led.
    if (const Status synced = SyncFolderOf(made_paths_[handle]); !synced) {
      return failed(synced.error().error_number);
    }
    folder_unsynced_[handle] = false;
  }
  return 0;
}

std::uint16_t DosFiles::CloseFile(std::uint16_t handle) {
  if (handle < kFirstFileHandle || handle >= kMaxHandles || descriptors_[handle] < 0) {
    return static_cast<std::uint16_t>(DosError::kInvalidHandle);
  }
  const int fd = descriptors_[handle];
  descriptors_[handle] = -1;
  // The descriptor is gone whatever close reports; EINTR is not retried.
  if (::close(fd) != 0 && errno != EINTR) {
    const int error = errno;
    NoteFailure(names_[handle], std::strerror(error), DosErrorFromErrno(error, false));
    return DosErrorFromErrno(error, false);
  }
  return 0;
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
