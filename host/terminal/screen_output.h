#pragma once
// Where the renderer's bytes go: the user's terminal, or a stream (the
// standard output when there is no terminal, a service's journal; see
// stream_output.h). Writing waits in poll() with a bound, so a reader that
// stops never holds a thread longer than its caller allows.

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

}  // namespace host
