#include "host/terminal/renderer.h"

#include <poll.h>

#include <utility>

#include "host/terminal/line_composer.h"

namespace host {

namespace {

std::unique_ptr<ScreenComposer> ComposerFor(const Terminal& terminal, const machine::VideoMemory& memory) {
  if (!terminal.capabilities().addresses_cursor) {
    return std::make_unique<LineComposer>(std::string(terminal.line_end()), memory, terminal.capabilities().charset);
  }
  return std::make_unique<FrameComposer>(terminal.capabilities(), terminal.size(), memory);
}

}  // namespace

Renderer::Renderer(machine::VideoMemory& memory, const Terminal& terminal)
    : Renderer(memory, terminal, ComposerFor(terminal, memory), terminal.capabilities()) {}

Renderer::Renderer(machine::VideoMemory& memory, const ScreenOutput& output,
                   std::unique_ptr<ScreenComposer> composer, TerminalCapabilities capabilities)
    : memory_(memory),
      terminal_(output),
      composer_(std::move(composer)),
      capabilities_(std::move(capabilities)),
      last_frame_(LoopClock::now() - kFrameInterval) {}

void Renderer::Resize(TerminalSize size) { resized_ = size; }

void Renderer::SetBaseTitle(std::string title, std::chrono::milliseconds shown_for) {
  if (capabilities_.title_start.empty()) return;
  base_title_ = std::move(title);
  shown_for_ = shown_for;
  // A screen already drawn gets it with its next frame, unless a line is up.
  base_due_ = composer_->started() && !shown_until_ && !title_;
}

void Renderer::ShowTitle(const std::string& line) {
  if (capabilities_.title_start.empty()) return;
  title_ = line;
}

bool Renderer::Wanted() const { return memory_.changed() || resized_ || title_ || base_due_; }

LoopInterest Renderer::Prepare(LoopClock::time_point now) {
  if (broken_ || stopped_) return {};
  if (!pending_.empty()) return {terminal_.descriptor(), POLLOUT, std::nullopt};
  if (!Wanted()) return {-1, 0, shown_until_};
  const LoopClock::time_point due = last_frame_ + kFrameInterval;
  return {-1, 0, due > now ? due : now};
}

void Renderer::Dispatch(const LoopEvent& event) {
  if (broken_ || stopped_) return;
  if (!pending_.empty()) {
    if (event.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) WritePending();
    return;
  }
  if (shown_until_ && event.now >= *shown_until_) {
    // The line has been up long enough: the base title is back.
    shown_until_.reset();
    base_due_ = !base_title_.empty() && !title_;
  }
  if (event.deadline_passed && Wanted() && event.now >= last_frame_ + kFrameInterval) Draw(event.now);
}

std::string Renderer::TakeRequests(LoopClock::time_point now) {
  std::string out;
  if (const std::optional<TerminalSize> resized = std::exchange(resized_, std::nullopt)) {
    composer_->Resize(*resized);
  }
  std::optional<std::string> title = std::exchange(title_, std::nullopt);
  if (title) {
    shown_until_ = now + shown_for_;
  } else if (base_due_) {
    title = base_title_;
  }
  base_due_ = false;
  if (title) {
    if (!std::exchange(title_saved_, true)) out += capabilities_.title_save;
    // A title is one line of text in the terminal's charset: control bytes would act on it.
    out += capabilities_.title_start + capabilities_.charset.Text(*title) + capabilities_.title_end;
  }
  return out;
}

void Renderer::Draw(LoopClock::time_point now) {
  last_frame_ = now;
  // A resize redraws a screen already drawn; one not yet drawn stays
  // undrawn, since the terminal keeps what it shows until the program's
  // first output.
  const bool redraw = resized_.has_value() && composer_->started();
  // The memory's changed mark is taken before the frame is composed, so a
  // store made while it goes out is drawn by the next one.
  const bool changed = memory_.TakeChanged();
  // The screen's first frame brings the base title, unless a line is up.
  if (changed && !composer_->started() && !base_title_.empty() && !shown_until_) base_due_ = true;
  pending_ = TakeRequests(now);
  if (changed || redraw) pending_ += composer_->Compose(memory_);
  if (pending_.empty()) return;
  ++statistics_.frames;
  WritePending();
  if (!pending_.empty()) ++statistics_.stalls;
}

void Renderer::WritePending() {
  const WriteResult result = terminal_.Write(pending_, ScreenOutput::Clock::now());
  statistics_.bytes += result.written;
  pending_.erase(0, result.written);
  statistics_.terminal_scrolls = composer_->terminal_scrolls();
  if (result.outcome == WriteOutcome::kFailed) {
    broken_ = true;
    pending_.clear();
  }
}

void Renderer::Stop() {
  if (std::exchange(stopped_, true) || broken_) return;
  const ScreenOutput::Clock::time_point deadline = ScreenOutput::Clock::now() + kStopLimit;
  // A frame cut short would leave half an escape sequence: it is completed first.
  if (!pending_.empty()) {
    const WriteResult result = terminal_.Write(pending_, deadline);
    statistics_.bytes += result.written;
    if (result.outcome != WriteOutcome::kDone) return;
    pending_.clear();
  }
  std::string last = TakeRequests(LoopClock::now());
  if (title_saved_) last += capabilities_.title_restore;
  // A screen never written leaves the terminal as it was.
  const bool changed = memory_.TakeChanged();
  if (changed || composer_->started()) last += composer_->Finish(memory_);
  if (last.empty()) return;
  const WriteResult result = terminal_.Write(last, deadline);
  ++statistics_.frames;
  statistics_.bytes += result.written;
  statistics_.terminal_scrolls = composer_->terminal_scrolls();
}

}  // namespace host
