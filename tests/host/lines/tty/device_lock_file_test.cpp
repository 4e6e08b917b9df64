/*
 * Checks how a serial device's lock file is named, read and judged, and that opening a device
 * respects it. The first tests take the name and the contents apart from any device. The later
 * ones write real lock files holding the id of a dead process, of this one or of its parent, and
 * look at who counts as the holder.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/lines/tty/device_lock_file.h"
#include "host/lines/tty/tty_device.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using host::FindDeviceLockHolder;

struct NameCase {
  const char* node;
  const char* lock_name;
};

TEST(DeviceLockFile, NamesTheLockFileAfterTheNodeBelowDev) {
  // Slashes below /dev turn into underscores, as in pts_3, while a doubled slash adds none. An
  // empty name means the path has no lock file: it lies outside /dev or names no node.
  for (const NameCase& c : {NameCase{"/dev/ttyUSB0", "LCK..ttyUSB0"}, NameCase{"/dev/ttyS1", "LCK..ttyS1"},
                            NameCase{"/dev/pts/3", "LCK..pts_3"}, NameCase{"/dev//ttyACM0", "LCK..ttyACM0"},
                            NameCase{"/tmp/ttyUSB0", ""}, NameCase{"/dev/", ""}}) {
    EXPECT_EQ(host::DeviceLockName(c.node), c.lock_name) << c.node;
  }
}

struct ContentsCase {
  std::string contents;
  std::optional<pid_t> pid;
};

TEST(DeviceLockFile, ReadsTheProcessAsTextOrAsABinaryInt) {
  // The raw bytes are copied with an explicit length because 4321 contains zero bytes, which would
  // end a C string early. The text "1234" is as long as a four-byte int, so length alone can't
  // tell the two forms apart.
  const int binary = 4321;
  const std::string binary_text(reinterpret_cast<const char*>(&binary), sizeof binary);
  for (const ContentsCase& c : {ContentsCase{"      1234\n", 1234}, ContentsCase{"1234", 1234},
                                ContentsCase{"  77 \r\n", 77}, ContentsCase{binary_text, 4321},
                                ContentsCase{"", std::nullopt}, ContentsCase{"12ab\n", std::nullopt},
                                ContentsCase{"0\n", std::nullopt}, ContentsCase{"-5\n", std::nullopt},
                                ContentsCase{"99999999999\n", std::nullopt}, ContentsCase{"garbage", std::nullopt}}) {
    EXPECT_EQ(host::LockFileProcess(c.contents), c.pid) << '"' << c.contents << '"';
  }
}

// Opening the stream truncates the file, so a later call replaces the earlier process id. The
// temporary stream is closed at the end of the statement, so the text is in the file before the
// caller goes on.
void WriteLock(const fs::path& file, pid_t pid) { std::ofstream(file) << "      " << pid << "\n"; }

// A process id that was a process and is no more.
pid_t DeadProcess() {
  // The child must be reaped with waitpid: until then it is a zombie and its id still counts as
  // existing. It leaves by _exit so that it runs none of the test program's exit handlers.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(DeviceLockFile, OnlyALiveProcessOtherThanThisOneHoldsTheDevice) {
  const testsupport::TempDir first("lock-first");
  const testsupport::TempDir second("lock-second");
  const std::array<fs::path, 2> folders{first.path(), second.path()};
  EXPECT_FALSE(FindDeviceLockHolder("/dev/ttyUSB0", folders)) << "no lock file";

  WriteLock(first.path() / "LCK..ttyUSB0", DeadProcess());
  EXPECT_FALSE(FindDeviceLockHolder("/dev/ttyUSB0", folders)) << "a stale lock file";
  WriteLock(first.path() / "LCK..ttyUSB0", getpid());
  EXPECT_FALSE(FindDeviceLockHolder("/dev/ttyUSB0", folders)) << "this program's own";

  // The parent lives as long as this test, and in the second folder too.
  WriteLock(second.path() / "LCK..ttyUSB0", getppid());
  // The first folder still has a file with this process's own id, so the search must go on past a
  // file that doesn't count.
  const auto holder = FindDeviceLockHolder("/dev/ttyUSB0", folders);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->process, getppid());
  EXPECT_EQ(holder->lock_file, second.path() / "LCK..ttyUSB0");
  EXPECT_FALSE(FindDeviceLockHolder("/dev/ttyUSB1", folders)) << "another device's lock";
}

TEST(DeviceLockFile, ALiveLockFileInRunLockRefusesTheDevice) {
  testsupport::PtyPair pair;
  const fs::path lock = fs::path("/run/lock") / host::DeviceLockName(pair.slave_path());
  {
    std::ofstream out(lock);
    if (!out) GTEST_SKIP() << "cannot write " << lock << " (only root or group lock may)";
    out << "      " << getppid() << "\n";
  }
  const auto opened = host::TtyDevice::Open(pair.slave_path());
  const auto stale_pid = DeadProcess();
  WriteLock(lock, stale_pid);
  const auto after_stale = host::TtyDevice::Open(pair.slave_path());
  // Both opens are done and the file is removed before the first ASSERT, which would leave the
  // test and the lock file behind in a shared system folder.
  fs::remove(lock);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, host::ErrorKind::kBusy);
  EXPECT_EQ(opened.error().message, "cannot open " + pair.slave_path() + ": in use by another program (process " +
                                        std::to_string(getppid()) + ", " + lock.string() + ")");
  EXPECT_TRUE(after_stale) << "a stale lock file refused the device";
}

}  // namespace
