/*
 * Opens a pseudo-terminal of a given size and plays the person at its master side. Type sends
 * keystrokes, and the two read methods collect what the program on the slave side writes. The
 * master is non-blocking, so all three use poll to wait. Either side can be closed early to show
 * the program, or the test, a hang-up.
 */
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

PtyPair::PtyPair(int columns, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  std::array<char, 256> name{};
  if (openpty(&master_, &slave_, name.data(), nullptr, &size) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  slave_path_ = name.data();
  // Close-on-exec keeps programs the test starts from inheriting these descriptors; an inherited
  // copy would hold a side open after it is closed here.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  CloseSlave();
  CloseMaster();
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  // With -1 stored, closing again, as the destructor does, has no effect.
  master_ = -1;
}

void PtyPair::CloseSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

void PtyPair::Type(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      // The terminal's input buffer is full: wait up to 100 ms for room, then retry with the bytes
      // still unsent.
      pollfd entry{master_, POLLOUT, 0};
      poll(&entry, 1, 100);
    } else if (!(n < 0 && errno == EINTR)) {
      throw std::runtime_error(std::string("write to pty: ") + std::strerror(errno));
    }
  }
}

std::string PtyPair::ReadUntilQuiet(std::chrono::milliseconds quiet) const {
  std::string out;
  std::array<char, 4096> buffer{};
  for (;;) {
    pollfd entry{master_, POLLIN, 0};
    // The quiet time starts anew after each read, so steady output keeps this going with no
    // overall limit.
    if (poll(&entry, 1, static_cast<int>(quiet.count())) <= 0) return out;
    const ssize_t n = read(master_, buffer.data(), buffer.size());
    if (n <= 0) return out;  // EIO: the slave side is closed
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::string PtyPair::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  std::array<char, 4096> buffer{};
  // The search covers all output so far, so text split between two reads is still found. On
  // timeout or a closed slave the partial output is returned, and the caller must check whether
  // the text is in it.
  while (out.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{master_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // stop.
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(master_, buffer.data(), buffer.size());
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace testsupport
