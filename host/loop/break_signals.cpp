#include "host/loop/break_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace host {

namespace {

// Read by the signal handler, so a lock-free atomic.
std::atomic<int> ending_exit_code{255};

void EndAtOnce(int) { ::_exit(ending_exit_code.load(std::memory_order_relaxed)); }

}  // namespace

void SetEndingExitCode(std::uint8_t exit_code) noexcept {
  ending_exit_code.store(exit_code, std::memory_order_relaxed);
}

BreakSignals::BreakSignals(machine::Machine& machine) : machine_(machine) {
  sigemptyset(&taken_);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&taken_, signal_number);

  fd_ = UniqueFd(::signalfd(-1, &taken_, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) {
    error_number_ = errno;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_before_);
    return;
  }
  pthread_sigmask(SIG_BLOCK, &taken_, &mask_before_);
}

BreakSignals::~BreakSignals() { Release(); }

void BreakSignals::Release() {
  if (!fd_) return;
  // Signals that came after the last look are taken here, so that
  // unblocking them does not let them act again.
  signalfd_siginfo taken{};
  while (::read(fd_.get(), &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
  }
  // A break signal from now on ends the wait for the last readers, with the
  // way out's own exit code rather than the signal's default ending.
  struct sigaction ending {};
  ending.sa_handler = EndAtOnce;
  sigemptyset(&ending.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &ending, nullptr);
  pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
  fd_ = UniqueFd();
}

LoopInterest BreakSignals::Prepare(LoopClock::time_point) {
  if (!fd_) return {};
  return {fd_.get(), POLLIN, std::nullopt};
}

void BreakSignals::Dispatch(const LoopEvent& event) {
  if (!fd_ || !(event.revents & POLLIN)) return;
  std::array<signalfd_siginfo, 8> taken{};
  for (;;) {
    const ssize_t n = ::read(fd_.get(), taken.data(), sizeof taken);
    if (n < static_cast<ssize_t>(sizeof(signalfd_siginfo))) return;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(signalfd_siginfo); ++i) {
      if (taken[i].ssi_signo == SIGWINCH) {
        if (resize_listener_) resize_listener_();
      } else {
        machine_.RaiseBreakSignal();
      }
    }
  }
}

}  // namespace host
