// Syncs handed to io_uring when the ring refuses one: what it did not take
// must not come back as the outcome of a later sync of the same handle.

#include "host/dos/background_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

TEST(BackgroundSyncTest, ASyncTheRingRefusedIsNotALaterSyncsOutcome) {
  host::BackgroundSync sync;
  if (!sync.valid()) GTEST_SKIP() << "no io_uring here";
  testsupport::TempDir folder("teplota-background-sync");
  const std::string name = (folder.path() / "teplota.txt").string();
  const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "0123\r\n", 6), 6);
  // A pipe cannot be synced: its sync ends at once with EINVAL.
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);

  // A ring that only the thread that made it may use refuses another
  // thread's submission, leaving what it was given in the ring.
  bool refused_elsewhere = false;
  std::thread([&] { refused_elsewhere = !sync.Start(0, pipe_ends[0], host::UniqueFd()); }).join();
  if (!refused_elsewhere) {
    EXPECT_EQ(sync.Wait(0), EINVAL);
    GTEST_SKIP() << "this kernel's ring takes any thread's submissions";
  }
  EXPECT_FALSE(sync.Running(0));

  // The same handle's next sync, of the file, is durable and says so: the
  // pipe's refusal left behind never stands for it.
  ASSERT_TRUE(sync.Start(0, file, host::UniqueFd()));
  EXPECT_EQ(sync.Wait(0), std::optional<int>(0));
  EXPECT_EQ(sync.Take(0), std::nullopt);

  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ::close(file);
}

}  // namespace
