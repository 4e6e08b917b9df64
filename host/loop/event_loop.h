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
// polls them, a descriptor is never closed under a wait.

#include <poll.h>

#include <chrono>
#include <cstdint>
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

class LoopSource {
 public:
  virtual ~LoopSource() = default;
  // Before each wait: what the source waits for now.
  virtual LoopInterest Prepare(LoopClock::time_point now) = 0;
  // After the wait, for every source: what poll reported for its
  // descriptor (0 when it had none, or nothing happened, or the round did
  // not poll). A source whose deadline has not come and whose descriptor is
  // quiet returns at once.
  virtual void Dispatch(short revents, LoopClock::time_point now) = 0;
  // The program has nothing left to do: everything handed to it so far has
  // been taken (its idle wait begins).
  virtual void ProgramIdles() {}
};

class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Sources run in the order they were added; each outlives its membership.
  void Add(LoopSource& source);
  void Remove(LoopSource& source);

  // One round: prepares every source, waits until a descriptor is ready,
  // the earliest deadline or `until` comes (nullopt: no limit of its own),
  // then dispatches every source. A round whose deadline has already come
  // does not wait, and makes no system call when the descriptors were
  // looked at within the last millisecond. A round asked for while one runs (from a source's
  // own dispatch, through the program) does nothing and returns false.
  bool RunOnce(std::optional<LoopClock::time_point> until);
  // A round for what is due now alone: no wait and no look at the
  // descriptors (every source is dispatched with nothing reported).
  bool RunDue();

  // Tells every source that the program idles.
  void ProgramIdles();
  // A source has work that cannot wait for the next look's usual time: the
  // next look runs a round whatever its interval.
  void Poke() { poked_ = true; }
  bool TakePoke() { return std::exchange(poked_, false); }
  // The earliest deadline the last round's sources asked for.
  std::optional<LoopClock::time_point> next_deadline() const { return next_deadline_; }

  // Rounds so far and those that slept in ppoll, for the tests and benches.
  std::uint64_t rounds() const { return rounds_; }
  std::uint64_t polls() const { return polls_; }

 private:
  bool Round(std::optional<LoopClock::time_point> until, bool look);

  std::vector<LoopSource*> sources_;
  std::vector<pollfd> fds_;
  std::vector<int> slot_of_;  // the pollfd of each source, -1 for none
  bool running_ = false;
  bool poked_ = false;
  std::optional<LoopClock::time_point> next_deadline_;
  LoopClock::time_point last_poll_{};
  std::uint64_t rounds_ = 0;
  std::uint64_t polls_ = 0;
};

}  // namespace host
