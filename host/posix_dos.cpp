#include "host/posix_dos.h"

#include "host/base/message_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "host/base/durable.h"
#include "host/diagnostics.h"
#include "host/base/retry_interrupted.h"

namespace host {

namespace {

// What the runtime makes of a write the disk took only in part.
constexpr std::uint16_t kShortWrite = 101;

// A file without any write permission bit is read-only, whoever runs the
// program: root, whom the modes do not stop, is refused it too.
bool ReadOnly(const struct stat& st) { return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Filesystems without locks (some network mounts) answer these; the file
// is then written unlocked, as before locks existed.
bool LocksUnsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL; }

// Rounds of create-or-open before a name that keeps vanishing between the
// two is given up on.
constexpr int kMostOpenAttempts = 100;

bool IsSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What a file of this mode is, when it is neither a regular file nor a
// folder (whose open says so itself); empty otherwise.
std::string KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode) || S_ISDIR(mode)) return {};
  return "not a file";
}

std::string NonRegularKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return KindOf(st.st_mode);
}

std::string NotRegularReason(const std::string& kind) { return "not a regular file (" + kind + ")"; }

// A sync that fails is a failed write: the disk full (a filesystem that
// reserves its blocks only when it writes them out) is 101, as a write the
// disk took only in part.
std::uint16_t SyncErrorNumber(int error) {
  if (error == ENOSPC || error == EDQUOT) return kShortWrite;
  return DosErrorFromErrno(error, true);
}

// The byte at length - 1, read through a descriptor of its own (the one
// written is opened for writing only); nullopt when it cannot be read.
std::optional<std::uint8_t> LastByte(const std::string& path, std::uint64_t length) {
  const int fd = RetryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  std::uint8_t byte = 0;
  const ssize_t n = RetryInterrupted([&] { return ::pread(fd, &byte, 1, static_cast<off_t>(length - 1)); });
  ::close(fd);
  if (n != 1) return std::nullopt;
  return byte;
}

}  // namespace

std::uint16_t DosErrorFromErrno(int error, bool on_write) {
  // POSIX error      DOS number
  // ENOENT ENOTDIR   3 path not found (a create never reports 2: it makes the file)
  // ENAMETOOLONG     3
  // ELOOP            3
  // EMFILE ENFILE    4 too many open files
  // EACCES EPERM     5 access denied (a read-only file of that name)
  // EISDIR ETXTBSY   5 (a directory or a running program in the file's place)
  // EEXIST EBUSY     5
  // EBADF            6 invalid handle
  // ENOMEM           8 insufficient memory
  // EINVAL           12 invalid access
  // EROFS            150 write-protected disk
  // EIO              160 write fault on a write, 162 general failure otherwise
  // anything else    162 general failure
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return static_cast<std::uint16_t>(DosError::kPathNotFound);
    case EMFILE:
    case ENFILE:
      return static_cast<std::uint16_t>(DosError::kTooManyOpenFiles);
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EEXIST:
    case EBUSY:
      return static_cast<std::uint16_t>(DosError::kAccessDenied);
    case EBADF:
      return static_cast<std::uint16_t>(DosError::kInvalidHandle);
    case ENOMEM:
      return static_cast<std::uint16_t>(DosError::kInsufficientMemory);
    case EINVAL:
      return static_cast<std::uint16_t>(DosError::kInvalidAccess);
    case EROFS:
      return static_cast<std::uint16_t>(DosError::kWriteProtected);
    case EIO:
      return static_cast<std::uint16_t>(on_write ? DosError::kWriteFault : DosError::kGeneralFailure);
    default:
      return static_cast<std::uint16_t>(DosError::kGeneralFailure);
  }
}

PosixDos::PosixDos(std::function<void()> before_exit) : before_exit_(std::move(before_exit)) {
  descriptors_.fill(-1);
}

PosixDos::~PosixDos() {
  for (int fd : descriptors_) {
    if (fd >= 0) ::close(fd);
  }
}

int PosixDos::DescriptorOf(std::uint16_t handle) const {
  if (handle < kFirstFileHandle) return handle <= 2 ? handle : -1;
  if (handle >= kMaxHandles) return -1;
  return descriptors_[handle];
}

std::uint16_t PosixDos::FreeHandle() const {
  std::uint16_t handle = kFirstFileHandle;
  while (handle < kMaxHandles && descriptors_[handle] >= 0) ++handle;
  return handle;
}

PosixDos::OpenOutcome PosixDos::OpenForWriting(const std::string& path, OpenMode mode) {
  const auto failed = [](int error, std::string_view more = {}) {
    return OpenOutcome{DosErrorFromErrno(error, false), -1, std::string(std::strerror(error)) + std::string(more), 0,
                       false};
  };
  const auto denied = [](std::string reason) {
    return OpenOutcome{static_cast<std::uint16_t>(DosError::kAccessDenied), -1, std::move(reason), 0, false};
  };
  // Never waiting: a named pipe without a reader would hold a blocking open
  // for good. Nor may a terminal in the name's place become the program's own.
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (mode == OpenMode::kAppend ? O_APPEND : 0);
  // An existing file is opened as it is and checked before anything else:
  // a read-only file, one another program holds or what is no regular file
  // is left as it was.
  for (int attempt = 1;; ++attempt) {
    int fd = RetryInterrupted([&] { return ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666); });
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) {
      fd = RetryInterrupted([&] { return ::open(path.c_str(), flags); });
      // The name was there for the create and not for the open: a symbolic
      // link to nothing, which stays so, or a file removed in between, which
      // the next round creates.
      if (fd < 0 && errno == ENOENT) {
        if (IsSymbolicLink(path)) return failed(ENOENT, " (a symbolic link to nothing)");
        if (attempt < kMostOpenAttempts) continue;
      }
    }
    if (fd < 0) {
      const int error = errno;
      // A named pipe without a reader or a socket refuses the open itself.
      if (const std::string kind = NonRegularKind(path); !kind.empty()) return denied(NotRegularReason(kind));
      return failed(error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return denied(NotRegularReason(KindOf(st.st_mode)));
    }
    if (!created && ReadOnly(st)) {
      ::close(fd);
      return denied("read-only (no write permission)");
    }
    if (RetryInterrupted([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0 && !LocksUnsupported(errno)) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return denied("in use by another program");
      return failed(error);
    }
    // A regular file's writes never wait: the descriptor writes as usual.
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const std::uint64_t length = mode == OpenMode::kAppend && !created ? st.st_size : 0;
    return {0, fd, {}, length, created};
  }
}

machine::DosOpenResult PosixDos::OpenHandle(std::string_view name, OpenMode mode) {
  const std::uint16_t handle = FreeHandle();
  if (handle == kMaxHandles) return {static_cast<std::uint16_t>(DosError::kTooManyOpenFiles), 0, 0, {}, false};
  const std::string path(name);
  OpenOutcome outcome = OpenForWriting(path, mode);
  if (outcome.error != 0) {
    NoteFailure(name, std::move(outcome.reason), outcome.error);
    return {outcome.error, 0, 0, {}, false};
  }
  descriptors_[handle] = outcome.fd;
  names_[handle] = path;
  folder_unsynced_[handle] = outcome.created;
  return {0, handle, outcome.length, {}, outcome.created};
}

machine::DosOpenResult PosixDos::OpenFileForWriting(std::string_view name) {
  return OpenHandle(name, OpenMode::kFromStart);
}

machine::DosOpenResult PosixDos::OpenFileForAppend(std::string_view name) {
  machine::DosOpenResult opened = OpenHandle(name, OpenMode::kAppend);
  if (opened.error == 0 && opened.length > 0) opened.last_byte = LastByte(std::string(name), opened.length);
  return opened;
}

machine::DosResult PosixDos::WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
  const int fd = DescriptorOf(handle);
  if (fd < 0) return {static_cast<std::uint16_t>(DosError::kInvalidHandle), 0};
  const std::string_view name = handle < kFirstFileHandle ? std::string_view("standard output") : names_[handle];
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

std::uint16_t PosixDos::CommitFile(std::uint16_t handle) {
  if (handle < kFirstFileHandle || handle >= kMaxHandles || descriptors_[handle] < 0) {
    return static_cast<std::uint16_t>(DosError::kInvalidHandle);
  }
  const std::string& name = names_[handle];
  const auto failed = [&](int error) {
    const std::uint16_t number = SyncErrorNumber(error);
    NoteFailure(name, std::strerror(error), number);
    return number;
  };
  if (const Status synced = SyncData(descriptors_[handle], name); !synced) return failed(synced.error().error_number);
  if (folder_unsynced_[handle]) {
    if (const Status synced = SyncFolderOf(name); !synced) return failed(synced.error().error_number);
    folder_unsynced_[handle] = false;
  }
  return 0;
}

std::uint16_t PosixDos::CloseFile(std::uint16_t handle) {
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

std::uint16_t PosixDos::DeleteFile(std::string_view name) {
  const std::string path(name);
  if (::unlink(path.c_str()) != 0) {
    const int error = errno;
    NoteFailure(name, std::strerror(error), DosErrorFromErrno(error, false));
    return DosErrorFromErrno(error, false);
  }
  return 0;
}

void PosixDos::NoteFailure(std::string_view name, std::string reason, std::uint16_t number) {
  last_failure_ = {std::string(name), std::move(reason), number};
}

std::string PosixDos::FileStopReason(std::uint8_t exit_code) const {
  if (last_failure_.number == 0 || (last_failure_.number & 0xFF) != exit_code) return {};
  // The name comes from the program's settings (TEPLOTA_CSV) and goes to a
  // terminal: quoted when a byte in it would act there.
  return NameForMessage(last_failure_.name) + ": " + last_failure_.reason;
}

void PosixDos::TellSideFile(std::string_view name, machine::SideFileNews news, std::uint32_t rows_lost) {
  const std::string file = NameForMessage(std::string(name));
  const std::string reason = last_failure_.name == name ? last_failure_.reason : "it cannot be written";
  const std::string lost =
      rows_lost == 0 ? std::string() : "; " + std::to_string(rows_lost) + (rows_lost == 1 ? " row" : " rows") +
                                           " found no room to wait and are missing from it";
  switch (news) {
    case machine::SideFileNews::kFailing:
      ReportEvent(file + ": " + reason +
                  "; its rows wait and are written once it takes them again, and the two logs go on");
      return;
    case machine::SideFileNews::kWritingAgain:
      ReportEvent(file + ": written again" + lost);
      return;
    case machine::SideFileNews::kEndsUnwritten:
      ReportEvent(file + ": the rows it had not taken at the end are lost: " + reason + lost);
      return;
  }
}

void PosixDos::ConsoleOutput(std::uint8_t character) { standard_output_.push_back(static_cast<char>(character)); }

void PosixDos::EndProcess(std::uint8_t exit_code) {
  if (before_exit_) {
    auto before_exit = std::move(before_exit_);
    before_exit_ = nullptr;
    before_exit();
  }
  std::size_t written = 0;
  while (written < standard_output_.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, standard_output_.data() + written, standard_output_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Only a fatal stop writes to standard output.
  if (!standard_output_.empty()) {
    if (const std::string reason = FileStopReason(exit_code); !reason.empty()) ReportDiagnostic(reason);
  }
  ::_exit(exit_code);
}

}  // namespace host
