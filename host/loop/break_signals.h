#pragma once
// Signals as the stand-in PC knows them, a source of the host's loop:
// SIGINT, SIGTERM and SIGHUP are the operating system's break signal,
// blocked in every thread and read from a signalfd by the loop, then acted
// on by the program at its next keyboard or file service; SIGWINCH, a
// resized terminal window, goes to a listener.

#include <signal.h>

#include <cstdint>
#include <functional>

#include "host/loop/event_loop.h"
#include "host/base/unique_fd.h"
#include "machine/machine.h"

namespace host {

class BreakSignals final : public LoopSource {
 public:
  // Blocks the signals in the calling thread, so that threads started
  // afterwards inherit the mask; made before any other thread starts.
  explicit BreakSignals(machine::Machine& machine);
  // Unblocks them again (unless Release did).
  ~BreakSignals() override;
  // Takes the signals that came meanwhile, so that they do not act, and
  // puts the calling thread's mask back as it was found: from then on a
  // break signal ends the process at once, with the exit code of the way
  // out under way (SetEndingExitCode; 255, a break signal's own, when none
  // was set), so that nothing the process still waits for at its end (a
  // reader of its output that stopped reading) can hold it with the signals
  // blocked, and the code stays the one documented for that way out.
  void Release();
  BreakSignals(const BreakSignals&) = delete;
  BreakSignals& operator=(const BreakSignals&) = delete;

  // False when no signalfd could be made; error_number() says why. The
  // signals then stay with their default actions.
  bool valid() const { return fd_.get() >= 0; }
  int error_number() const { return error_number_; }

  // Runs at each SIGWINCH; empty: none.
  void SetResizeListener(std::function<void()> listener) { resize_listener_ = std::move(listener); }

  LoopInterest Prepare(LoopClock::time_point now) override;
  void Dispatch(const LoopEvent& event) override;

 private:
  machine::Machine& machine_;
  sigset_t taken_{};
  sigset_t mask_before_{};
  UniqueFd fd_;
  int error_number_ = 0;
  std::function<void()> resize_listener_;
};

// The exit code of the way out under way, for a break signal that comes
// after Release; safe to call at any time, from any thread.
void SetEndingExitCode(std::uint8_t exit_code) noexcept;

}  // namespace host
