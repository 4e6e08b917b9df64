#pragma once
// The screen's bytes to a stream: the standard output when there is no
// terminal, a service's journal.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "host/loop/wake_event.h"
#include "host/terminal/screen_output.h"

namespace host {

// A descriptor left as found (blocking or not, shared with other
// programs): each write is small and goes only once poll() says it fits, so
// a full pipe holds up the writer's thread in poll(), where the wake event
// and the deadline reach it. A regular file, which never holds up a write,
// is written at once, and a socket (a service's journal) is sent to without
// waiting first: poll() comes only when it would not take the bytes.
class StreamOutput final : public ScreenOutput {
 public:
  explicit StreamOutput(int fd);
  WriteResult Write(std::string_view bytes, std::optional<Clock::time_point> deadline,
                    const WakeEvent* wake = nullptr) const override;
  int descriptor() const override { return fd_; }

 private:
  enum class Kind { kRegularFile, kSocket, kOther };
  // Writes what fits without waiting: the count, 0 when it would wait, or
  // -1 with errno for a failure.
  ssize_t WriteWithoutWaiting(std::string_view bytes) const;

  int fd_;
  Kind kind_ = Kind::kOther;
};

}  // namespace host
