#pragma once
// The program's terminal class opened on a test's pty, for the terminal
// room's tests (header only: the support library does not use the host).

#include <stdexcept>
#include <string_view>

#include "host/terminal/terminal.h"
#include "tests/support/pty_pair.h"

namespace testsupport {

// The pty's slave as the program's terminal of the given type; throws with
// the reason when it cannot be opened.
inline host::Terminal OpenTestTerminal(const PtyPair& pty, std::string_view type = "xterm-256color",
                                       host::TerminalCharset charset = host::TerminalCharset::Utf8()) {
  auto opened = host::Terminal::Open(pty.slave_path(), type, charset);
  if (!opened) throw std::runtime_error(opened.error().message);
  return std::move(opened).value();
}

}  // namespace testsupport
