#pragma once
// Signals as the stand-in PC knows them: SIGINT, SIGTERM and SIGHUP are the
// operating system's break signal, taken by a thread of their own and acted
// on by the program at its next keyboard or file service; SIGFPE is the
// processor's divide fault, raised on the faulting thread. SIGPIPE and
// SIGXFSZ are ignored: a vanished terminal and a file past its size limit
// are failed writes, which the program reports itself. SIGWINCH, a resized
// terminal window, is taken by the same thread and handed to a listener.

#include <pthread.h>

#include <functional>
#include <mutex>
#include <thread>

#include "machine/machine.h"

namespace host {

class BreakSignals {
 public:
  // Blocks the break signals in the calling thread, so that threads started
  // afterwards inherit the mask; call before any other thread starts.
  explicit BreakSignals(machine::Machine& machine);
  ~BreakSignals();
  BreakSignals(const BreakSignals&) = delete;
  BreakSignals& operator=(const BreakSignals&) = delete;

  // Runs on the signal thread at each SIGWINCH; empty: none.
  void SetResizeListener(std::function<void()> listener);

 private:
  void Run();

  machine::Machine& machine_;
  std::mutex listener_lock_;
  std::function<void()> resize_listener_;
  std::thread thread_;
};

}  // namespace host
