#pragma once
// The operating-system services the system's code calls, as the host
// provides them: file create, open for appending, write and close, console
// output of one character, and the end of the process. Errors are DOS error
// numbers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace machine {

struct DosResult {
  std::uint16_t error = 0;  // 0: done
  std::uint16_t value = 0;  // the handle of a create, the byte count of a write
};

struct DosOpenResult {
  std::uint16_t error = 0;  // 0: done
  std::uint16_t handle = 0;
  std::uint64_t length = 0;  // the file's size when it was opened
  // Its last byte then; nullopt when it is empty or the byte cannot be read.
  std::optional<std::uint8_t> last_byte;
};

// The number of a service the operating system does not offer.
inline constexpr std::uint16_t kDosInvalidFunction = 1;

class DosServices {
 public:
  virtual ~DosServices() = default;
  // Creates or empties the file, normal attributes; the value is its handle.
  virtual DosResult CreateFile(std::string_view name) = 0;
  // Opens the file for writing after its last byte, creating it (normal
  // attributes) when there is none of that name.
  virtual DosOpenResult OpenFileForAppend(std::string_view) { return {kDosInvalidFunction, 0, 0, {}}; }
  // Writes the bytes in one call; the value is how many the disk took.
  virtual DosResult WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint16_t CloseFile(std::uint16_t handle) = 0;
  // One character to the standard output.
  virtual void ConsoleOutput(std::uint8_t character) = 0;
  // Ends the process with the exit code; never returns.
  [[noreturn]] virtual void EndProcess(std::uint8_t exit_code) = 0;
};

}  // namespace machine
