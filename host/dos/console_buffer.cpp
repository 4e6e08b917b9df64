#include "host/dos/console_buffer.h"

#include <unistd.h>

#include <cerrno>

namespace host {

void ConsoleBuffer::WriteTo(int fd) const {
  std::size_t written = 0;
  while (written < held_.size()) {
    const ssize_t n = ::write(fd, held_.data() + written, held_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace host
