/*
 * Sets and reads a tty's speed as a plain number. Setting starts from the current termios2 and
 * changes only the speed fields, so framing and modes survive.
 */
#include "host/lines/tty/serial_custom_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace host {

bool SetCustomRate(int fd, std::uint32_t rate) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  // Both the output code and the shifted input code are cleared first; BOTHER ORed onto a leftover
  // speed code could form another code.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

std::optional<std::uint32_t> ReadCustomRate(int fd) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
  return t.c_ospeed;
}

}  // namespace host
