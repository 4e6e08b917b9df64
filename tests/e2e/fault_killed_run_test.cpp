// A run killed outright (SIGKILL, as by the kernel when memory runs out)
// while the device's other end stays open, as a pty's does: the next run,
// as the same ordinary user, takes the device at once and logs the next
// reading. Only root could open a pty that a dead run left in exclusive
// mode, so an ordinary user is what shows it.

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_modes.h"

namespace {

using e2e::LoggerRun;

TEST(FaultKilledRunTest, TheSameUserStartsAgainAtOnceOnAPtyKeptOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as nobody";
  testsupport::PtyPair device;
  ASSERT_EQ(chmod(device.slave_path().c_str(), 0666), 0);
  const testsupport::TempDir folder("teplota-killed");
  e2e::OpenToEveryone(folder.path().string());
  const e2e::Launch launch{.device = device.slave_path(), .setup = "", .work_directory = folder.path().string(),
                           .capture_errors = true, .as_nobody = true};
  {
    LoggerRun first(launch);
    ASSERT_TRUE(first.WaitUntilListening(device.master()));
    first.SendReadings(device, 7100, 3);
    ASSERT_TRUE(first.WaitForReadingShown(7102)) << first.pane().Describe();
    const pid_t pid = first.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(first.pane().WaitForExit().has_value()) << "the killed run never ended";
  }
  // The dead run never put the line back: slowed again here, so that the
  // next run is seen to set it.
  termios slow = testsupport::ModeOf(device.slave());
  cfsetispeed(&slow, B9600);
  cfsetospeed(&slow, B9600);
  ASSERT_EQ(tcsetattr(device.slave(), TCSANOW, &slow), 0);

  LoggerRun second(launch);
  ASSERT_TRUE(second.WaitUntilListening(device.master())) << second.StandardError();
  second.SendReadings(device, 7200, 5);
  ASSERT_TRUE(second.WaitForReadingShown(7204)) << second.pane().Describe();
  EXPECT_EQ(second.EndWithAltX(), 0);
  EXPECT_EQ(second.WorkFile("teplota.txt"), e2e::ReadingFileLines(7200, 5));
  EXPECT_EQ(second.StandardError(), "");
}

}  // namespace
