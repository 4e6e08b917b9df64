// The device vanishing mid-stream and coming back: TEPLOTA_COM1 is a
// symlink to one pty's slave; that pty is closed (as an unplugged adapter
// goes), the symlink is turned to a new pty, and the readings go on. The
// program keeps running without spinning while the device is gone, logs
// the new device's readings, and ends with Alt-X as usual.

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture/device_link.h"
#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;
using namespace std::chrono_literals;

// Processor time a process has used, all its threads, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  const std::optional<std::string> stat = e2e::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stol(field);  // utime, stime
    if (index == 15) break;
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The program opens a line raw: canonical input off means it holds the pty.
bool HeldRaw(int master) {
  termios settings{};
  return tcgetattr(master, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
}

// The logger's speed on the line: the program has set it up.
bool AtLoggersSpeed(int master) {
  termios settings{};
  return tcgetattr(master, &settings) == 0 && cfgetispeed(&settings) == B19200;
}

TEST(FaultDeviceTest, VanishedDeviceComesBackWithoutSpinningAndLoggingGoesOn) {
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
  const double cpu_before = ProcessCpuSeconds(pid);
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const double cpu_used = ProcessCpuSeconds(pid) - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  // A busy loop would use about the whole wall time; an idle program almost none.
  EXPECT_LT(cpu_used, 0.2 * wall) << "processor time while the device was gone";
  EXPECT_FALSE(run.pane().session().ExitStatus().has_value()) << "the program ended without its device";

  // Plugged in again under the same name.
  e2e::PointLink(link, second.slave_path());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return HeldRaw(second.master()); })) << "the new device was never opened";
  run.SendReadings(second, 5010, 10);
  ASSERT_TRUE(run.WaitForReadingShown(5019)) << run.pane().Describe();

  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(5000, 20));
  EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(5000, 20));
  EXPECT_TRUE(run.pane().TerminalRestored());
  unlink(link.c_str());
}

// A pty that vanishes is gone for good: the next pty that gets its number
// is another program's, whether the program named the pty itself or a link
// that still points at that number. The reused pty is left alone, and the
// program goes on without a device until Alt-X.
class FaultReusedPtyTest : public ::testing::TestWithParam<bool> {};

TEST_P(FaultReusedPtyTest, APtyOnTheVanishedOnesNumberIsLeftAlone) {
  const bool through_link = GetParam();
  auto first = std::make_unique<testsupport::PtyPair>();
  const std::string number_path = first->slave_path();
  const std::string link = (std::filesystem::temp_directory_path() /
                            ("teplota-fault-reused-" + std::to_string(getpid()))).string();
  if (through_link) e2e::PointLink(link, number_path);
  LoggerRun run({.device = through_link ? link : number_path});
  ASSERT_TRUE(run.WaitUntilListening(first->master()));
  run.SendReadings(*first, 6000, 5);
  ASSERT_TRUE(run.WaitForReadingShown(6004)) << run.pane().Describe();

  first.reset();
  // Ptys until one gets the vanished one's number, which comes free once
  // the program has let go of it.
  std::vector<std::unique_ptr<testsupport::PtyPair>> others;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    others.push_back(std::make_unique<testsupport::PtyPair>());
    return others.back()->slave_path() == number_path || others.size() >= 2000;
  }));
  ASSERT_EQ(others.back()->slave_path(), number_path) << "no pty got the number again";
  const testsupport::PtyPair& reused = *others.back();
  reused.Type(e2e::Reading(6005) + "\r");

  // A reopen would come every quarter second: none in two seconds.
  EXPECT_FALSE(testsupport::WaitUntil([&] { return HeldRaw(reused.master()) || AtLoggersSpeed(reused.master()); },
                                std::chrono::milliseconds(2000)))
      << "the program took the new pty";
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(6000, 5));
  EXPECT_TRUE(run.pane().TerminalRestored());
  unlink(link.c_str());
}

INSTANTIATE_TEST_SUITE_P(Names, FaultReusedPtyTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ThroughALinkLeftInPlace" : "NamedDirectly");
                         });

}  // namespace
