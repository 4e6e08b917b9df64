// The queue on the disk: messages kept in order across runs, gone once
// acknowledged, a record cut short by a crash ending the queue, the oldest
// dropped at the limit without losing the newest, space given back, and a
// file it cannot or must not use refused and left as it was. Real files in
// a folder of the test's own.

#include "host/mqtt/mqtt_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using host::MqttMessage;
using host::MqttQueue;

MqttMessage Numbered(int number, std::size_t padding = 40) {
  // Each seventh message is retained, so a flag lost or mixed up in the file shows when messages
  // are compared.
  return {"lab/t1/reading", "{\"n\":" + std::to_string(number) + ",\"pad\":\"" + std::string(padding, 'x') + "\"}",
          number % 7 == 0};
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two int arguments choose this overload, as an exact match beats the conversion to size_t.
// Numbered(5, 3) is thus messages 5, 6 and 7, not message 5 with a padding of 3.
std::vector<MqttMessage> Numbered(int first, int count) {
  std::vector<MqttMessage> messages;
  for (int i = first; i < first + count; ++i) messages.push_back(Numbered(i));
  return messages;
}

class MqttQueueTest : public testing::Test {
 protected:
  MqttQueue Open(std::uint64_t limit = 1 << 20) {
    auto opened = MqttQueue::Open(path_, limit);
    // A function that returns a value cannot use ASSERT. The exception ends the test, and
    // GoogleTest reports it as a failure.
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(opened).value();
  }
  static void Append(MqttQueue& queue, const std::vector<MqttMessage>& messages) {
    const auto kept = queue.Append(messages);
    // ASSERT leaves this helper only, so the calling test goes on after a failure.
    ASSERT_TRUE(kept) << kept.error().message;
  }
  // What the queue keeps, read back from the file.
  static std::vector<MqttMessage> Kept(const MqttQueue& queue) {
    std::vector<MqttMessage> kept;
    for (const MqttQueue::Entry& entry : queue.entries()) {
      auto message = queue.Load(entry);
      EXPECT_TRUE(message) << message.error().message;
      if (message) kept.push_back(message.value());
    }
    return kept;
  }
  std::uintmax_t FileSize() const { return std::filesystem::file_size(path_); }

  testsupport::TempDir folder_{"teplota-mqtt-queue"};
  // Built from folder_, which therefore has to be declared before it.
  std::string path_ = (folder_.path() / "teplota-mqtt.queue").string();
};

TEST_F(MqttQueueTest, KeepsMessagesInOrderAcrossRuns) {
  {
    // The block closes the queue before it is opened again. A second opening while the first is
    // alive would be refused.
    MqttQueue queue = Open();
    EXPECT_EQ(queue.recovered(), 0u);
    Append(queue, Numbered(0, 1));
    Append(queue, Numbered(1, 30));
    // The two extremes, an empty payload and one far longer than the rest, bring the count to 1 +
    // 30 + 2 = 33.
    Append(queue, {{"t", "", false}, {"x/y", std::string(3000, 'z'), true}});
    EXPECT_TRUE(queue.unsynced());
    ASSERT_TRUE(queue.Sync());
    EXPECT_FALSE(queue.unsynced());
    EXPECT_EQ(Kept(queue).size(), 33u);
  }
  MqttQueue again = Open();
  std::vector<MqttMessage> expected = Numbered(0, 31);
  expected.push_back({"t", "", false});
  expected.push_back({"x/y", std::string(3000, 'z'), true});
  EXPECT_EQ(again.recovered(), 33u);
  EXPECT_EQ(Kept(again), expected);
  EXPECT_FALSE(again.damaged());
}

TEST_F(MqttQueueTest, AcknowledgedMessagesGoOnceEveryOlderOneHasGone) {
  {
    MqttQueue queue = Open();
    Append(queue, Numbered(0, 10));
    const auto entries = queue.entries();
    queue.Acknowledge(entries[0].position);
    queue.Acknowledge(entries[1].position);
    queue.Acknowledge(entries[3].position);  // before 2: kept until 2 goes
    queue.Acknowledge(entries[3].position + 1);  // no message starts there
    // Only 0 and 1 have gone. Message 3 is acknowledged but still counts, because 2 before it is
    // not.
    EXPECT_EQ(queue.entries().size(), 8u);
    ASSERT_TRUE(queue.Sync(true));
  }
  MqttQueue again = Open();
  // Message 3 is back after the reopening: an acknowledgement that waits for an older message does
  // not outlive the run, so 3 would be sent again.
  EXPECT_EQ(Kept(again), Numbered(2, 8));
  again.Acknowledge(again.entries()[0].position);
  EXPECT_EQ(Kept(again), Numbered(3, 7));
}

TEST_F(MqttQueueTest, ARecordCutShortOrDamagedEndsTheQueueAndIsWrittenOver) {
  std::vector<MqttQueue::Entry> entries;
  {
    MqttQueue queue = Open();
    Append(queue, Numbered(0, 6));
    ASSERT_TRUE(queue.Sync());
    // Copied, as the positions are needed after the queue has been closed.
    entries.assign(queue.entries().begin(), queue.entries().end());
  }
  // A crash in the middle of writing the last record.
  std::filesystem::resize_file(path_, MqttQueue::kDataStart + entries[5].position + entries[5].length / 2);
  {
    MqttQueue queue = Open();
    EXPECT_EQ(Kept(queue), Numbered(0, 5));
  }
  // A byte of the fourth record's payload changed.
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Positions count from the end of the header, so kDataStart is added for the place in the
    // file. The record keeps its length, and just its content no longer fits.
    file.seekp(static_cast<std::streamoff>(MqttQueue::kDataStart + entries[3].position + entries[3].length - 3));
    file.put('#');
  }
  {
    MqttQueue queue = Open();
    // The fifth message is whole, but it lies behind the damaged fourth, so it goes too.
    EXPECT_EQ(Kept(queue), Numbered(0, 3));
    Append(queue, Numbered(100, 2));
    ASSERT_TRUE(queue.Sync());
  }
  // Opened once more to see that the old fifth record does not turn up again behind the two new
  // ones.
  MqttQueue again = Open();
  std::vector<MqttMessage> expected = Numbered(0, 3);
  for (const MqttMessage& m : Numbered(100, 2)) expected.push_back(m);
  EXPECT_EQ(Kept(again), expected);
}

TEST_F(MqttQueueTest, AtTheLimitTheOldestGoFirstAndTheNewestStayInOrder) {
  constexpr std::uint64_t kLimit = 16 << 10;
  // Topic and payload take about 72 bytes, so 600 messages are some 43,000 bytes and go round a
  // ring of 16 KiB more than twice.
  constexpr int kCount = 600;
  std::vector<MqttMessage> kept;
  {
    MqttQueue queue = Open(kLimit);
    for (int i = 0; i < kCount; ++i) {
      Append(queue, {Numbered(i)});
      // Syncs now and then, so that most messages are added, and old ones dropped, between two
      // syncs.
      if (i % 25 == 0) {
        ASSERT_TRUE(queue.Sync());
      }
    }
    ASSERT_TRUE(queue.Sync());
    kept = Kept(queue);
    EXPECT_EQ(queue.dropped(), kCount - kept.size());
    EXPECT_LE(FileSize(), kLimit);
  }
  // The newest ones, every one of them, in order.
  ASSERT_GT(kept.size(), 50u);
  // The numbers are counted back from the end: with 200 kept, the first must be 400.
  const int first = kCount - static_cast<int>(kept.size());
  EXPECT_EQ(kept, Numbered(first, static_cast<int>(kept.size())));
  MqttQueue again = Open(kLimit);
  EXPECT_EQ(Kept(again), kept);
}

// The program killed (every write made, nothing more) after messages were
// acknowledged without the header moving on the disk and new ones wrote
// over their place in the ring: those kept before are all found again.
TEST_F(MqttQueueTest, WritingOverAcknowledgedRecordsKeepsTheOnesAfterThem) {
  constexpr std::uint64_t kLimit = 16 << 10;
  std::vector<MqttMessage> expected;
  {
    MqttQueue queue = Open(kLimit);
    Append(queue, Numbered(0, 100));
    ASSERT_TRUE(queue.Sync());
    ASSERT_LT(FileSize(), kLimit);  // not yet round the ring
    const auto entries = queue.entries();
    for (int i = 0; i < 90; ++i) queue.Acknowledge(entries[static_cast<std::size_t>(i)].position);
    // Round the ring, over the first records, with no sync after it.
    Append(queue, Numbered(100, 40));
    // The acknowledged records gave enough room, so nothing unsent had to go: the last 10 old
    // messages and the 40 new ones are expected.
    EXPECT_EQ(queue.dropped(), 0u);
    // Taken from the running queue, so the reopened one is measured against what this one still
    // held.
    expected = Kept(queue);
  }
  MqttQueue again = Open(kLimit);
  std::vector<MqttMessage> kept = Kept(again);
  // The sizes are compared first and end the test, which spares a long print of both lists.
  ASSERT_EQ(kept.size(), expected.size());
  EXPECT_EQ(kept, expected);
}

TEST_F(MqttQueueTest, AnEmptyQueueStartsAgainAtTheFrontAndGivesItsSpaceBack) {
  {
    MqttQueue queue = Open();
    for (int i = 0; i < 2000; ++i) {
      Append(queue, {Numbered(i)});
      // Each message is acknowledged before the next is added, so the last entry is also the only
      // one.
      queue.Acknowledge(queue.entries().back().position);
      if (i % 100 == 0) {
        ASSERT_TRUE(queue.Sync());
      }
    }
    ASSERT_TRUE(queue.Sync());
    // Without starting again at the front, 2000 messages would fill well over 100,000 bytes. The
    // 200 leave room for a record that goes past the rewind distance.
    EXPECT_LT(FileSize(), MqttQueue::kDataStart + MqttQueue::kRewindDistance + 200);
    Append(queue, Numbered(5000, 3));
    ASSERT_TRUE(queue.Sync());
  }
  MqttQueue again = Open();
  EXPECT_EQ(Kept(again), Numbered(5000, 3));
  // Walks a copy, because Acknowledge() removes entries from the list itself.
  for (const auto& entry : std::vector(again.entries().begin(), again.entries().end())) again.Acknowledge(entry.position);
  ASSERT_TRUE(again.Sync(true));
  EXPECT_EQ(FileSize(), MqttQueue::kDataStart + 0);
}

TEST_F(MqttQueueTest, ANewLimitComesOnceTheQueueIsEmpty) {
  {
    MqttQueue queue = Open(1 << 20);
    Append(queue, Numbered(0, 10));
    ASSERT_TRUE(queue.Sync());
  }
  MqttQueue smaller = Open(16 << 10);
  // The file still holds messages laid out for the old ring, so its capacity wins over the limit
  // just asked for. The header is not part of the capacity.
  EXPECT_EQ(smaller.capacity(), (1u << 20) - MqttQueue::kDataStart);
  EXPECT_EQ(Kept(smaller), Numbered(0, 10));
  for (const auto& entry : std::vector(smaller.entries().begin(), smaller.entries().end())) {
    smaller.Acknowledge(entry.position);
  }
  ASSERT_TRUE(smaller.Sync(true));
  // Empty and synced, the queue takes over the 16 KiB without being opened again.
  EXPECT_EQ(smaller.capacity(), (16u << 10) - MqttQueue::kDataStart);
  Append(smaller, Numbered(10, 1));
  ASSERT_TRUE(smaller.Sync());
}

TEST_F(MqttQueueTest, WhatItCannotOrMustNotUseIsRefusedAndLeftAsItWas) {
  {
    // Stays open during the second attempt, as the file is in use only as long as this object
    // lives.
    MqttQueue first = Open();
    const auto second = MqttQueue::Open(path_, 1 << 20);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, host::ErrorKind::kBusy);
    EXPECT_EQ(second.error().message, path_ + ": in use by another program");
  }
  const struct {
    const char* name;
    std::string setup;  // shell lines in the folder
    std::string why;
  } cases[] = {
      {"Fifo", "mkfifo q", "not a regular file"},
      {"Folder", "mkdir q", ""},  // opened for writing it fails with EISDIR
      {"ReadOnly", "printf x > q; chmod 444 q", "read-only (no write permission)"},
      {"SomeoneElses", "printf 'a file of the user' > q", "not a queue of teplota's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folder_.path() / c.name;
    std::filesystem::create_directory(folder);
    ASSERT_EQ(std::system(("cd '" + folder + "' && " + c.setup).c_str()), 0);
    const std::string path = folder + "/q";
    const auto found = std::filesystem::status(path).type();
    // Reads regular files alone: opening the FIFO for reading would wait for a writer that never
    // comes.
    const std::string before = std::filesystem::is_regular_file(path) ? ReadText(path) : "";
    const auto opened = MqttQueue::Open(path, 1 << 20);
    ASSERT_FALSE(opened);
    // An empty reason accepts whatever follows the path, since the folder's error text comes from
    // the system.
    EXPECT_NE(opened.error().message.find(path + ": " + c.why), std::string::npos) << opened.error().message;
    EXPECT_EQ(std::filesystem::status(path).type(), found);
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(ReadText(path), before);
    }
  }
}

TEST_F(MqttQueueTest, ADamagedHeaderStartsAnEmptyQueue) {
  {
    MqttQueue queue = Open();
    Append(queue, Numbered(0, 5));
    ASSERT_TRUE(queue.Sync());
  }
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 17 lies in the header, before the records, so the five messages themselves stay whole.
    file.seekp(17);
    file.put('\x7F');
  }
  {
    MqttQueue queue = Open();
    EXPECT_TRUE(queue.damaged());
    // Without a valid header the records cannot be placed, so none is recovered even though their
    // bytes are intact.
    EXPECT_TRUE(queue.entries().empty());
    Append(queue, Numbered(9, 1));
    ASSERT_TRUE(queue.Sync());
  }
  // The new message is found again, so the queue wrote a valid header over the damaged one. The
  // temporary queue lives until the comparison is done.
  EXPECT_EQ(Kept(Open()), Numbered(9, 1));
}

}  // namespace
