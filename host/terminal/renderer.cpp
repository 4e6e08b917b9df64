#include "host/terminal/renderer.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "host/terminal/line_composer.h"
#include "host/base/thread_name.h"
#include "host/base/timespec.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// Without an eventfd (out of descriptors) the thread looks this often.
constexpr std::chrono::milliseconds kFallbackPoll{30};

std::unique_ptr<ScreenComposer> ComposerFor(const Terminal& terminal, const machine::VideoMemory& memory) {
  if (!terminal.capabilities().addresses_cursor) {
    return std::make_unique<LineComposer>(std::string(terminal.line_end()), memory, terminal.capabilities().charset);
  }
  return std::make_unique<FrameComposer>(terminal.capabilities(), terminal.size(), memory);
}

}  // namespace

Renderer::Renderer(machine::VideoMemory& memory, const Terminal& terminal)
    : Renderer(memory, terminal, ComposerFor(terminal, memory), terminal.capabilities()) {}

Renderer::Renderer(machine::VideoMemory& memory, const ScreenOutput& output, std::unique_ptr<ScreenComposer> composer,
                   TerminalCapabilities capabilities)
    : memory_(memory),
      terminal_(output),
      composer_(std::move(composer)),
      capabilities_(std::move(capabilities)),
      changed_(std::make_shared<ChangeSignal>()) {
  memory_.SetChangeListener([changed = changed_] {
    if (changed->waiting.load()) changed->event.Signal();
  });
  thread_ = std::thread([this] { Run(); });
}

Renderer::~Renderer() { Stop(); }

void Renderer::Stop() {
  std::lock_guard lock(stop_lock_);
  if (!thread_.joinable()) return;
  stopping_.store(true);
  stop_.Signal();
  thread_.join();
}

Renderer::Statistics Renderer::statistics() const {
  return {frames_.load(), bytes_.load(), terminal_scrolls_.load(), idle_waits_.load()};
}

void Renderer::Count(std::size_t bytes) {
  frames_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  terminal_scrolls_.store(composer_->terminal_scrolls(), std::memory_order_relaxed);
}

void Renderer::Resize(TerminalSize size) {
  {
    std::lock_guard lock(requests_lock_);
    resized_ = size;
  }
  changed_->event.Signal();
}

void Renderer::ShowTitle(const std::string& line) {
  if (capabilities_.title_start.empty()) return;
  {
    std::lock_guard lock(requests_lock_);
    title_ = line;
  }
  changed_->event.Signal();
}

std::string Renderer::TakeRequests(bool& redraw) {
  std::optional<TerminalSize> resized;
  std::optional<std::string> title;
  {
    std::lock_guard lock(requests_lock_);
    resized = std::exchange(resized_, std::nullopt);
    title = std::exchange(title_, std::nullopt);
  }
  // A screen not yet drawn stays undrawn: the terminal keeps what it shows.
  if (resized && composer_->started()) redraw = true;
  if (resized) composer_->Resize(*resized);
  std::string out;
  if (title) {
    if (!std::exchange(title_saved_, true)) out += capabilities_.title_save;
    // A title is one line of text in the terminal's charset: control bytes would act on it.
    out += capabilities_.title_start + capabilities_.charset.Text(*title) + capabilities_.title_end;
  }
  return out;
}

bool Renderer::SleepUntil(Clock::time_point until) const {
  // Never more than a frame interval ahead, so a plain timed sleep, cheaper
  // than a poll: Stop() waits that long at most. The steady clock is
  // CLOCK_MONOTONIC.
  const timespec at = ToTimespec(until.time_since_epoch());
  while (!stopping_.load() && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
  return !stopping_.load();
}

bool Renderer::WaitForChange() {
  idle_waits_.fetch_add(1, std::memory_order_relaxed);
  // Announced before the look, so a change after the look signals.
  changed_->waiting.store(true);
  for (;;) {
    if (stopping_.load()) break;
    if (memory_.changed()) break;
    pollfd entries[2] = {{changed_->event.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    const bool can_sleep = changed_->event.valid() && stop_.valid();
    const int ready = poll(entries, 2, can_sleep ? -1 : static_cast<int>(kFallbackPoll.count()));
    if (stopping_.load()) break;
    if (ready < 0 && errno == EINTR) continue;
    break;
  }
  changed_->waiting.store(false);
  changed_->event.Clear();
  return !stopping_.load();
}

void Renderer::Run() {
  NameThisThread("teplota-screen");
  // Nothing is drawn before the program first writes the screen: until
  // then the terminal keeps what it showed, the command line typed included.
  // A write before the change listener was set gave no signal.
  written_before_ = memory_.TakeChanged();
  bool quiet = true;  // the last look found nothing changed
  Clock::time_point last_frame = Clock::now() - kFrameInterval;
  for (;;) {
    if (quiet && !written_before_) {
      // Asleep until a change; then the rest of its write statement may arrive.
      if (!WaitForChange()) break;
      if (!SleepUntil(std::max(Clock::now() + kSettle, last_frame + kFrameInterval))) break;
    } else if (!SleepUntil(last_frame + kFrameInterval)) {
      // While changes keep coming, one wake a frame: the next look is one
      // interval after the last.
      break;
    }
    last_frame = Clock::now();
    bool redraw = false;
    const std::string requests = TakeRequests(redraw);
    quiet = !memory_.TakeChanged() && !std::exchange(written_before_, false) && !redraw;
    if (broken_ || (quiet && requests.empty())) continue;
    const std::string frame = requests + (quiet ? std::string() : composer_->Compose(memory_));
    if (frame.empty()) continue;
    const WriteResult result = terminal_.Write(frame, std::nullopt, &stop_);
    Count(result.written);
    if (result.outcome == WriteOutcome::kWoken) {
      unfinished_ = frame.substr(result.written);
      break;
    }
    if (result.outcome != WriteOutcome::kDone) broken_ = true;
  }
  Finish();
}

void Renderer::Finish() {
  if (broken_) return;
  const Clock::time_point deadline = Clock::now() + kStopLimit;
  // A frame cut short would leave half an escape sequence: complete it first.
  if (!unfinished_.empty()) {
    const WriteResult result = terminal_.Write(unfinished_, deadline);
    bytes_.fetch_add(result.written, std::memory_order_relaxed);
    if (result.outcome != WriteOutcome::kDone) return;
  }
  // A screen never written leaves the terminal as it was.
  bool redraw = false;
  std::string last = TakeRequests(redraw);
  if (title_saved_) last += capabilities_.title_restore;
  if (memory_.TakeChanged() || written_before_ || composer_->started()) last += composer_->Finish(memory_);
  if (last.empty()) return;
  const WriteResult result = terminal_.Write(last, deadline);
  Count(result.written);
}

}  // namespace host
