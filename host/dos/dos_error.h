#pragma once
// POSIX errors as the DOS error numbers the program is told.

#include <cstdint>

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

// What the runtime makes of a write the disk took only in part.
inline constexpr std::uint16_t kShortWrite = 101;

// The number for a failed sync, which is a failed write: the disk full (a
// filesystem that reserves its blocks only when it writes them out) is 101,
// as a write the disk took only in part.
std::uint16_t SyncErrorNumber(int error);

}  // namespace host
