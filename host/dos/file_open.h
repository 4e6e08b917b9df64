#pragma once
// How a DOS name is opened for writing: created when missing, else opened
// as it is and checked before anything changes, and held with an exclusive
// lock. The open never waits: what is no regular file (a named pipe, a
// device, a socket: "not a regular file (a named pipe)"), a file without
// write permission bits ("read-only (no write permission)") and one that
// another program holds ("in use by another program") are refused with 5
// and left as they were; a symbolic link to nothing gives 3.

#include <cstdint>
#include <optional>
#include <string>

namespace host {

// A log is written from its start, the CSV log appended to.
enum class FileOpenMode { kFromStart, kAppend };

struct FileOpenOutcome {
  std::uint16_t error = 0;
  int fd = -1;
  std::string reason;        // of a failure, for the user
  std::uint64_t length = 0;  // what an appended file holds already
  bool created = false;
};

// The descriptor (blocking, written as usual), or the DOS number and the
// reason of the refusal.
FileOpenOutcome OpenForWriting(const std::string& path, FileOpenMode mode);

// The byte at length - 1, read through a descriptor of its own (the one
// written is opened for writing only); nullopt when it cannot be read.
std::optional<std::uint8_t> LastByte(const std::string& path, std::uint64_t length);

}  // namespace host
