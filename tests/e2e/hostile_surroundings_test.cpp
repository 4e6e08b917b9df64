// The program among surroundings that do not cooperate, under a stream at
// the line rate: a terminal that never reads, a standard error nobody
// reads while the device vanishes and comes back, two ways out at the same
// moment, and a way out the instant after the start. Nothing it must do
// waits for any of them: every reading sent is logged, and it ends.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/fixture/device_link.h"
#include "tests/e2e/fixture/logger_run.h"
#include "tests/e2e/fixture/pane_program.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using e2e::LoggerRun;
using namespace std::chrono_literals;

// teplota in a session of its own whose controlling terminal is a pty the
// test holds and never reads, as a terminal whose window is frozen.
class StalledTerminalRun {
 public:
  explicit StalledTerminalRun(const std::string& device) {
    const std::string script = "cd '" + folder_.path().string() + "' && TERM=xterm-256color TEPLOTA_COM1='" +
                               device + "' TEPLOTA_COM2=none TEPLOTA_COM3=none TEPLOTA_COM4=none exec " +
                               TEPLOTA_BINARY + " < '" + terminal_.slave_path() + "' > '" +
                               terminal_.slave_path() + "' 2> err.txt";
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attributes);
  }
  ~StalledTerminalRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait(60s);
    }
  }

  pid_t pid() const { return pid_; }
  std::optional<std::string> File(const char* name) const { return e2e::ReadFileBytes(folder_.path() / name); }
  // Bytes the terminal holds that nobody read.
  int Unread() const {
    int unread = 0;
    return ioctl(terminal_.master(), FIONREAD, &unread) == 0 ? unread : -1;
  }
  // The exit status once the program has ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    testsupport::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    return status_;
  }

 private:
  testsupport::TempDir folder_{"teplota-stalled"};
  testsupport::PtyPair terminal_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// A terminal nobody reads fills up; the program goes on logging the stream
// as fast as it comes, and a break signal still ends it in good time.
TEST(HostileLineRateTest, AStalledTerminalUnderAFloodLosesNothing) {
  testsupport::PtyPair device;
  StalledTerminalRun run(device.slave_path());
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::LineAt19200(device.master()); }));
  constexpr int kFirst = 2000;
  constexpr int kCount = 1920;  // five seconds at the line rate
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    std::this_thread::sleep_until(start + i * e2e::kLineRateSpacing);
    device.Type(e2e::Reading(kFirst + i) + "\r");
  }
  EXPECT_GT(run.Unread(), 1000) << "the terminal took everything: it did not stall";
  // The last readings are taken, written out once the program is quiet.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return run.File("teplota.txt").value_or("").size() == e2e::ReadingFileLines(kFirst, kCount).size();
  })) << run.File("err.txt").value_or("");
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(10s), 255);
  EXPECT_EQ(run.File("teplota.txt"), e2e::ReadingFileLines(kFirst, kCount));
  EXPECT_EQ(run.File("prumtep.txt"), e2e::AverageFileLines(kFirst, kCount));
}

// Standard error is a pipe that is full and never read (a journal that has
// stopped reading). The device vanishes and comes back several times, each
// time a report for it: the reports wait, the logging goes on, and Alt-X
// ends the program.
TEST(HostileLineRateTest, AFullStandardErrorHoldsUpNothingWhileTheDeviceComesAndGoes) {
  testsupport::TempDir scratch{"teplota-stderr"};
  const std::string fifo = (scratch.path() / "errors").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  const std::string link = (scratch.path() / "thermometer").string();
  auto pty = std::make_unique<testsupport::PtyPair>();
  e2e::PointLink(link, pty->slave_path());
  LoggerRun run({.device = link, .redirections = "2> '" + fifo + "'"});
  ASSERT_TRUE(run.WaitUntilListening(pty->master()));
  int next = 100;
  for (int round = 0; round < 4; ++round) {
    run.SendReadings(*pty, next, 50, e2e::kLineRateSpacing);
    next += 50;
    ASSERT_TRUE(run.WaitForReadingShown(next - 1)) << run.pane().Describe();
    // Unplugged, and another one plugged in under the same name.
    auto fresh = std::make_unique<testsupport::PtyPair>();
    pty.reset();
    e2e::PointLink(link, fresh->slave_path());
    pty = std::move(fresh);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::LineAt19200(pty->master()); })) << run.pane().Describe();
  }
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(100, next - 100));
  close(filler);
  close(reader);
}

// Alt-X and SIGTERM at the same moment, mid-stream and the instant after
// the start: one of them ends the program, with its own exit code, the
// terminal and the device put back, the logs whole lines in order.
TEST(HostileLineRateTest, TwoWaysOutAtOnceEndTheProgramOnce) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const bool at_start = attempt % 2 == 1;
    LoggerRun run;
    if (at_start) {
      ASSERT_TRUE(run.pane().WaitForRows(e2e::BannerRows())) << run.pane().Describe();
    } else {
      ASSERT_TRUE(run.WaitUntilListening());
    }
    std::thread device;
    if (!at_start) {
      device = std::thread([&] { run.SendReadings(5000, 400, e2e::kLineRateSpacing); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
    run.pane().session().SendKeyNames({"M-x"});
    // Alt-X may have ended it already.
    const pid_t pid = run.Pid();
    ASSERT_TRUE(kill(pid, SIGTERM) == 0 || errno == ESRCH);
    const std::optional<int> status = run.pane().WaitForExit();
    if (device.joinable()) device.join();
    ASSERT_TRUE(status.has_value());
    // Alt-X's code or SIGTERM's; a SIGTERM that comes once Alt-X's way out
    // has put everything back ends the last wait with Alt-X's code.
    EXPECT_TRUE(*status == 0 || *status == 255) << *status;
    EXPECT_TRUE(run.pane().TerminalRestored());
    EXPECT_TRUE(run.DeviceRestored());
    const std::string logged = run.WorkFile("teplota.txt").value_or("");
    const int lines = static_cast<int>(std::count(logged.begin(), logged.end(), '\n'));
    EXPECT_EQ(logged, e2e::ReadingFileLines(5000, lines));
  }
}

}  // namespace
