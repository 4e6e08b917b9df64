#pragma once
// The user's terminal as an object: the controlling terminal (/dev/tty, not
// the standard output, so redirecting the output does not divert the screen)
// opened for the renderer and the key reader, put into raw mode, and put
// back exactly as found when the object closes. The descriptor is
// non-blocking: every write waits in poll() with a bound, so a terminal that
// stops reading never holds a thread longer than its caller allows.

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/terminal/screen_output.h"
#include "host/terminal/terminfo.h"
#include "host/base/host_error.h"
#include "host/loop/wake_event.h"

namespace host {

struct TerminalSize {
  int columns = 80;
  int rows = 25;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

class Terminal final : public ScreenOutput {
 public:
  // The controlling terminal with the capabilities of $TERM, in the charset
  // of the user's locale. Without one (ENXIO from /dev/tty, kind kNotFound)
  // the error says so and the program runs headless: "cannot open
  // /dev/tty: No such device or address".
  static Result<Terminal> Open();
  // A given terminal device, terminal type and charset, e.g. a pty in a
  // test; the session gives the charset of the user's locale.
  static Result<Terminal> Open(const std::string& path, std::string_view term_type,
                               TerminalCharset charset = TerminalCharset::Utf8());

  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&& other) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() override;

  // Puts the terminal's Alt mode back as found, resets the attributes, shows the
  // cursor, restores the mode found at Open and closes; later calls do
  // nothing. Bounded even when nobody reads.
  void Close();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The size at Open; 80 x 25 when the terminal does not tell.
  TerminalSize size() const { return size_; }
  // The size now, after the window was resized; safe from any thread.
  TerminalSize CurrentSize() const;
  const TerminalCapabilities& capabilities() const { return capabilities_; }
  // What ends a line of plain text: a line feed where the terminal's output
  // processing adds the carriage return, else both.
  std::string_view line_end() const;

  // Writes bytes until all are taken, the wake event is signalled (it is not
  // cleared), or the deadline passes (none: no limit). A write that would
  // block waits in poll(), so only the calling thread ever waits.
  WriteResult Write(std::string_view bytes, std::optional<Clock::time_point> deadline,
                    const WakeEvent* wake = nullptr) const override;
  int descriptor() const override { return fd_; }

 private:
  Terminal(int fd, const termios& saved, TerminalSize size, TerminalCapabilities capabilities);

  int fd_ = -1;
  termios saved_{};
  TerminalSize size_;
  TerminalCapabilities capabilities_;
};

}  // namespace host
