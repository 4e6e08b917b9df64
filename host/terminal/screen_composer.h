#pragma once
// What the renderer asks of the thing that turns video memory into bytes
// for its output: cursor-addressed frames for a terminal that can place the
// cursor, plain lines for one that cannot and for a stream.

#include <cstdint>
#include <string>

#include "host/terminal/terminal.h"
#include "machine/video_memory.h"

namespace host {

class ScreenComposer {
 public:
  virtual ~ScreenComposer() = default;
  // The bytes that bring the output up to the memory; empty when none.
  virtual std::string Compose(const machine::VideoMemory& memory) = 0;
  // The last bytes: what Compose gives, then what ends the output so that
  // whatever comes after it starts below the last screen.
  virtual std::string Finish(const machine::VideoMemory& memory) = 0;
  // Whether anything has gone out yet.
  virtual bool started() const = 0;
  // The terminal now has this size: the next Compose redraws in full.
  virtual void Resize(TerminalSize terminal) = 0;
  // Frames that scrolled the terminal rather than redrawing it.
  virtual std::uint64_t terminal_scrolls() const { return 0; }
};

}  // namespace host
