#include "host/diagnostics.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

namespace host {

namespace {

constexpr std::string_view kPrefix = "teplota: ";

std::string LocalTime(DiagnosticLog::Clock::time_point when) {
  const std::time_t seconds = DiagnosticLog::Clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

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
  // Checks device first because two empty optionals compare equal: without it, two descriptors
  // that are no terminals would count as the same one.
  return device && device == TerminalDevice(other_fd);
}

DiagnosticLog::DiagnosticLog(int error_fd) : error_fd_(error_fd) {}

void DiagnosticLog::Report(std::string_view text) { Say(std::string(kPrefix) + std::string(text)); }

void DiagnosticLog::ReportEvent(std::string_view text, Clock::time_point when) {
  Say(std::string(kPrefix) + LocalTime(when) + " " + std::string(text));
}

void DiagnosticLog::Say(std::string line) {
  TitleSink title;
  {
    std::lock_guard lock(mutex_);
    kept_.push_back({line, !on_screen_});
    if (!on_screen_) {
      // Under the lock, so that lines from two threads never interleave.
      Write(line + "\n");
      return;
    }
    title = title_;
  }
  if (title) title(line);
}

void DiagnosticLog::Write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(error_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to say it: the line stays kept
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void DiagnosticLog::ScreenStarted(int terminal_fd, TitleSink title) {
  std::lock_guard lock(mutex_);
  on_screen_ = SameTerminal(error_fd_, terminal_fd);
  title_ = on_screen_ ? std::move(title) : TitleSink{};
}

void DiagnosticLog::ScreenEnded(bool drawn) {
  std::lock_guard lock(mutex_);
  if (!on_screen_) return;  // every line went to the error descriptor at once
  on_screen_ = false;
  title_ = {};
  // Held lines were never written; lines written before the screen started
  // were drawn over once a frame went out.
  for (Kept& kept : kept_) {
    if (!kept.written || drawn) Write(kept.line + "\n");
    kept.written = true;
  }
}

std::vector<std::string> DiagnosticLog::kept() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const Kept& kept : kept_) lines.push_back(kept.line);
  return lines;
}

DiagnosticLog& Diagnostics() {
  // Made on first use and only once, even when several threads get here together.
  static DiagnosticLog log(STDERR_FILENO);
  return log;
}

}  // namespace host
