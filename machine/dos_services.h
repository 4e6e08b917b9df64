#pragma once
// The operating-system services the system's code calls, as the host
// provides them: file open (keeping or appending to what a file holds, or
// creating it), write, commit, close and delete, console output of one
// character, and the end of the process. Errors are DOS error numbers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace machine {

struct DosResult {
  std::uint16_t error = 0;  // 0: done
  std::uint16_t value = 0;  // the byte count of a write
};

struct DosOpenResult {
  std::uint16_t error = 0;  // 0: done
  std::uint16_t handle = 0;
  std::uint64_t length = 0;  // what an appended file held when it was opened
  // Its last byte then; nullopt when it is empty or the byte cannot be read.
  std::optional<std::uint8_t> last_byte;
  bool created = false;  // there was no file of that name: the open made it
};

// What a file the program writes beside its own logs has come to, for the
// user: such a file's failures do not end the program, which goes on
// without it and tries again.
enum class SideFileNews : std::uint8_t {
  kFailing,        // a write or commit failed; what it was to hold waits
  kWritingAgain,   // the disk takes it again; rows_lost did not wait
  kEndsUnwritten,  // the program ends with what the disk never took
};

// The number of a service the operating system does not offer.
inline constexpr std::uint16_t kDosInvalidFunction = 1;

class DosServices {
 public:
  virtual ~DosServices() = default;
  // Opens the file for writing from its first byte and keeps what it holds,
  // or creates it (normal attributes) when there is none of that name, as
  // the extended open does with "open if there, else create".
  virtual DosOpenResult OpenFileForWriting(std::string_view name) = 0;
  // Opens the file for writing after its last byte, creating it (normal
  // attributes) when there is none of that name.
  virtual DosOpenResult OpenFileForAppend(std::string_view) { return {kDosInvalidFunction, 0, 0, {}, false}; }
  // Writes the bytes in one call; the value is how many the disk took. No
  // bytes at all cut the file at the handle's position.
  virtual DosResult WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) = 0;
  // Makes everything written through the handle durable, as the commit-file
  // service does: on the disk itself, not in a cache of the system's.
  virtual std::uint16_t CommitFile(std::uint16_t) { return kDosInvalidFunction; }
  // Starts the same without waiting for the disk: the outcome comes later,
  // through CommitOutcome. kDosInvalidFunction where the system cannot, and
  // the caller then commits with CommitFile.
  virtual std::uint16_t StartCommit(std::uint16_t) { return kDosInvalidFunction; }
  // The outcome of the handle's started commit, once: nullopt while it
  // runs, else what CommitFile would have given (0: durable). A CommitFile
  // or CloseFile of the handle takes a started commit's outcome into its own.
  virtual std::optional<std::uint16_t> CommitOutcome(std::uint16_t) { return std::uint16_t{0}; }
  virtual std::uint16_t CloseFile(std::uint16_t handle) = 0;
  // Removes the file of that name.
  virtual std::uint16_t DeleteFile(std::string_view name) = 0;
  // Tells the user what the file of that name has come to; rows_lost is
  // how many of its rows could not wait and are missing from it.
  virtual void TellSideFile(std::string_view, SideFileNews, std::uint32_t) {}
  // One character to the standard output.
  virtual void ConsoleOutput(std::uint8_t character) = 0;
  // Ends the process with the exit code; never returns.
  [[noreturn]] virtual void EndProcess(std::uint8_t exit_code) = 0;
};

}  // namespace machine
