#include "host/loop/event_loop.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "host/base/timespec.h"

namespace host {

void LoopTimer::Dispatch(const LoopEvent& event) {
  if (!event.deadline_passed || !when_) return;
  when_.reset();
  action_(event.now);
}

void EventLoop::Add(LoopSource& source) {
  const auto same = [&](const Member& member) { return member.source == &source && !member.removed; };
  if (std::find_if(members_.begin(), members_.end(), same) == members_.end()) members_.push_back(Member{&source, false, -1, std::nullopt});
}

void EventLoop::Remove(LoopSource& source) {
  for (Member& member : members_) {
    if (member.source == &source) member.removed = true;
  }
  // Outside a round nobody walks the list: the member goes at once.
  if (!running_) std::erase_if(members_, [](const Member& member) { return member.removed; });
}

void EventLoop::ProgramIdles() {
  // By index: a source may add another meanwhile.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!members_[i].removed) members_[i].source->ProgramIdles();
  }
}

namespace {

// A look at the descriptors this recent serves a round that has work due
// at once: it runs without a system call of its own.
constexpr std::chrono::microseconds kFreshLook{1000};

}  // namespace

bool EventLoop::RunOnce(std::optional<LoopClock::time_point> until) { return Round(until, true); }

bool EventLoop::RunDue() { return Round(LoopClock::now(), false); }

bool EventLoop::Round(std::optional<LoopClock::time_point> until, bool look) {
  if (running_) return false;
  // However the round ends (a test's process end throws through it), the
  // loop is free again and the members removed meanwhile go.
  struct Sweep {
    EventLoop& loop;
    ~Sweep() {
      loop.running_ = false;
      std::erase_if(loop.members_, [](const Member& member) { return member.removed; });
    }
  };
  running_ = true;
  const Sweep sweep{*this};
  ++rounds_;
  LoopClock::time_point now = LoopClock::now();
  std::optional<LoopClock::time_point> wake = until;
  next_deadline_.reset();
  fds_.clear();
  // Members added during this round are not walked: they were not prepared.
  const std::size_t walked = members_.size();
  for (std::size_t i = 0; i < walked; ++i) {
    Member& member = members_[i];
    member.slot = -1;
    member.deadline.reset();
    if (member.removed) continue;
    const LoopInterest interest = member.source->Prepare(now);
    if (members_[i].removed) continue;  // it left the loop while preparing
    if (interest.fd >= 0 && interest.events != 0) {
      members_[i].slot = static_cast<int>(fds_.size());
      fds_.push_back({interest.fd, interest.events, 0});
    }
    members_[i].deadline = interest.deadline;
    if (interest.deadline && (!wake || *interest.deadline < *wake)) wake = interest.deadline;
    if (interest.deadline && (!next_deadline_ || *interest.deadline < *next_deadline_)) {
      next_deadline_ = interest.deadline;
    }
  }

  // Something already due runs at once; the descriptors are looked at too
  // unless the last look was just now.
  const bool due = wake && *wake <= now;
  bool looked = false;
  if (look && (!due || (!fds_.empty() && now - last_poll_ >= kFreshLook))) {
    looked = Poll(wake, now, due);
    now = LoopClock::now();
  }

  for (std::size_t i = 0; i < walked; ++i) {
    const Member& member = members_[i];
    if (member.removed) continue;
    LoopEvent event;
    event.now = now;
    if (looked && member.slot >= 0) event.revents = fds_[static_cast<std::size_t>(member.slot)].revents;
    event.deadline_passed = member.deadline && *member.deadline <= now;
    if (event.revents == 0 && !event.deadline_passed) continue;
    member.source->Dispatch(event);
  }
  return true;
}

bool EventLoop::Poll(std::optional<LoopClock::time_point> wake, LoopClock::time_point now, bool due) {
  timespec timeout{};
  const timespec* limit = nullptr;
  if (wake) {
    timeout = ToTimespec(due ? LoopClock::duration::zero() : *wake - now);
    limit = &timeout;
  }
  ++polls_;
  if (::ppoll(fds_.data(), fds_.size(), limit, nullptr) < 0) {
    const int error = errno;
    // A signal that interrupted the wait is not news: the signal's own
    // source sees it in the next round.
    if (error != EINTR) PollFailed(error, wake);
    return false;
  }
  last_poll_ = LoopClock::now();
  last_poll_error_ = 0;
  return true;
}

void EventLoop::PollFailed(int error, std::optional<LoopClock::time_point> wake) {
  ++poll_errors_;
  if (error != last_poll_error_ && poll_error_report_) poll_error_report_(error);
  last_poll_error_ = error;
  // Nothing was looked at: the round waits as its poll would have, up to
  // kPollRetry, so that deadlines still come and the thread does not spin.
  LoopClock::time_point until = LoopClock::now() + kPollRetry;
  if (wake && *wake < until) until = *wake;
  const timespec rest = ToTimespec(until - LoopClock::now());
  ::nanosleep(&rest, nullptr);
}

}  // namespace host
