#pragma once
// The key reader, a source of the host's loop: it reads the terminal when
// the loop finds it readable, decodes the bytes into BIOS keys and types
// them on the stand-in keyboard (Ctrl-C as Ctrl-Break), on the loop's own
// thread. It reads only as far as the keyboard buffer has room, as a
// keyboard could type no faster: what the program has not taken yet waits
// in the terminal's own buffer, so a paste of any length loses no key and
// the Alt-X after it still ends the program. While an Esc is pending it
// asks the loop to run it again after the decoder's pause, so the Esc can
// stand alone; an Esc is only alone when nothing waits in the terminal
// after it. A terminal that hangs up or fails gives no more keys and is no
// longer watched.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "host/loop/event_loop.h"
#include "host/terminal/key_decoder.h"
#include "host/terminal/terminal.h"
#include "machine/machine.h"

namespace host {

class KeyInput final : public LoopSource {
 public:
  using Sink = std::function<void(const KeyEvent&)>;
  // How many more keys the sink takes now.
  using Room = std::function<std::size_t()>;

  // Types the keys on machine: TypeKey, or TypeCtrlBreak for Ctrl-C, as far
  // as its keyboard buffer has room.
  KeyInput(const Terminal& terminal, machine::Machine& machine);
  // Hands each event to sink, as far as room says (no limit when empty).
  KeyInput(const Terminal& terminal, Sink sink, Room room = {});

  LoopInterest Prepare(LoopClock::time_point now) override;
  void Dispatch(const LoopEvent& event) override;

  // Whether the terminal still gives keys.
  bool reading() const { return reading_; }

 private:
  // The most bytes one read takes: each byte makes at most one key but for
  // an Esc that turns out to stand alone, which makes two.
  static constexpr std::size_t kMostBytesPerRead = 256;

  std::size_t RoomNow() const;
  // Reads at most `most` bytes and hands on the keys they make.
  void ReadKeys(std::size_t most, LoopClock::time_point now);
  // Hands the event to the sink when it has room and nothing waits before
  // it; otherwise it waits.
  void Deliver(const KeyEvent& event);
  // Hands on what waited, as far as there is room.
  void DeliverWaiting();
  // Whether bytes wait in the terminal unread.
  bool BytesWaiting() const;

  const Terminal& terminal_;
  Sink sink_;
  Room room_;
  KeyDecoder decoder_;
  // Keys decoded that found no room: at most the two of one byte.
  std::deque<KeyEvent> waiting_;
  LoopClock::time_point last_byte_{};
  bool ended_ = false;  // the terminal gives no more bytes
  bool reading_ = true;
};

}  // namespace host
