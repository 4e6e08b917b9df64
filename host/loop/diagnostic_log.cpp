/*
 * Carries each reported line from Say, which takes the lock and passes events through the repeat
 * filter, to SayNow, which keeps it and picks its way out. Once the log has joined a loop, lines
 * and titles are only queued there; before that, they are written at once or handed back to Say as
 * titles. ScreenStarted and ScreenEnded switch between the error descriptor and the title, and
 * ScreenEnded prints from the kept lines what the screen hid.
 */
#include "host/loop/diagnostic_log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "host/base/same_terminal.h"

namespace host {

namespace {

constexpr std::string_view kPrefix = "teplota: ";
// Outside the loop a line waits this long at most for a reader.
constexpr std::chrono::milliseconds kOutsideLoopLimit{1000};

std::string LocalTime(DiagnosticLog::Clock::time_point when) {
  // localtime_r fills a local tm, since reports may come from several threads at once. A
  // four-digit year gives 19 characters, well within the buffer.
  const std::time_t seconds = DiagnosticLog::Clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

}  // namespace

DiagnosticLog::DiagnosticLog(int error_fd) : error_fd_(error_fd) {}

void DiagnosticLog::Report(std::string_view text) { Say({}, std::string(kPrefix) + std::string(text), Clock::now()); }

// The key is the text without its time, so that the same event an hour later still counts as a
// repeat.
void DiagnosticLog::ReportEvent(std::string_view text, Clock::time_point when) {
  Say(std::string(text), std::string(kPrefix) + LocalTime(when) + " " + std::string(text), when);
}

void DiagnosticLog::Say(const std::optional<std::string>& key, std::string line, Clock::time_point when) {
  std::vector<std::string> title_lines;
  TitleSink title;
  {
    MutexLock lock(mutex_);
    if (key) {
      for (std::string& said : repeats_.Offer(*key, std::move(line), when)) SayNow(std::move(said), title_lines);
    } else {
      SayNow(std::move(line), title_lines);
    }
    // Copied under the lock, because another thread in ScreenEnded may reset title_ while the sink
    // runs.
    if (!title_lines.empty()) title = title_;
  }
  if (title) {
    for (const std::string& shown : title_lines) title(shown);
  }
}

// Fills first_ once, then slides last_ along: after 65 lines, 1 to 20 and 26 to 65 remain and
// left_out_ is 5.
void DiagnosticLog::Keep(std::string line, bool written) {
  if (first_.size() < kKeptFirst) {
    first_.push_back({std::move(line), written});
    return;
  }
  last_.push_back({std::move(line), written});
  if (last_.size() > kKeptLast) {
    ++left_out_;
    if (!last_.front().written) ++left_out_unwritten_;
    last_.pop_front();
  }
}

void DiagnosticLog::SayNow(std::string line, std::vector<std::string>& title_lines) {
  Keep(line, !on_screen_);
  if (loop_ != nullptr) {
    if (on_screen_) {
      titles_.push_back(std::move(line));
    } else {
      unwritten_ += line + "\n";
    }
    if (std::this_thread::get_id() != loop_thread_) {
      wake_.Signal();
    } else {
      loop_->Poke();
    }
    return;
  }
  if (!on_screen_) {
    // Under the lock, so that lines from two threads never interleave.
    WriteBy(line + "\n", LoopClock::now() + kOutsideLoopLimit);
    return;
  }
  title_lines.push_back(std::move(line));
}

void DiagnosticLog::FlushRepeats(std::vector<std::string>& title_lines) {
  for (std::string& said : repeats_.Flush()) SayNow(std::move(said), title_lines);
}

void DiagnosticLog::WriteBy(std::string_view bytes, LoopClock::time_point deadline) const {
  while (!bytes.empty()) {
    pollfd room{error_fd_, POLLOUT, 0};
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of giving up early. A passed deadline
    // is clamped to 0, as a negative timeout would make poll wait without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LoopClock::now());
    const int ready = ::poll(&room, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (room.revents & (POLLERR | POLLNVAL))) return;  // nowhere to say it: the line stays kept
    const ssize_t n = ::write(error_fd_, bytes.data(), std::min(bytes.size(), kLargestWrite));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void DiagnosticLog::ScreenStarted(int terminal_fd, TitleSink title) {
  MutexLock lock(mutex_);
  on_screen_ = SameTerminal(error_fd_, terminal_fd);
  title_ = on_screen_ ? std::move(title) : TitleSink{};
}

void DiagnosticLog::ScreenEnded(bool drawn) {
  MutexLock lock(mutex_);
  std::vector<std::string> title_lines;  // none: the screen has ended
  const bool was_on_screen = on_screen_;
  // Cleared before the repeats are flushed, so that their summaries head for the error descriptor
  // and not for a title.
  on_screen_ = false;
  title_ = {};
  titles_.clear();
  FlushRepeats(title_lines);
  if (!was_on_screen) return;  // every line went to the error descriptor at once
  // Held lines were never written; lines written before the screen started
  // were drawn over once a frame went out.
  std::string again;
  for (Kept& kept : first_) {
    if (!kept.written || drawn) again += kept.line + "\n";
    kept.written = true;
  }
  // If five lines were dropped, two of them held back by the screen, a drawn screen reports 5 and
  // an undrawn one 2.
  const std::size_t left_out = drawn ? left_out_ : left_out_unwritten_;
  if (left_out > 0) again += std::string(kPrefix) + "... " + std::to_string(left_out) + " lines left out\n";
  left_out_unwritten_ = 0;
  for (Kept& kept : last_) {
    if (!kept.written || drawn) again += kept.line + "\n";
    kept.written = true;
  }
  WriteBy(again, LoopClock::now() + kOutsideLoopLimit);
}

std::vector<std::string> DiagnosticLog::kept() const {
  MutexLock lock(mutex_);
  std::vector<std::string> lines;
  for (const Kept& kept : first_) lines.push_back(kept.line);
  if (left_out_ > 0) lines.push_back(std::string(kPrefix) + "... " + std::to_string(left_out_) + " lines left out");
  for (const Kept& kept : last_) lines.push_back(kept.line);
  return lines;
}

}  // namespace host
