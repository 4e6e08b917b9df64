#include "host/dos/file_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/base/retry_interrupted.h"
#include "host/dos/dos_error.h"

namespace host {

namespace {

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

// Why what is there cannot take a log.
std::string NotRegularReason(const std::string& kind) {
  if (kind == "a block device") return "a block device, which cannot hold a log";
  return "not a regular file (" + kind + ")";
}

// The file a symbolic link now leads to, once the open has made it; the
// link's own name where that cannot be told.
std::string MadeThroughLink(const std::string& link) {
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) return link;
  return resolved;
}

}  // namespace

std::optional<std::uint8_t> LastByte(const std::string& path, std::uint64_t length) {
  const int fd = RetryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  std::uint8_t byte = 0;
  const ssize_t n = RetryInterrupted([&] { return ::pread(fd, &byte, 1, static_cast<off_t>(length - 1)); });
  ::close(fd);
  if (n != 1) return std::nullopt;
  return byte;
}

FileOpenOutcome OpenForWriting(const std::string& path, FileOpenMode mode) {
  const auto failed = [](int error, std::string_view more = {}) {
    FileOpenOutcome outcome;
    outcome.error = DosErrorFromErrno(error, false);
    outcome.reason = std::string(std::strerror(error)) + std::string(more);
    return outcome;
  };
  const auto denied = [](std::string reason) {
    FileOpenOutcome outcome;
    outcome.error = static_cast<std::uint16_t>(DosError::kAccessDenied);
    outcome.reason = std::move(reason);
    return outcome;
  };
  // Never waiting: a named pipe without a reader would hold a blocking open
  // for good. Nor may a terminal in the name's place become the program's own.
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (mode == FileOpenMode::kAppend ? O_APPEND : 0);
  // An existing file is opened as it is and checked before anything else:
  // a read-only file, one another program holds or what cannot hold a log
  // is left as it was.
  for (int attempt = 1;; ++attempt) {
    int fd = RetryInterrupted([&] { return ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666); });
    bool created = fd >= 0;
    bool through_link = false;
    if (!created && errno == EEXIST) {
      fd = RetryInterrupted([&] { return ::open(path.c_str(), flags); });
      // The name was there for the create and not for the open: a symbolic
      // link to a file not yet made, or a file removed in between, which
      // the next round creates.
      if (fd < 0 && errno == ENOENT) {
        if (!IsSymbolicLink(path)) {
          if (attempt < kMostOpenAttempts) continue;
        } else {
          // Created where the link points, as a shell's > does; a link
          // into a folder that is missing stays a link to nothing.
          fd = RetryInterrupted([&] { return ::open(path.c_str(), flags | O_CREAT, 0666); });
          if (fd < 0 && errno == ENOENT) return failed(ENOENT, " (a symbolic link to nothing)");
          created = through_link = fd >= 0;
        }
      }
    }
    if (fd < 0) {
      const int error = errno;
      // A named pipe without a reader or a socket refuses the open itself.
      const std::string kind = NonRegularKind(path);
      if (kind == "a named pipe" && error == ENXIO) {
        return denied("a named pipe without a reader (the log would wait for one)");
      }
      if (!kind.empty()) return denied(NotRegularReason(kind));
      return failed(error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      // A pipe's reader or a device takes the log as it comes; its writes
      // may wait for the reader, as a shell's > does.
      (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      FileOpenOutcome outcome;
      outcome.fd = fd;
      outcome.stream = true;
      return outcome;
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
    FileOpenOutcome outcome;
    outcome.fd = fd;
    outcome.length = mode == FileOpenMode::kAppend && !created ? static_cast<std::uint64_t>(st.st_size) : 0;
    outcome.created = created;
    if (created) outcome.made_path = through_link ? MadeThroughLink(path) : path;
    return outcome;
  }
}

}  // namespace host
