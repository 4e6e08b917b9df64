// Commits that the program's thread starts without waiting for the disk:
// what they make durable, and that a sync's failure is still that file's
// write error, on a filesystem that refuses syncs.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "host/dos/posix_dos.h"
#include "tests/support/forgetful_disk.h"
#include "tests/support/wait_until.h"

namespace {

using testsupport::ForgetfulDisk;

// The started commit's outcome, asked for until it has one.
std::optional<std::uint16_t> OutcomeOf(host::PosixDos& dos, std::uint16_t handle) {
  std::optional<std::uint16_t> outcome;
  testsupport::WaitUntil([&] { return (outcome = dos.CommitOutcome(handle)).has_value(); });
  return outcome;
}

std::uint16_t Write(host::PosixDos& dos, std::uint16_t handle, std::string_view text) {
  const auto result = dos.WriteFile(handle, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(result.error, 0);
  return result.value;
}

TEST(BackgroundCommitTest, AStartedCommitMakesTheBytesAndTheNameDurable) {
  ForgetfulDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  host::PosixDos dos;
  const std::string name = disk.path() + "/teplota.txt";
  const auto opened = dos.OpenFileForWriting(name);
  ASSERT_EQ(opened.error, 0);
  EXPECT_EQ(Write(dos, opened.handle, "21.5\r\n"), 6);
  const std::uint16_t started = dos.StartCommit(opened.handle);
  if (started == 1) GTEST_SKIP() << "no io_uring here";
  ASSERT_EQ(started, 0);
  EXPECT_EQ(OutcomeOf(dos, opened.handle), std::uint16_t{0});
  // The file's bytes and its name in the folder, as a power cut finds them.
  EXPECT_NE(disk.Journal().find("fsync /teplota.txt"), std::string::npos) << disk.Journal();
  EXPECT_NE(disk.Journal().find("fsyncdir /"), std::string::npos) << disk.Journal();
  disk.Cut();
  EXPECT_EQ(disk.BackingFile("teplota.txt"), "21.5\r\n");
}

// A sync that fails is a failed write of its file, told by the outcome with
// the number a commit that waited would have given, and kept as the reason
// for a stop with that number.
struct RefusedSync {
  const char* error;
  std::uint16_t number;
  const char* reason;
};

void PrintTo(const RefusedSync& c, std::ostream* out) { *out << c.error; }

class BackgroundCommitRefusedTest : public ::testing::TestWithParam<RefusedSync> {};

TEST_P(BackgroundCommitRefusedTest, AFailedSyncIsTheFilesWriteError) {
  ForgetfulDisk disk({.fsync_error = GetParam().error});
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  host::PosixDos dos;
  const std::string name = disk.path() + "/prumtep.txt";
  const auto opened = dos.OpenFileForWriting(name);
  ASSERT_EQ(opened.error, 0);
  Write(dos, opened.handle, "21.5\r\n");
  const std::uint16_t started = dos.StartCommit(opened.handle);
  if (started == 1) GTEST_SKIP() << "no io_uring here";
  ASSERT_EQ(started, 0);
  EXPECT_EQ(OutcomeOf(dos, opened.handle), GetParam().number);
  EXPECT_EQ(dos.FileStopReason(static_cast<std::uint8_t>(GetParam().number)), name + ": " + GetParam().reason);
  // Told once: the next outcome is that of the next commit.
  EXPECT_EQ(dos.CommitOutcome(opened.handle), std::uint16_t{0});
}

INSTANTIATE_TEST_SUITE_P(Errors, BackgroundCommitRefusedTest,
                         ::testing::Values(RefusedSync{"EIO", 160, "Input/output error"},
                                           RefusedSync{"ENOSPC", 101, "No space left on device"}),
                         [](const auto& info) { return std::string(info.param.error); });

// A commit that waits, and a close, take a started commit's failure as
// their own: the system tells a failed writeback only once.
TEST(BackgroundCommitTest, ACommitOrACloseAfterAStartedOneGivesItsFailure) {
  ForgetfulDisk disk({.fsync_error = "EIO"});
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  host::PosixDos dos;
  const auto first = dos.OpenFileForWriting(disk.path() + "/teplota.txt");
  const auto second = dos.OpenFileForWriting(disk.path() + "/prumtep.txt");
  ASSERT_EQ(first.error, 0);
  ASSERT_EQ(second.error, 0);
  Write(dos, first.handle, "a\r\n");
  Write(dos, second.handle, "b\r\n");
  if (dos.StartCommit(first.handle) == 1) GTEST_SKIP() << "no io_uring here";
  ASSERT_EQ(dos.StartCommit(second.handle), 0);
  EXPECT_EQ(dos.CommitFile(first.handle), 160);
  EXPECT_EQ(dos.CloseFile(second.handle), 160);
  EXPECT_EQ(dos.CloseFile(first.handle), 0);
}

}  // namespace
