#pragma once
// The screen's bytes to a stream: the standard output when there is no
// terminal, a service's journal.

#include <optional>
#include <string_view>

#include "host/loop/wake_event.h"
#include "host/terminal/screen_output.h"

namespace host {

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
