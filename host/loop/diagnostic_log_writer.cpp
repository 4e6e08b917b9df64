// The diagnostics' log inside the loop: lines wait for the error
// descriptor to take them, titles for the loop's thread to show them.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/loop/diagnostic_log.h"

namespace host {

void DiagnosticLog::WriteSome() {
  while (!unwritten_.empty()) {
    pollfd room{error_fd_, POLLOUT, 0};
    if (::poll(&room, 1, 0) <= 0 || !(room.revents & POLLOUT)) {
      if (room.revents & (POLLERR | POLLNVAL | POLLHUP)) unwritten_.clear();  // nowhere to say it
      return;
    }
    const ssize_t n = ::write(error_fd_, unwritten_.data(), std::min(unwritten_.size(), kLargestWrite));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      unwritten_.clear();
      return;
    }
    unwritten_.erase(0, static_cast<std::size_t>(n));
  }
}

void DiagnosticLog::JoinLoop(EventLoop& loop) {
  MutexLock lock(mutex_);
  loop_ = &loop;
  loop_thread_ = std::this_thread::get_id();
  loop.Add(*this);
}

void DiagnosticLog::LeaveLoop(std::chrono::milliseconds limit) {
  std::vector<std::string> titles;
  TitleSink title;
  {
    MutexLock lock(mutex_);
    if (loop_ == nullptr) return;
    loop_->Remove(*this);
    // What the repeats still owe goes out with the rest.
    std::vector<std::string> title_lines;
    FlushRepeats(title_lines);
    titles_.insert(titles_.end(), title_lines.begin(), title_lines.end());
    loop_ = nullptr;
    wake_.Clear();
    WriteBy(unwritten_, LoopClock::now() + limit);
    unwritten_.clear();
    titles.swap(titles_);
    title = title_;
  }
  if (title) {
    for (const std::string& line : titles) title(line);
  }
}

LoopInterest DiagnosticLog::Prepare(LoopClock::time_point now) {
  MutexLock lock(mutex_);
  if (!titles_.empty()) return {-1, 0, now};
  // A summary of repeats, when one waits, at its time.
  std::optional<LoopClock::time_point> summary;
  if (const auto due = repeats_.NextDue()) {
    summary = now + std::chrono::ceil<LoopClock::duration>(std::max(*due - Clock::now(), Clock::duration::zero()));
  }
  if (!unwritten_.empty()) return {error_fd_, POLLOUT, summary};
  return {wake_.fd(), POLLIN, summary};
}

void DiagnosticLog::Dispatch(const LoopEvent& event) {
  std::vector<std::string> titles;
  TitleSink title;
  {
    MutexLock lock(mutex_);
    if (unwritten_.empty() && (event.revents & POLLIN)) wake_.Clear();
    std::vector<std::string> title_lines;
    for (std::string& said : repeats_.Due(Clock::now())) SayNow(std::move(said), title_lines);
    titles_.insert(titles_.end(), title_lines.begin(), title_lines.end());
    WriteSome();
    titles.swap(titles_);
    title = title_;
  }
  // Without the lock: the sink may report in turn.
  if (title) {
    for (const std::string& line : titles) title(line);
  }
}

}  // namespace host
