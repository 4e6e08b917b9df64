#include "host/base/same_terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace host {

namespace {

// The terminal's own device number: /dev/tty stands for the controlling
// terminal, but its descriptors stat as /dev/tty itself.
std::optional<dev_t> TerminalDevice(int fd) {
  if (fd < 0 || !isatty(fd)) return std::nullopt;
  unsigned int device = 0;
  if (ioctl(fd, TIOCGDEV, &device) == 0) return static_cast<dev_t>(device);
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::nullopt;
  return status.st_rdev;
}

}  // namespace

bool SameTerminal(int fd, int other_fd) {
  const std::optional<dev_t> device = TerminalDevice(fd);
  return device && device == TerminalDevice(other_fd);
}

}  // namespace host
