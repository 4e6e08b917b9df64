#include "host/loop/event_loop.h"

#include <algorithm>

#include "host/base/timespec.h"

namespace host {

void EventLoop::Add(LoopSource& source) {
  if (std::find(sources_.begin(), sources_.end(), &source) == sources_.end()) sources_.push_back(&source);
}

void EventLoop::Remove(LoopSource& source) { std::erase(sources_, &source); }

void EventLoop::ProgramIdles() {
  for (LoopSource* source : sources_) source->ProgramIdles();
}

namespace {

// A look at the descriptors this recent serves a round that has work due
// at once: it runs without a system call of its own.
constexpr std::chrono::microseconds kFreshLook{1000};

// Clears the running mark however the round ends (a test's process end
// throws through it).
class Running {
 public:
  explicit Running(bool& flag) : flag_(flag) { flag_ = true; }
  ~Running() { flag_ = false; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  bool& flag_;
};

}  // namespace

bool EventLoop::RunOnce(std::optional<LoopClock::time_point> until) { return Round(until, true); }

bool EventLoop::RunDue() { return Round(LoopClock::now(), false); }

bool EventLoop::Round(std::optional<LoopClock::time_point> until, bool look) {
  if (running_) return false;
  const Running running(running_);
  ++rounds_;
  LoopClock::time_point now = LoopClock::now();
  std::optional<LoopClock::time_point> wake = until;
  next_deadline_.reset();
  fds_.clear();
  slot_of_.assign(sources_.size(), -1);
  // A source may leave the loop from inside a dispatch: the round works on
  // a copy of the list as it stood.
  const std::vector<LoopSource*> round = sources_;
  for (std::size_t i = 0; i < round.size(); ++i) {
    const LoopInterest interest = round[i]->Prepare(now);
    if (interest.fd >= 0 && interest.events != 0) {
      slot_of_[i] = static_cast<int>(fds_.size());
      fds_.push_back({interest.fd, interest.events, 0});
    }
    if (interest.deadline && (!wake || *interest.deadline < *wake)) wake = interest.deadline;
    if (interest.deadline && (!next_deadline_ || *interest.deadline < *next_deadline_)) {
      next_deadline_ = interest.deadline;
    }
  }

  // Something already due runs at once; the descriptors are looked at too
  // unless the last look was just now.
  const bool due = wake && *wake <= now;
  if (look && (!due || (!fds_.empty() && now - last_poll_ >= kFreshLook))) {
    timespec timeout{};
    const timespec* limit = nullptr;
    if (wake) {
      timeout = ToTimespec(due ? LoopClock::duration::zero() : *wake - now);
      limit = &timeout;
    }
    ++polls_;
    if (::ppoll(fds_.data(), fds_.size(), limit, nullptr) < 0) {
      for (pollfd& entry : fds_) entry.revents = 0;  // EINTR: nothing to report
    }
    now = LoopClock::now();
    last_poll_ = now;
  }

  for (std::size_t i = 0; i < round.size(); ++i) {
    if (std::find(sources_.begin(), sources_.end(), round[i]) == sources_.end()) continue;
    const short revents =
        look && slot_of_[i] >= 0 ? fds_[static_cast<std::size_t>(slot_of_[i])].revents : short{0};
    round[i]->Dispatch(revents, now);
  }
  return true;
}

}  // namespace host
