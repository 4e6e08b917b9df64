#include "host/dos/console_buffer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace host {

namespace {

// No more than a pipe takes at once once poll() finds it writable, so that
// a descriptor left blocking never blocks in the write itself.
constexpr std::size_t kLargestWrite = 512;

}  // namespace

bool ConsoleBuffer::WriteTo(int fd, std::chrono::steady_clock::time_point deadline) const {
  std::size_t written = 0;
  while (written < held_.size()) {
    pollfd room{fd, POLLOUT, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&room, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (room.revents & (POLLERR | POLLNVAL))) return false;
    const ssize_t n = ::write(fd, held_.data() + written, std::min(held_.size() - written, kLargestWrite));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace host
