#pragma once
// Where the renderer's bytes go: the user's terminal, or a stream (the
// standard output when there is no terminal, a service's journal). Writing
// waits in poll() with a bound, so a reader that stops never holds a thread
// longer than its caller allows.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "host/loop/wake_event.h"

namespace host {

enum class WriteOutcome { kDone, kWoken, kTimedOut, kFailed };

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::kDone;
  std::size_t written = 0;  // bytes the reader took before the outcome
  int error_number = 0;     // for kFailed
};

class ScreenOutput {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ScreenOutput() = default;
  // Writes bytes until all are taken, the wake event is signalled (it is not
  // cleared), or the deadline passes (none: no limit).
  virtual WriteResult Write(std::string_view bytes, std::optional<Clock::time_point> deadline,
                            const WakeEvent* wake = nullptr) const = 0;
  // The descriptor to poll for room to write.
  virtual int descriptor() const = 0;
};

// A descriptor left as found (blocking or not, shared with other
// programs): each write is small and goes only once poll() says it fits, so
// a full pipe holds up the writer's thread in poll(), where the wake event
// and the deadline reach it.
class StreamOutput final : public ScreenOutput {
 public:
  explicit StreamOutput(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view bytes, std::optional<Clock::time_point> deadline,
                    const WakeEvent* wake = nullptr) const override;
  int descriptor() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace host
