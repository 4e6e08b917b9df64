#pragma once
// The signals that stand for something the program does itself, set for
// the process while a session runs: SIGFPE is the processor's divide
// fault, raised on the faulting thread. SIGPIPE and SIGXFSZ are ignored:
// a vanished terminal and a file past its size limit are failed writes,
// which the program reports itself.

#include <signal.h>

#include "machine/machine.h"

namespace host {

class ProcessSignals {
 public:
  explicit ProcessSignals(machine::Machine& machine);
  // Puts the dispositions back.
  ~ProcessSignals();
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;

 private:
  struct sigaction pipe_before_ {};
  struct sigaction file_size_before_ {};
  struct sigaction fault_before_ {};
};

}  // namespace host
