#include "host/terminal/terminal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <variant>

#include "tests/support/pty_pair.h"
#include "tests/support/terminal_modes.h"
#include "tests/support/test_terminal.h"

namespace {

using namespace std::chrono_literals;
using host::Terminal;
using testsupport::PtyPair;

using testsupport::ModeOf;
using testsupport::SameMode;

Terminal OpenOrFail(const PtyPair& pty, std::string_view type = "xterm-256color") {
  return testsupport::OpenTestTerminal(pty, type);
}

TEST(TerminalTest, RawWhileOpenAndRestoredExactlyAfterwards) {
  for (const bool explicit_close : {true, false}) {
    SCOPED_TRACE(explicit_close ? "Close()" : "destructor");
    PtyPair pty;
    // A mode a user might have: not the default, so that restoring the
    // default would not pass for restoring what was found.
    termios found = ModeOf(pty.slave());
    found.c_lflag |= ECHOCTL | ECHOKE;
    found.c_iflag |= IXANY;
    found.c_cc[VERASE] = 0x08;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &found), 0);
    found = ModeOf(pty.slave());
    {
      Terminal terminal = OpenOrFail(pty);
      const termios raw = ModeOf(pty.slave());
      EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
      EXPECT_EQ(raw.c_iflag & (IXON | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
      EXPECT_EQ(raw.c_cc[VMIN], 1);
      EXPECT_EQ(raw.c_cc[VTIME], 0);
      if (explicit_close) {
        terminal.Close();
        EXPECT_FALSE(terminal.is_open());
        EXPECT_TRUE(SameMode(ModeOf(pty.slave()), found));
      }
    }
    EXPECT_TRUE(SameMode(ModeOf(pty.slave()), found));
  }
}

TEST(TerminalTest, SizeComesFromTheTerminal) {
  struct Case {
    int columns, rows;
    host::TerminalSize expected;
  };
  for (const Case& c : {Case{100, 30, {100, 30}}, Case{132, 43, {132, 43}}, Case{0, 0, {80, 25}}}) {
    SCOPED_TRACE(c.columns);
    PtyPair pty(c.columns, c.rows);
    EXPECT_EQ(OpenOrFail(pty).size(), c.expected);
  }
}

TEST(TerminalTest, FailuresAreValuesWithPathAndReason) {
  struct Case {
    const char* path;
    int error_number;
    host::ErrorKind kind;
  };
  for (const Case& c : {Case{"/nonexistent/tty", ENOENT, host::ErrorKind::kNotFound},
                        Case{"/dev/null", ENOTTY, host::ErrorKind::kNotADevice}}) {
    SCOPED_TRACE(c.path);
    auto opened = Terminal::Open(c.path, "xterm");
    ASSERT_FALSE(opened);
    const host::Error& error = opened.error();
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.error_number, c.error_number);
    EXPECT_NE(error.message.find(c.path), std::string::npos) << error.message;
  }
}

// A process without a controlling terminal (a service, a CI job) gets an
// error to run headless with, not an exit.
TEST(TerminalTest, NoControllingTerminalIsAnErrorValue) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();  // a new session has no controlling terminal
    auto opened = Terminal::Open();
    _exit(!opened && opened.error().kind == host::ErrorKind::kNotFound && opened.error().error_number == ENXIO ? 0
                                                                                                           : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The bytes the terminal gets at Open and at Close, as the terminfo entries
// spell them: xterm's mode 1036 (Alt as Esc and the key) saved and set,
// then put back as saved, the attributes reset and the cursor shown. A
// mark written after each shows that nothing else came.
TEST(TerminalTest, OpenAsksForEscAltAndCloseGivesTheTerminalBack) {
  struct Case {
    const char* type;
    std::string at_open;
    std::string at_close;
  };
  const Case cases[] = {
      {"xterm-256color", "\x1b[?1036s\x1b[?1036h", "\x1b[?1036r\x1b(B\x1b[m\x1b[?12l\x1b[?25h"},
      {"screen", "\x1b[?1036s\x1b[?1036h", "\x1b[?1036r\x1b[m\x0f\x1b[34h\x1b[?25h"},
      {"dumb", "", ""},
  };
  constexpr std::string_view kMark = "|mark|";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    PtyPair pty;
    Terminal terminal = OpenOrFail(pty, c.type);
    ASSERT_EQ(write(pty.slave(), kMark.data(), kMark.size()), static_cast<ssize_t>(kMark.size()));
    EXPECT_EQ(pty.ReadUntil(kMark, 5s), c.at_open + std::string(kMark));
    terminal.Close();
    ASSERT_EQ(write(pty.slave(), kMark.data(), kMark.size()), static_cast<ssize_t>(kMark.size()));
    EXPECT_EQ(pty.ReadUntil(kMark, 5s), c.at_close + std::string(kMark));
  }
}

TEST(TerminalTest, WritesAndCloseAreBoundedWhenNobodyReads) {
  PtyPair pty;
  Terminal terminal = OpenOrFail(pty);
  const std::string block(4096, 'x');
  // Fill the terminal until it takes no more.
  host::WriteResult result;
  for (int i = 0; i < 1000 && result.outcome == host::WriteOutcome::kDone; ++i) {
    result = terminal.Write(block, Terminal::Clock::now() + 20ms);
  }
  ASSERT_EQ(result.outcome, host::WriteOutcome::kTimedOut);
  // A signalled wake-up ends a write at once.
  host::WakeEvent wake;
  wake.Signal();
  EXPECT_EQ(terminal.Write(block, std::nullopt, &wake).outcome, host::WriteOutcome::kWoken);
  auto closed = std::async(std::launch::async, [&] { terminal.Close(); });
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
}

}  // namespace
