#pragma once
// How a DOS name is opened for writing: created when missing, else opened
// as it is and checked before anything changes, and held with an exclusive
// lock. A symbolic link to a file not yet made is created through, as a
// shell's > does; one whose folder is missing (a disk not mounted) gives 3
// ("a symbolic link to nothing"). A named pipe with a reader and a
// character device (/dev/null) are written as streams: there is nothing to
// empty, lock or sync there. The open never waits: a named pipe without a
// reader, a block device and a socket are refused with 5, saying why, and
// so are a file without write permission bits ("read-only (no write
// permission)") and one that another program holds ("in use by another
// program"); all are left as they were.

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
  // A named pipe or a character device: written as it comes, nothing to
  // empty, lock or sync.
  bool stream = false;
  // What a created file's name is: the path, or through a symbolic link
  // the file it made where the link points; empty when nothing was made.
  std::string made_path;
};

// The descriptor (blocking, written as usual), or the DOS number and the
// reason of the refusal.
FileOpenOutcome OpenForWriting(const std::string& path, FileOpenMode mode);

// The byte at length - 1, read through a descriptor of its own (the one
// written is opened for writing only); nullopt when it cannot be read.
std::optional<std::uint8_t> LastByte(const std::string& path, std::uint64_t length);

}  // namespace host
