// The host session puts the terminal and the serial device back as it found
// them on every way out: a program that ends the process itself, whatever
// its exit code, a program that returns, and a session that ends without
// running one. While the program runs, both are in raw mode.

#include "host/host_session.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "machine/pc.h"
#include "tests/support/pty_pair.h"
#include "tests/support/terminal_modes.h"

namespace {

using testsupport::PtyPair;

using testsupport::ModeOf;
using testsupport::SameMode;

// What the child's program found: both lines in raw mode, canonical input off.
bool BothRaw() {
  // The programs under test are plain functions that cannot reach the fixture, so the paths come
  // through the environment, which the child inherits.
  for (const char* variable : {"TEST_TERMINAL", "TEST_DEVICE"}) {
    // O_NOCTTY keeps the opened line from becoming the controlling terminal, and O_NONBLOCK keeps
    // open from waiting for a carrier.
    const int fd = open(std::getenv(variable), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool raw = (ModeOf(fd).c_lflag & ICANON) == 0;
    close(fd);
    if (!raw) return false;
  }
  return true;
}

// The exit code for a line found not raw. It must differ from every code the ways out expect, now
// 0 and 5, or the parent could not tell the failure apart.
constexpr int kNotRaw = 3;

struct WayOut {
  const char* name;
  host::Program program;
  int exit_code;
};

// Lets GoogleTest show a case by its name instead of its bytes.
void PrintTo(const WayOut& way, std::ostream* out) { *out << way.name; }

class HostSessionTest : public testing::Test {
 protected:
  host::SessionSettings Settings() const {
    host::SessionSettings settings;
    settings.terminal = terminal_.slave_path();
    settings.term_type = "xterm-256color";
    // ports[0] is port 1, the one that uart(1) returns.
    settings.ports[0] = {host::SerialLineKind::kDevice, device_.slave_path()};
    return settings;
  }

  PtyPair terminal_;
  PtyPair device_;
  // Members are initialised in the order they are declared, so the modes are read once the
  // terminals exist and before a test can start a session. Moved above the pairs, these two would
  // read from objects not yet made.
  const termios terminal_found_ = ModeOf(terminal_.slave());
  const termios device_found_ = ModeOf(device_.slave());
};

class HostSessionWayOutTest : public HostSessionTest, public testing::WithParamInterface<WayOut> {};

TEST_P(HostSessionWayOutTest, PutsTheTerminalAndTheDeviceBackOnTheWayOut) {
  setenv("TEST_TERMINAL", terminal_.slave_path().c_str(), 1);
  setenv("TEST_DEVICE", device_.slave_path().c_str(), 1);
  // The session runs in a child because the program ends its whole process. The parent keeps both
  // terminals open and can compare their modes afterwards.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    host::HostSession session(Settings());
    // Run has to end the process even for a program that returns. If it came back, the child would
    // go on into the parent's checks below.
    session.Run(GetParam().program);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), GetParam().exit_code);
  EXPECT_TRUE(SameMode(terminal_found_, ModeOf(terminal_.slave()))) << "the terminal";
  EXPECT_TRUE(SameMode(device_found_, ModeOf(device_.slave()))) << "the device";
}

// BothRaw is evaluated before EndProcess is entered, so it sees the modes of the running program
// and not those already put back.
void EndsTheProcess(const host::ProgramEnvironment&) { pc::EndProcess(BothRaw() ? 0 : kNotRaw); }
void EndsWithAnError(const host::ProgramEnvironment&) { pc::EndProcess(BothRaw() ? 5 : kNotRaw); }
void Returns(const host::ProgramEnvironment&) {
  if (!BothRaw()) pc::EndProcess(kNotRaw);
}

INSTANTIATE_TEST_SUITE_P(Ways, HostSessionWayOutTest,
                         testing::Values(WayOut{"EndsTheProcess", EndsTheProcess, 0},
                                         WayOut{"EndsWithAnError", EndsWithAnError, 5},
                                         WayOut{"Returns", Returns, 0}),
                         [](const testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

TEST_F(HostSessionTest, EndingWithoutARunPutsBothBackToo) {
  {
    // The inner block ends the session, so its destructor has run before the modes are compared
    // with those found.
    host::HostSession session(Settings());
    EXPECT_NE(session.ports().uart(1), nullptr) << "the device was not opened";
    // Without this check, a session that never touched the terminal would pass the comparison
    // below.
    EXPECT_FALSE(SameMode(terminal_found_, ModeOf(terminal_.slave()))) << "the terminal was not taken";
  }
  EXPECT_TRUE(SameMode(terminal_found_, ModeOf(terminal_.slave()))) << "the terminal";
  EXPECT_TRUE(SameMode(device_found_, ModeOf(device_.slave()))) << "the device";
}

}  // namespace
