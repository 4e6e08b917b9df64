#pragma once
// What the host has to tell the user while the program runs: a path that
// cannot be opened, a device that vanished or came back, why a file stopped
// the program. Each line has "teplota: " in front; safe from any thread.
//
//   host::ReportDiagnostic("serial port 1: cannot open /dev/ttyUSB0: No such file or directory");
//   host::ReportEvent("serial port 1: /dev/ttyUSB0 vanished");   // with the date and time

#include <string_view>

#include "host/loop/diagnostic_log.h"

namespace host {

// The process's log, on standard error.
DiagnosticLog& Diagnostics();

inline void ReportDiagnostic(std::string_view text) { Diagnostics().Report(text); }
inline void ReportEvent(std::string_view text) { Diagnostics().ReportEvent(text); }

}  // namespace host
