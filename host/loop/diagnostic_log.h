#pragma once
// The log of what the host tells the user while the program runs (see
// diagnostics.h for what the host says through it): each line is said at
// once where the user can read it without the screen being drawn over it,
// and kept; once the terminal is put back at the end, the kept lines are
// printed again on standard error, below the last screen, when the screen
// was drawn on the terminal that standard error shows.
//
// Reports are safe from any thread. Before the screen starts (or with no
// screen at all) the line goes to the error descriptor; while the screen is
// on that descriptor's terminal it goes to the terminal's window title
// where the terminal has one. Once the log is in the host's loop, the loop
// writes the lines (diagnostic_log_writer.cpp), never waiting for a reader
// that has stopped reading: what it cannot take yet waits, and the program
// goes on.
//
// An event that repeats is said once, then at most once every ten minutes
// with how many times it came meanwhile (repeat_filter.h). What is kept
// for saying again is bounded too: the first lines and the last ones, and
// how many came between.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/loop/event_loop.h"
#include "host/base/thread_annotations.h"
#include "host/loop/repeat_filter.h"
#include "host/loop/wake_event.h"

namespace host {

class DiagnosticLog final : public LoopSource {
 public:
  using Clock = std::chrono::system_clock;
  // Shows one line where the screen's terminal can show it without touching
  // the screen; called with the log's lock released.
  using TitleSink = std::function<void(const std::string& line)>;

  // error_fd: where the lines go (standard error for the process's log).
  explicit DiagnosticLog(int error_fd);
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // "teplota: " + text.
  void Report(std::string_view text);
  // "teplota: 2026-12-23 18:32:05 " + text, the local time of `when`.
  void ReportEvent(std::string_view text, Clock::time_point when = Clock::now());

  // The screen is being drawn on terminal_fd. When the error descriptor
  // shows that same terminal, lines from now on go to `title` (which may be
  // empty: the line is only kept) instead of being written over the screen.
  void ScreenStarted(int terminal_fd, TitleSink title);
  // The terminal is back as found. When the screen drew over the terminal
  // that the error descriptor shows (`drawn`: at least one frame went out),
  // every kept line is written again, in order; no line is lost either way.
  void ScreenEnded(bool drawn);

  // The lines kept of those said so far, each with its "teplota: " and no
  // line end: the first kKeptFirst, a line "teplota: ... N lines left out"
  // where more came, and the last kKeptLast.
  std::vector<std::string> kept() const;

  static constexpr std::size_t kKeptFirst = 20;
  static constexpr std::size_t kKeptLast = 40;

  // From now on the loop writes the lines and shows the titles, on its own
  // thread; a line from another thread wakes it.
  void JoinLoop(EventLoop& loop);
  // Leaves the loop, writing what is still waiting within `limit`.
  void LeaveLoop(std::chrono::milliseconds limit);

  LoopInterest Prepare(LoopClock::time_point now) override;
  void Dispatch(const LoopEvent& event) override;

 private:
  // A line; with a key (an event, which may come again and again) through
  // the repeat filter.
  void Say(const std::optional<std::string>& key, std::string line, Clock::time_point when) EXCLUDES(mutex_);
  // Says one line that the repeat filter let through; a title to show once
  // the lock is released is left in `title_lines`.
  void SayNow(std::string line, std::vector<std::string>& title_lines) REQUIRES(mutex_);
  void Keep(std::string line, bool written) REQUIRES(mutex_);
  // What the repeat filter says at the end, said.
  void FlushRepeats(std::vector<std::string>& title_lines) REQUIRES(mutex_);
  // Writes all of bytes, waiting until the deadline at most.
  void WriteBy(std::string_view bytes, LoopClock::time_point deadline) const;
  // Writes what the error descriptor takes now; the rest stays in unwritten_.
  void WriteSome() REQUIRES(mutex_);

  struct Kept {
    std::string line;
    bool written = false;  // went to the error descriptor when reported
  };

  // No more than a pipe takes at once once poll() finds it writable.
  static constexpr std::size_t kLargestWrite = 512;

  const int error_fd_;
  mutable Mutex mutex_;
  std::vector<Kept> first_ GUARDED_BY(mutex_);
  std::deque<Kept> last_ GUARDED_BY(mutex_);
  std::size_t left_out_ GUARDED_BY(mutex_) = 0;
  std::size_t left_out_unwritten_ GUARDED_BY(mutex_) = 0;
  RepeatFilter repeats_ GUARDED_BY(mutex_);
  bool on_screen_ GUARDED_BY(mutex_) = false;  // lines are held from the error descriptor
  TitleSink title_ GUARDED_BY(mutex_);
  // While in the loop, under mutex_: what waits for the error descriptor,
  // and the titles not yet shown.
  EventLoop* loop_ GUARDED_BY(mutex_) = nullptr;
  std::thread::id loop_thread_ GUARDED_BY(mutex_);
  std::string unwritten_ GUARDED_BY(mutex_);
  std::vector<std::string> titles_ GUARDED_BY(mutex_);
  WakeEvent wake_;
};

}  // namespace host
