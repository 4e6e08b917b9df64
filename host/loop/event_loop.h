#pragma once
// The host's one loop: a ppoll over the descriptors of every source (serial
// lines, the keyboard, the terminal's output, signals, reports) with the
// earliest of their deadlines as its timeout. It runs on the program's own
// thread, inside the stand-in PC's idle wait and at the points where the
// program touches the PC, so everything a source does (hand a byte to a
// UART, type a key, draw a frame) happens on that thread.
//
//   host::EventLoop loop;
//   loop.Add(line);                       // a LoopSource
//   loop.RunOnce(std::nullopt);           // waits until something is ready or due
//   loop.RunOnce(LoopClock::now());       // a look that never waits
//
// A source opens and closes its own descriptors, and since nobody else
// polls them, a descriptor is never closed under a wait. A source is
// dispatched only when something happened to it, and told what.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace host {

using LoopClock = std::chrono::steady_clock;

// What a source waits for in the next round.
struct LoopInterest {
  int fd = -1;       // -1: no descriptor
  short events = 0;  // POLLIN, POLLOUT
  // When the source wants to run even if its descriptor stays quiet.
  std::optional<LoopClock::time_point> deadline;
};

// Why a source is dispatched: what poll reported for its descriptor, and
// whether the deadline it asked for has come. At least one of them holds.
struct LoopEvent {
  // 0 when the source had no descriptor, it was quiet, or the round did not
  // look at the descriptors.
  short revents = 0;
  bool deadline_passed = false;
  LoopClock::time_point now;
};

class LoopSource {
 public:
  virtual ~LoopSource() = default;
  // Before each wait: what the source waits for now.
  virtual LoopInterest Prepare(LoopClock::time_point now) = 0;
  // After the wait, only for a source whose descriptor poll reported or
  // whose deadline has come: what happened.
  virtual void Dispatch(const LoopEvent& event) = 0;
  // The program has nothing left to do: everything handed to it so far has
  // been taken (its idle wait begins).
  virtual void ProgramIdles() {}
};

// A deadline of its own for a source that has more than one thing to time
// (a line's reopening beside its receive pace), so that neither has to be
// told from the other: a source of the loop that runs its action once the
// time it was armed for has come, and disarms.
class LoopTimer final : public LoopSource {
 public:
  using Action = std::function<void(LoopClock::time_point now)>;

  explicit LoopTimer(Action action) : action_(std::move(action)) {}

  void Arm(LoopClock::time_point when) { when_ = when; }
  void Disarm() { when_.reset(); }
  std::optional<LoopClock::time_point> when() const { return when_; }

  LoopInterest Prepare(LoopClock::time_point) override { return {-1, 0, when_}; }
  void Dispatch(const LoopEvent& event) override;

 private:
  Action action_;
  std::optional<LoopClock::time_point> when_;
};

class EventLoop {
 public:
  // What a poll that failed for a reason other than a signal tells: its errno.
  using PollErrorReport = std::function<void(int error_number)>;
  // How long a round whose poll failed waits before the next can try again,
  // so that a poll that keeps failing does not spin the thread.
  static constexpr std::chrono::milliseconds kPollRetry{10};

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Sources run in the order they were added; each outlives its membership.
  // A source added during a round takes part from the next one; one removed
  // during a round is only marked there, and is not dispatched again.
  void Add(LoopSource& source);
  void Remove(LoopSource& source);

  // One round: prepares every source, waits until a descriptor is ready,
  // the earliest deadline or `until` comes (nullopt: no limit of its own),
  // then dispatches the sources that are ready. A round whose deadline has
  // already come does not wait, and makes no system call when the
  // descriptors were looked at within the last millisecond. A round asked
  // for while one runs (from a source's own dispatch, through the program)
  // does nothing and returns false.
  bool RunOnce(std::optional<LoopClock::time_point> until);
  // A round for what is due now alone: no wait and no look at the
  // descriptors (only the sources whose deadline has come are dispatched).
  bool RunDue();

  // Where a failed poll is told: once when it starts failing and again when
  // the reason changes. None: it is only counted.
  void SetPollErrorReport(PollErrorReport report) { poll_error_report_ = std::move(report); }

  // Tells every source that the program idles.
  void ProgramIdles();
  // A source has work that cannot wait for the next look's usual time: the
  // next look runs a round whatever its interval.
  void Poke() { poked_ = true; }
  bool TakePoke() { return std::exchange(poked_, false); }
  // The earliest deadline the last round's sources asked for.
  std::optional<LoopClock::time_point> next_deadline() const { return next_deadline_; }

  // Rounds so far, those that slept in ppoll, and the polls that failed,
  // for the tests and benches.
  std::uint64_t rounds() const { return rounds_; }
  std::uint64_t polls() const { return polls_; }
  std::uint64_t poll_errors() const { return poll_errors_; }

 private:
  struct Member {
    LoopSource* source;
    bool removed = false;
    // This round's interest: its pollfd (-1 for none) and its deadline.
    int slot = -1;
    std::optional<LoopClock::time_point> deadline;
  };

  bool Round(std::optional<LoopClock::time_point> until, bool look);
  // The wait itself; false when poll failed (told and waited out).
  bool Poll(std::optional<LoopClock::time_point> wake, LoopClock::time_point now, bool due);
  void PollFailed(int error, std::optional<LoopClock::time_point> wake);

  std::vector<Member> members_;
  std::vector<pollfd> fds_;
  bool running_ = false;
  bool poked_ = false;
  std::optional<LoopClock::time_point> next_deadline_;
  LoopClock::time_point last_poll_{};
  PollErrorReport poll_error_report_;
  int last_poll_error_ = 0;
  std::uint64_t rounds_ = 0;
  std::uint64_t polls_ = 0;
  std::uint64_t poll_errors_ = 0;
};

}  // namespace host
