#include "host/dos/process_end.h"

#include <unistd.h>

#include <string>

#include "host/loop/break_signals.h"
#include "host/loop/diagnostics.h"

namespace host {

namespace {

constexpr std::chrono::seconds kConsoleLimit{2};

}  // namespace

void ProcessEnd::End(std::uint8_t exit_code, const ConsoleBuffer& console, DosFiles& files) {
  // A break signal while the host waits for the last readers below ends
  // the process with this code.
  SetEndingExitCode(exit_code);
  if (before_exit_) {
    auto before_exit = std::move(before_exit_);
    before_exit_ = nullptr;
    before_exit();
  }
  // A reader of standard output that stopped reading (a full pipe, a
  // pager left open) holds the end for this long at most.
  (void)console.WriteTo(STDOUT_FILENO, std::chrono::steady_clock::now() + kConsoleLimit);
  // Only a fatal stop writes to standard output.
  if (!console.empty()) {
    if (const std::string reason = files.FileStopReason(exit_code); !reason.empty()) ReportDiagnostic(reason);
  }
  // A commit started without waiting ends before the process does.
  files.FinishCommits();
  ::_exit(exit_code);
}

}  // namespace host
