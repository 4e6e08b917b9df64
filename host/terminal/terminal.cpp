#include "host/terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace host {

namespace {

constexpr const char* kControllingTerminal = "/dev/tty";
// How long Close() lets a terminal that does not read delay the end.
constexpr std::chrono::milliseconds kCloseWriteLimit{250};

TerminalSize QuerySize(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    return {size.ws_col, size.ws_row};
  }
  return {};
}

// Raw input: keys arrive byte by byte, unechoed, untranslated, Ctrl-C as
// byte 3 rather than a signal, Ctrl-S and Ctrl-Q as keys. Output processing
// stays as found, so messages that other parts write to the standard
// streams still start their lines at the left margin.
termios RawMode(termios mode) {
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

int MillisecondsUntil(std::optional<Terminal::Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Terminal::Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

Result<Terminal> Terminal::Open() {
  const char* term_type = std::getenv("TERM");
  return Open(kControllingTerminal, term_type == nullptr ? "" : term_type, TerminalCharset::ForUserLocale());
}

Result<Terminal> Terminal::Open(const std::string& path, std::string_view term_type, TerminalCharset charset) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrorFromErrno("cannot open", path, errno);
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    const int error = errno;
    close(fd);
    return ErrorFromErrno("cannot read the terminal mode of", path, error);
  }
  const termios raw = RawMode(saved);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int error = errno;
    close(fd);
    return ErrorFromErrno("cannot set raw mode on", path, error);
  }
  TerminalCapabilities capabilities = TerminalCapabilities::Load(term_type, fd);
  capabilities.charset = std::move(charset);
  Terminal terminal(fd, saved, QuerySize(fd), std::move(capabilities));
  // Alt as Esc and the key where the terminal can be asked to. A byte with
  // the high bit set is a typed letter, never Alt: ř in Latin-2 is F8h, as
  // is Alt-X sent as the high bit.
  terminal.Write(terminal.capabilities_.alt_sends_escape, Clock::now() + kCloseWriteLimit);
  return terminal;
}

std::string_view Terminal::line_end() const {
  const bool adds_return = (saved_.c_oflag & OPOST) != 0 && (saved_.c_oflag & ONLCR) != 0;
  return adds_return ? "\n" : "\r\n";
}

TerminalSize Terminal::CurrentSize() const { return fd_ < 0 ? size_ : QuerySize(fd_); }

Terminal::Terminal(int fd, const termios& saved, TerminalSize size, TerminalCapabilities capabilities)
    : fd_(fd), saved_(saved), size_(size), capabilities_(std::move(capabilities)) {}

Terminal::Terminal(Terminal&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      saved_(other.saved_),
      size_(other.size_),
      capabilities_(std::move(other.capabilities_)) {}

Terminal& Terminal::operator=(Terminal&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    saved_ = other.saved_;
    size_ = other.size_;
    capabilities_ = std::move(other.capabilities_);
  }
  return *this;
}

Terminal::~Terminal() { Close(); }

void Terminal::Close() {
  if (fd_ < 0) return;
  const std::string restore =
      capabilities_.alt_mode_restore + capabilities_.reset_attributes + capabilities_.show_cursor;
  Write(restore, Clock::now() + kCloseWriteLimit);
  // TCSANOW: waiting for the output to drain could wait forever.
  tcsetattr(fd_, TCSANOW, &saved_);
  close(std::exchange(fd_, -1));
}

WriteResult Terminal::Write(std::string_view bytes, std::optional<Clock::time_point> deadline,
                            const WakeEvent* wake) const {
  WriteResult result;
  while (result.written < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + result.written, bytes.size() - result.written);
    if (n > 0) {
      result.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      result.outcome = WriteOutcome::kFailed;
      result.error_number = errno;
      return result;
    }
    pollfd entries[2] = {{fd_, POLLOUT, 0}, {wake != nullptr ? wake->fd() : -1, POLLIN, 0}};
    const int ready = poll(entries, 2, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result.outcome = WriteOutcome::kFailed;
      result.error_number = errno;
      return result;
    }
    if (entries[1].revents & POLLIN) {
      result.outcome = WriteOutcome::kWoken;
      return result;
    }
    if (ready == 0) {
      result.outcome = WriteOutcome::kTimedOut;
      return result;
    }
    if (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      result.outcome = WriteOutcome::kFailed;
      result.error_number = EIO;
      return result;
    }
  }
  return result;
}

}  // namespace host
