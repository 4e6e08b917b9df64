#include "host/dos/dos_error.h"

#include <cerrno>

namespace host {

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

std::uint16_t SyncErrorNumber(int error) {
  if (error == ENOSPC || error == EDQUOT) return kShortWrite;
  return DosErrorFromErrno(error, true);
}

}  // namespace host
