#pragma once
// The key reader, a source of the host's loop: it reads the terminal when
// the loop finds it readable, decodes the bytes into BIOS keys and types
// them on the stand-in keyboard (Ctrl-C as Ctrl-Break), on the loop's own
// thread. While an Esc is pending it asks the loop to run it again after
// the decoder's pause, so the Esc can stand alone. A terminal that hangs up
// or fails gives no more keys and is no longer watched.

#include <array>
#include <cstdint>
#include <functional>

#include "host/loop/event_loop.h"
#include "host/terminal/key_decoder.h"
#include "host/terminal/terminal.h"
#include "machine/machine.h"

namespace host {

class KeyInput final : public LoopSource {
 public:
  using Sink = std::function<void(const KeyEvent&)>;

  // Types the keys on machine: TypeKey, or TypeCtrlBreak for Ctrl-C.
  KeyInput(const Terminal& terminal, machine::Machine& machine);
  // Hands each event to sink.
  KeyInput(const Terminal& terminal, Sink sink);

  LoopInterest Prepare(LoopClock::time_point now) override;
  void Dispatch(const LoopEvent& event) override;

  // Whether the terminal still gives keys.
  bool reading() const { return reading_; }

 private:
  const Terminal& terminal_;
  Sink sink_;
  KeyDecoder decoder_;
  LoopClock::time_point last_byte_{};
  bool reading_ = true;
};

}  // namespace host
