#pragma once
// The renderer: a thread of its own that draws text video memory on the
// user's terminal. It sleeps until the memory reports a change (no work
// while nothing changes), lets a burst of writes settle for a moment, and
// draws what differs from the last frame; frames are at least kFrameInterval
// apart, so a steady stream of changes gives one frame every kFrameInterval,
// far more than 30 a second, for one wake-up each. The interval weighs the
// time a change waits for its frame (half the interval, typically) against
// the frames the thread and the terminal pay for. Only this thread writes to the
// terminal: a terminal that stops reading holds up the drawing, never the
// program, whose writes into video memory stay memory stores.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/terminal/frame_composer.h"
#include "host/terminal/screen_composer.h"
#include "host/terminal/terminal.h"
#include "host/base/wake_event.h"
#include "machine/video_memory.h"

namespace host {

class Renderer {
 public:
  // A change after a quiet spell is drawn after kSettle, frames are at
  // least kFrameInterval apart, and Stop() gives a terminal that does not
  // read kStopLimit.
  static constexpr std::chrono::microseconds kSettle{500};
  static constexpr std::chrono::milliseconds kFrameInterval{8};
  static constexpr std::chrono::milliseconds kStopLimit{1000};

  struct Statistics {
    std::uint64_t frames = 0;            // frames written
    std::uint64_t bytes = 0;             // bytes the terminal took
    std::uint64_t terminal_scrolls = 0;  // frames that scrolled instead of redrawing
    std::uint64_t idle_waits = 0;        // times the thread went to sleep until a change
  };

  // Starts drawing at once. It sets memory's change listener, so it is made
  // before the program's thread writes the screen; the output outlives it.
  // On a terminal that can place the cursor the screen is drawn in place,
  // on one that cannot it goes out as plain lines.
  Renderer(machine::VideoMemory& memory, const Terminal& terminal);
  // Any output with a composer of its own, e.g. plain lines on the
  // standard output when there is no terminal.
  Renderer(machine::VideoMemory& memory, const ScreenOutput& output, std::unique_ptr<ScreenComposer> composer,
           TerminalCapabilities capabilities = TerminalCapabilities::Plain());
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Draws the final frame, leaves it on the terminal with the cursor below
  // it, the attributes reset and the cursor shown, and ends the thread;
  // returns within about kStopLimit even when the terminal does not read.
  // Later calls do nothing.
  void Stop();

  Statistics statistics() const;

  // The terminal now has this size (from any thread, e.g. on SIGWINCH):
  // the screen is drawn again in full, keeping the size it started with.
  void Resize(TerminalSize size);
  // Shows a line in the terminal's window title or status line, where it
  // has one, without touching the screen; from any thread. The title found
  // is put back at the end.
  void ShowTitle(const std::string& line);

 private:
  void Run();
  void Finish();
  // Sleeps until the time, at most a frame interval away; false once a stop
  // is asked for.
  bool SleepUntil(std::chrono::steady_clock::time_point until) const;
  bool WaitForChange();
  void Count(std::size_t bytes);
  // What a resize or a title asks for before the next frame; sets redraw
  // when the screen must be drawn in full.
  std::string TakeRequests(bool& redraw);

  machine::VideoMemory& memory_;
  const ScreenOutput& terminal_;
  std::unique_ptr<ScreenComposer> composer_;
  const TerminalCapabilities capabilities_;
  // Requests from other threads, under requests_lock_.
  std::mutex requests_lock_;
  std::optional<TerminalSize> resized_;
  std::optional<std::string> title_;
  bool title_saved_ = false;  // the renderer's own
  // Shared with the change listener, which may outlive the renderer. The
  // listener signals only while the thread waits for a change: between
  // frames of a steady stream the writer pays no system call.
  struct ChangeSignal {
    WakeEvent event;
    std::atomic<bool> waiting{false};
  };
  std::shared_ptr<ChangeSignal> changed_;
  WakeEvent stop_;
  std::atomic<bool> stopping_{false};
  std::string unfinished_;  // the rest of a frame that Stop() interrupted
  bool broken_ = false;     // the terminal refused a write: no more drawing
  bool written_before_ = false;  // the program wrote before the thread first looked
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> terminal_scrolls_{0};
  std::atomic<std::uint64_t> idle_waits_{0};
  std::mutex stop_lock_;
  std::thread thread_;
};

}  // namespace host
