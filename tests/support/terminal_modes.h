#pragma once
// A terminal's or serial line's mode as the tests look at it: taken from a
// descriptor (on Linux a pty's master reports its slave's), compared as a
// whole with a message saying what changed, and the few things a test
// waits for: the logger's speed, raw input.

#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <iterator>

namespace testsupport {

inline termios ModeOf(int fd) {
  termios mode{};
  tcgetattr(fd, &mode);
  return mode;
}

// Every field tcsetattr sets: the flags, the control characters, both speeds.
inline testing::AssertionResult SameMode(const termios& found, const termios& now) {
  if (found.c_iflag == now.c_iflag && found.c_oflag == now.c_oflag && found.c_cflag == now.c_cflag &&
      found.c_lflag == now.c_lflag && std::equal(std::begin(found.c_cc), std::end(found.c_cc), std::begin(now.c_cc)) &&
      cfgetispeed(&found) == cfgetispeed(&now) && cfgetospeed(&found) == cfgetospeed(&now)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "iflag " << found.c_iflag << " became " << now.c_iflag << ", oflag "
                                     << found.c_oflag << " became " << now.c_oflag << ", cflag " << found.c_cflag
                                     << " became " << now.c_cflag << ", lflag " << found.c_lflag << " became "
                                     << now.c_lflag << ", speed " << cfgetispeed(&found) << "/"
                                     << cfgetospeed(&found) << " became " << cfgetispeed(&now) << "/"
                                     << cfgetospeed(&now);
}

// The line runs at `speed` both ways with `stop_bits` (0 or CSTOPB).
inline bool LineAt(int fd, speed_t speed, tcflag_t stop_bits = 0) {
  const termios mode = ModeOf(fd);
  return cfgetispeed(&mode) == speed && cfgetospeed(&mode) == speed && (mode.c_cflag & CSTOPB) == stop_bits;
}

// A program holds the line raw: canonical input off.
inline bool HeldRaw(int fd) { return (ModeOf(fd).c_lflag & ICANON) == 0; }

}  // namespace testsupport
