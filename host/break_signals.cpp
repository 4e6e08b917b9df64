#include "host/break_signals.h"

#include <signal.h>

#include <csignal>

#include "host/base/thread_name.h"

namespace host {

namespace {

machine::Machine* fault_machine = nullptr;

sigset_t BreakSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A divide fault cannot be resumed: the handler ends the program.
void OnDivideFault(int) { fault_machine->cpu.Interrupt(machine::kDivideFaultVector); }

// Tells the signal thread to leave.
constexpr int kQuitSignal = SIGUSR2;

}  // namespace

BreakSignals::BreakSignals(machine::Machine& machine) : machine_(machine) {
  sigset_t set = BreakSet();
  sigaddset(&set, kQuitSignal);
  sigaddset(&set, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a vanished terminal or device is an error value, not an end
  // A write past the file size limit fails with EFBIG instead of ending the
  // process, so the full disk it stands for ends the program with 101.
  std::signal(SIGXFSZ, SIG_IGN);

  fault_machine = &machine;
  struct sigaction fault {};
  fault.sa_handler = OnDivideFault;
  sigemptyset(&fault.sa_mask);
  fault.sa_flags = SA_NODEFER;
  sigaction(SIGFPE, &fault, nullptr);

  thread_ = std::thread([this] { Run(); });
}

BreakSignals::~BreakSignals() {
  pthread_kill(thread_.native_handle(), kQuitSignal);
  thread_.join();
}

void BreakSignals::Run() {
  NameThisThread("teplota-signal");
  sigset_t set = BreakSet();
  sigaddset(&set, kQuitSignal);
  sigaddset(&set, SIGWINCH);
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    if (signal_number == kQuitSignal) return;
    if (signal_number == SIGWINCH) {
      std::lock_guard lock(listener_lock_);
      if (resize_listener_) resize_listener_();
      continue;
    }
    machine_.RaiseBreakSignal();
  }
}

void BreakSignals::SetResizeListener(std::function<void()> listener) {
  std::lock_guard lock(listener_lock_);
  resize_listener_ = std::move(listener);
}

}  // namespace host
