// The device vanishing mid-stream and coming back: TEPLOTA_COM1 is a
// symlink to one pty's slave; that pty is closed (as an unplugged adapter
// goes), the symlink is turned to a new pty, and the readings go on. The
// program keeps running while the device is gone, logs the new device's
// readings, and ends with Alt-X as usual.

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture/device_link.h"
#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/terminal_modes.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;
using namespace std::chrono_literals;

TEST(FaultDeviceTest, VanishedDeviceComesBackAndLoggingGoesOn) {
  auto first = std::make_unique<testsupport::PtyPair>();
  testsupport::PtyPair second;
  const std::string link = (std::filesystem::temp_directory_path() / ("teplota-fault-device-" +
                                                                      std::to_string(getpid()))).string();
  e2e::PointLink(link, first->slave_path());
  LoggerRun run({.device = link, .redirections = "2> err.txt"});
  ASSERT_TRUE(run.WaitUntilListening(first->master()));
  const pid_t pid = run.Pid();
  ASSERT_GT(pid, 0);

  run.SendReadings(*first, 5000, 10);
  ASSERT_TRUE(run.WaitForReadingShown(5009)) << run.pane().Describe();

  // Unplugged: the name goes, and the pty with it. The name first: a freed
  // pty number is soon another test's device, which the program must not
  // find behind the old name and take.
  ASSERT_EQ(unlink(link.c_str()), 0);
  first.reset();
  // Noticed: the program says so on standard error.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return run.WorkFile("err.txt").value_or("").find(" vanished") != std::string::npos; }))
      << run.WorkFile("err.txt").value_or("");
  // Gone, the program runs on: it does not end, and keeps looking for the
  // device under its name (its loop does not spin on the closed line, which
  // the bridge's own tests count).
  EXPECT_FALSE(run.pane().session().ExitStatus().has_value()) << "the program ended without its device";

  // Plugged in again under the same name.
  e2e::PointLink(link, second.slave_path());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::HeldRaw(second.master()); })) << "the new device was never opened";
  run.SendReadings(second, 5010, 10);
  ASSERT_TRUE(run.WaitForReadingShown(5019)) << run.pane().Describe();

  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(5000, 20));
  EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(5000, 20));
  EXPECT_TRUE(run.pane().TerminalRestored());
  unlink(link.c_str());
}

// A pty named directly that vanishes is gone for good: the next pty that
// gets its number is another program's. The program says so, and never
// tries its name again.
TEST(FaultReusedPtyTest, APtyNamedDirectlyIsNeverOpenedAgain) {
  auto first = std::make_unique<testsupport::PtyPair>();
  LoggerRun run({.device = first->slave_path(), .redirections = "2> err.txt"});
  ASSERT_TRUE(run.WaitUntilListening(first->master()));
  run.SendReadings(*first, 6000, 5);
  ASSERT_TRUE(run.WaitForReadingShown(6004)) << run.pane().Describe();
  first.reset();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return run.WorkFile("err.txt").value_or("").find(" vanished") != std::string::npos; }));
  const std::string told = run.WorkFile("err.txt").value_or("");
  EXPECT_EQ(told.find("waiting for it to come back"), std::string::npos) << told;
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(6000, 5));
  EXPECT_TRUE(run.pane().TerminalRestored());
}

// Named through a link that is left as it was, a pty that vanished is gone
// too, whatever the link now leads to: here the link leads through a second
// link, which the test turns to another pty, as a reused pty number would
// make the old path lead to another program's pty. That pty is left alone;
// once the named link itself is pointed anew, the pty it names is taken.
TEST(FaultReusedPtyTest, APtyBehindALinkLeftAsItWasIsLeftAlone) {
  auto first = std::make_unique<testsupport::PtyPair>();
  testsupport::PtyPair other;
  testsupport::PtyPair plugged;
  const std::string base = (std::filesystem::temp_directory_path() /
                            ("teplota-fault-reused-" + std::to_string(getpid()))).string();
  const std::string named = base + ".named";
  const std::string inner = base + ".inner";
  e2e::PointLink(inner, first->slave_path());
  e2e::PointLink(named, inner);
  LoggerRun run({.device = named, .redirections = "2> err.txt"});
  ASSERT_TRUE(run.WaitUntilListening(first->master()));
  run.SendReadings(*first, 6000, 5);
  ASSERT_TRUE(run.WaitForReadingShown(6004)) << run.pane().Describe();

  first.reset();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return run.WorkFile("err.txt").value_or("").find(" vanished") != std::string::npos; }));
  // The old path leads to another pty now; the named link is as it was.
  e2e::PointLink(inner, other.slave_path());
  other.Type(e2e::Reading(7000) + "\r");
  // Some attempts go by (one every quarter second), then the named link
  // is pointed anew, at the adapter plugged in.
  std::this_thread::sleep_for(1s);
  e2e::PointLink(named, plugged.slave_path());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::LineAt19200(plugged.master()); }))
      << "the newly named pty was never opened";
  EXPECT_FALSE(testsupport::HeldRaw(other.master()) || e2e::LineAt19200(other.master())) << "the program took the other pty";
  run.SendReadings(plugged, 6005, 5);
  ASSERT_TRUE(run.WaitForReadingShown(6009)) << run.pane().Describe();
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(6000, 10));
  unlink(named.c_str());
  unlink(inner.c_str());
}

}  // namespace
