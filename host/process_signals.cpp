#include "host/process_signals.h"

namespace host {

namespace {

machine::Machine* fault_machine = nullptr;

// A divide fault cannot be resumed: the handler ends the program.
void OnDivideFault(int) { fault_machine->cpu.Interrupt(machine::kDivideFaultVector); }

}  // namespace

ProcessSignals::ProcessSignals(machine::Machine& machine) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // A vanished terminal or device is an error value, not an end.
  sigaction(SIGPIPE, &ignore, &pipe_before_);
  // A write past the file size limit fails with EFBIG instead of ending the
  // process, so the full disk it stands for ends the program with 101.
  sigaction(SIGXFSZ, &ignore, &file_size_before_);

  fault_machine = &machine;
  struct sigaction fault {};
  fault.sa_handler = OnDivideFault;
  sigemptyset(&fault.sa_mask);
  fault.sa_flags = SA_NODEFER;
  sigaction(SIGFPE, &fault, &fault_before_);
}

ProcessSignals::~ProcessSignals() {
  sigaction(SIGFPE, &fault_before_, nullptr);
  sigaction(SIGXFSZ, &file_size_before_, nullptr);
  sigaction(SIGPIPE, &pipe_before_, nullptr);
  fault_machine = nullptr;
}

}  // namespace host
