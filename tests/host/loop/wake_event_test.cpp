// The wake event: a signal given before anyone waits is kept until taken,
// and one from another thread ends a poll that waits on it.

#include "host/loop/wake_event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

TEST(WakeEventTest, ASignalIsKeptUntilCleared) {
  const host::WakeEvent wake;
  ASSERT_TRUE(wake.valid()) << wake.error_number();
  EXPECT_FALSE(wake.Pending());
  EXPECT_FALSE(wake.Clear());
  wake.Signal();
  wake.Signal();
  // Looking does not take it; one Clear takes every signal so far.
  EXPECT_TRUE(wake.Pending());
  EXPECT_TRUE(wake.Pending());
  EXPECT_TRUE(wake.Clear());
  EXPECT_FALSE(wake.Pending());
  EXPECT_FALSE(wake.Clear());
}

// The poll has no limit: only the other thread's signal ends it.
TEST(WakeEventTest, ASignalFromAnotherThreadEndsAPoll) {
  const host::WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  std::thread signaller([&] { wake.Signal(); });
  pollfd entry{wake.fd(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, -1);
  signaller.join();
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(entry.revents & POLLIN);
  EXPECT_TRUE(wake.Clear());
}

}  // namespace
