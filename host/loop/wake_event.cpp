/*
 * Wraps a non-blocking eventfd: Signal adds one to its counter, Clear reads it back to zero,
 * Pending polls it without waiting.
 */
#include "host/loop/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace host {

// fd_ is declared first, so errno here is still the one eventfd() left.
WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), error_number_(fd_ < 0 ? errno : 0) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) close(fd_);
}

void WakeEvent::Signal() const {
  const std::uint64_t one = 1;
  // A full counter (2^64 - 2 signals) would refuse; it is still signalled.
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

bool WakeEvent::Clear() const {
  std::uint64_t count = 0;
  // One read takes the whole count; with none pending it fails at once.
  return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool WakeEvent::Pending() const {
  pollfd entry{fd_, POLLIN, 0};
  return poll(&entry, 1, 0) == 1;
}

}  // namespace host
