#pragma once
// The end of the process through the DOS process service: the host puts
// back what it took (terminal, serial devices), the held console output
// goes to standard output, and after a fatal stop's message there, when
// the stop's number is that of the last failed file service, one line on
// standard error names the file and the system's reason:
// "teplota: prumtep.txt: Is a directory".

#include <cstdint>
#include <functional>

#include "host/dos/console_buffer.h"
#include "host/dos/dos_files.h"

namespace host {

class ProcessEnd {
 public:
  // before_exit is what the host puts back before the process ends; it
  // runs once, in the first End.
  explicit ProcessEnd(std::function<void()> before_exit) : before_exit_(std::move(before_exit)) {}

  [[noreturn]] void End(std::uint8_t exit_code, const ConsoleBuffer& console, DosFiles& files);

 private:
  std::function<void()> before_exit_;
};

}  // namespace host
