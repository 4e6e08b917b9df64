#pragma once
// The renderer, a source of the host's loop: it draws text video memory on
// the user's terminal. When the program has written to the screen, the
// loop's next round draws what differs from the last frame: at once when
// the last frame is older than kFrameInterval, else when it is that old, so
// a lone reading reaches the terminal at once and a steady stream costs one
// frame an interval. Writing never waits: what the terminal cannot take yet
// stays pending, the loop waits for it to take more, and no new frame is
// composed meanwhile, so a terminal that stops reading holds up the
// drawing, never the program, whose writes into video memory stay memory
// stores.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/loop/event_loop.h"
#include "host/terminal/frame_composer.h"
#include "host/terminal/screen_composer.h"
#include "host/terminal/screen_output.h"
#include "host/terminal/terminal.h"
#include "host/terminal/terminfo.h"
#include "machine/video_memory.h"

namespace host {

class Renderer final : public LoopSource {
 public:
  // Frames are at least kFrameInterval apart, and Stop() gives a terminal
  // that does not read kStopLimit.
  static constexpr std::chrono::milliseconds kFrameInterval{8};
  static constexpr std::chrono::milliseconds kStopLimit{1000};
  // How long a line ShowTitle shows stays in the title before the base
  // title is back.
  static constexpr std::chrono::seconds kShownLineTime{10};

  struct Statistics {
    std::uint64_t frames = 0;            // frames written
    std::uint64_t bytes = 0;             // bytes the terminal took
    std::uint64_t terminal_scrolls = 0;  // frames that scrolled instead of redrawing
    std::uint64_t stalls = 0;            // frames the terminal could not take at once
  };

  // On a terminal that can place the cursor the screen is drawn in place,
  // on one that cannot it goes out as plain lines. The output outlives it.
  Renderer(machine::VideoMemory& memory, const Terminal& terminal);
  // Any output with a composer of its own, e.g. plain lines on the
  // standard output when there is no terminal.
  Renderer(machine::VideoMemory& memory, const ScreenOutput& output, std::unique_ptr<ScreenComposer> composer,
           TerminalCapabilities capabilities = TerminalCapabilities::Plain());
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  LoopInterest Prepare(LoopClock::time_point now) override;
  void Dispatch(const LoopEvent& event) override;

  // Draws the final frame and leaves it on the terminal with the cursor
  // below it, the attributes reset and the cursor shown; waits kStopLimit
  // at most for a terminal that does not read. Later calls do nothing.
  void Stop();

  Statistics statistics() const { return statistics_; }

  // The terminal now has this size: the screen is drawn again in full,
  // keeping the size it started with.
  void Resize(TerminalSize size);
  // The title the window carries from the screen's first frame on, where
  // the terminal has one (the program, its device and the key that ends
  // it). A line ShowTitle shows stays up shown_for. The title found is put
  // back at the end.
  void SetBaseTitle(std::string title, std::chrono::milliseconds shown_for = kShownLineTime);
  // Shows a line in the terminal's window title or status line, where it
  // has one, without touching the screen: for the base title's shown_for,
  // or until the next line, and then the base title is back.
  void ShowTitle(const std::string& line);

 private:
  // Whether a frame is wanted: the memory changed, or a request waits.
  bool Wanted() const;
  // Composes what the requests and the memory ask for and starts writing it.
  void Draw(LoopClock::time_point now);
  // Writes as much of the pending bytes as the terminal takes now.
  void WritePending();
  // The bytes of what was asked for besides the screen: a resize, the
  // title that is due.
  std::string TakeRequests(LoopClock::time_point now);

  machine::VideoMemory& memory_;
  const ScreenOutput& terminal_;
  std::unique_ptr<ScreenComposer> composer_;
  const TerminalCapabilities capabilities_;
  std::optional<TerminalSize> resized_;
  std::optional<std::string> title_;  // a line to show
  std::string base_title_;
  std::chrono::milliseconds shown_for_ = kShownLineTime;
  bool base_due_ = false;  // the base title goes out with the next frame
  // When the line shown gives way to the base title again.
  std::optional<LoopClock::time_point> shown_until_;
  bool title_saved_ = false;  // the renderer's own title was saved first
  std::string pending_;       // the rest of a frame the terminal has not taken
  bool broken_ = false;       // the terminal refused a write: no more drawing
  bool stopped_ = false;
  LoopClock::time_point last_frame_{};
  Statistics statistics_;
};

}  // namespace host
