#pragma once
// The key reader: a thread that reads the terminal, decodes the bytes into
// BIOS keys and types them on the stand-in keyboard (Ctrl-C as Ctrl-Break).
// It sleeps in poll() on the terminal and a wake-up, so Stop() ends it at
// once; while an Esc is pending it wakes after the decoder's pause to let the
// Esc stand alone.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "host/terminal/key_decoder.h"
#include "host/terminal/terminal.h"
#include "host/base/wake_event.h"
#include "machine/machine.h"

namespace host {

class KeyInput {
 public:
  using Sink = std::function<void(const KeyEvent&)>;

  // Types the keys on machine: TypeKey, or TypeCtrlBreak for Ctrl-C.
  KeyInput(const Terminal& terminal, machine::Machine& machine);
  // Hands each event to sink, on the reader's thread.
  KeyInput(const Terminal& terminal, Sink sink);
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // Ends the thread; a pending Esc is dropped. Later calls do nothing.
  void Stop();

 private:
  void Run();

  const Terminal& terminal_;
  Sink sink_;
  KeyDecoder decoder_;
  WakeEvent stop_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_lock_;
  std::thread thread_;
};

}  // namespace host
