#include "host/dos/process_end.h"

#include <unistd.h>

#include <string>

#include "host/loop/diagnostics.h"

namespace host {

void ProcessEnd::End(std::uint8_t exit_code, const ConsoleBuffer& console, const DosFiles& files) {
  if (before_exit_) {
    auto before_exit = std::move(before_exit_);
    before_exit_ = nullptr;
    before_exit();
  }
  console.WriteTo(STDOUT_FILENO);
  // Only a fatal stop writes to standard output.
  if (!console.empty()) {
    if (const std::string reason = files.FileStopReason(exit_code); !reason.empty()) ReportDiagnostic(reason);
  }
  ::_exit(exit_code);
}

}  // namespace host
