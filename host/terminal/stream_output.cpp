/*
 * Sends bytes to a descriptor whose blocking mode is left alone. The constructor sorts the
 * descriptor by kind, and Write picks its path from that: files and sockets are tried at once and
 * polled only for what is left, anything else is polled before each small write. The wake event
 * and the deadline are looked at only around poll(), so bytes taken at once go out whatever their
 * state.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/terminal/stream_output.h"

namespace host {

namespace {

// No more than a pipe takes at once once poll() finds it writable.
constexpr std::size_t kLargestWrite = 512;

// Rounded up, so 0.3 ms left waits 1 ms rather than timing out early; a deadline already passed
// gives 0, one look without waiting.
int MillisecondsUntil(std::optional<ScreenOutput::Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ScreenOutput::Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

// When fstat fails the kind stays kOther, which polls before every write.
StreamOutput::StreamOutput(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode)) kind_ = Kind::kRegularFile;
  if (S_ISSOCK(st.st_mode)) kind_ = Kind::kSocket;
}

ssize_t StreamOutput::WriteWithoutWaiting(std::string_view bytes) const {
  for (;;) {
    // The flags act on this call alone, and a closed peer gives EPIPE instead of SIGPIPE.
    const ssize_t n = kind_ == Kind::kRegularFile ? ::write(fd_, bytes.data(), bytes.size())
                                                  : ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

WriteResult StreamOutput::Write(std::string_view bytes, std::optional<Clock::time_point> deadline,
                                const WakeEvent* wake) const {
  WriteResult result;
  while (result.written < bytes.size()) {
    if (kind_ != Kind::kOther) {
      const ssize_t n = WriteWithoutWaiting(bytes.substr(result.written));
      if (n < 0) return {WriteOutcome::kFailed, result.written, errno};
      result.written += static_cast<std::size_t>(n);
      if (result.written == bytes.size()) break;
      // A file that takes nothing (a full disk) is failed by the write
      // after poll() below, as any stream's is.
    }
    // poll() skips an entry whose descriptor is negative, so no wake event needs no special case.
    pollfd entries[2] = {{fd_, POLLOUT, 0}, {wake != nullptr ? wake->fd() : -1, POLLIN, 0}};
    const int ready = poll(entries, 2, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {WriteOutcome::kFailed, result.written, errno};
    if (entries[1].revents & POLLIN) return {WriteOutcome::kWoken, result.written, 0};
    if (ready == 0) return {WriteOutcome::kTimedOut, result.written, 0};
    if (entries[0].revents & (POLLERR | POLLNVAL)) return {WriteOutcome::kFailed, result.written, EIO};
    // For a pipe, 1200 bytes go as 512, 512 and 176, with a poll() before each.
    const std::size_t size = std::min(bytes.size() - result.written, kLargestWrite);
    const ssize_t n = write(fd_, bytes.data() + result.written, size);
    if (n > 0) {
      result.written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return {WriteOutcome::kFailed, result.written, errno};
    }
  }
  return result;
}

}  // namespace host
