// The queue on the disk: readings kept in order across runs with their
// seqs, gone once acknowledged, seq going on across runs and crashes, a
// damaged record costing only itself (told exactly), a file that is no
// queue set aside, the oldest dropped at the limit (a lowered one too),
// space given back, a queue of the first layout carried over, and a file
// it must not use refused and left as it was. Real files in a folder of
// the test's own.

#include "host/mqtt/mqtt_queue.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/forgetful_disk.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_dir.h"

namespace host {

void PrintTo(const QueuedReading& reading, std::ostream* out) {
  *out << (reading.kind == machine::ReadingKind::kAverage ? "average " : "reading ") << reading.seq << " "
       << reading.payload.substr(0, 12);
}

}  // namespace host

namespace {

using host::MqttQueue;
using host::QueuedReading;
using machine::ReadingKind;

// Reading number `number`, every seventh an average, with the seq the
// queue gives it when it took every reading from number 0 on.
QueuedReading Numbered(int number, std::size_t padding = 40) {
  return {number % 7 == 0 ? ReadingKind::kAverage : ReadingKind::kReading,
          "{\"n\":" + std::to_string(number) + ",\"pad\":\"" + std::string(padding, 'x') + "\"}",
          static_cast<std::uint64_t>(number) + 1};
}

std::vector<QueuedReading> Numbered(int first, int count) {
  std::vector<QueuedReading> readings;
  for (int i = first; i < first + count; ++i) readings.push_back(Numbered(i));
  return readings;
}

std::vector<QueuedReading> Joined(std::vector<QueuedReading> a, const std::vector<QueuedReading>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The file's bytes, changed in place.
void Patch(const std::string& path, std::uint64_t at, std::string_view bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Little(std::uint64_t value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i) text += static_cast<char>(value >> (8 * i));
  return text;
}

// CRC-32 (IEEE 802.3), bit by bit: the test's own.
std::uint32_t Crc(std::string_view bytes, std::uint32_t crc = 0) {
  crc = ~crc;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// The header's fields, as the file lays them out.
constexpr std::uint64_t kCapacityAt = 8, kCountAt = 24, kNextSeqAt = 32, kCeilingAt = 40, kBootAt = 48,
                        kHeaderCrcAt = 64;

std::uint64_t HeaderField(const std::string& path, std::uint64_t at) {
  const std::string text = ReadText(path);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(text[at + static_cast<std::uint64_t>(i)]);
  return value;
}

// A header field set, with the header's CRC made right again.
void PatchHeader(const std::string& path, std::uint64_t at, std::string_view bytes) {
  Patch(path, at, bytes);
  Patch(path, kHeaderCrcAt, Little(Crc(ReadText(path).substr(0, kHeaderCrcAt)), 4));
}

// A record's field set, with the record's CRC (of its position and length,
// then all after the CRC) made right again.
void PatchRecord(const std::string& path, std::uint64_t at, std::uint32_t length, std::uint64_t field,
                 std::string_view bytes) {
  Patch(path, at + field, bytes);
  const std::string record = ReadText(path).substr(at, length);
  Patch(path, at + 12, Little(Crc(record.substr(16), Crc(record.substr(0, 12))), 4));
}

class MqttQueueTest : public testing::Test {
 protected:
  MqttQueue Open(std::uint64_t limit = 1 << 20) { return OpenAt(path_, limit); }
  static MqttQueue OpenAt(const std::string& path, std::uint64_t limit = 1 << 20) {
    auto opened = MqttQueue::Open(path, limit);
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(opened).value();
  }
  static void Append(MqttQueue& queue, const std::vector<QueuedReading>& readings) {
    const auto kept = queue.Append(readings);
    ASSERT_TRUE(kept) << kept.error().message;
  }
  // What the queue keeps, read back from the file.
  static std::vector<QueuedReading> Kept(const MqttQueue& queue) {
    std::vector<QueuedReading> kept;
    for (const MqttQueue::Entry& entry : queue.entries()) {
      auto reading = queue.Load(entry);
      EXPECT_TRUE(reading) << reading.error().message;
      if (reading) kept.push_back(reading.value());
    }
    return kept;
  }
  static std::string Notices(const MqttQueue& queue) {
    std::string all;
    for (const std::string& notice : queue.notices()) all += notice + "\n";
    return all;
  }
  std::uintmax_t FileSize() const { return std::filesystem::file_size(path_); }

  testsupport::TempDir folder_{"teplota-mqtt-queue"};
  // Built from folder_, which therefore has to be declared before it.
  std::string path_ = (folder_.path() / "teplota-mqtt.queue").string();
};

TEST_F(MqttQueueTest, KeepsReadingsInOrderWithTheirSeqsAcrossRuns) {
  const QueuedReading big{ReadingKind::kAverage, "{\"x\":\"" + std::string(3000, 'z') + "\"}", 32};
  {
    MqttQueue queue = Open();
    EXPECT_EQ(queue.recovered(), 0u);
    Append(queue, Numbered(0, 1));
    Append(queue, Numbered(1, 30));
    Append(queue, {big});
    EXPECT_TRUE(queue.unsynced());
    ASSERT_TRUE(queue.Sync());
    EXPECT_FALSE(queue.unsynced());
    EXPECT_EQ(Kept(queue).size(), 32u);
  }
  MqttQueue again = Open();
  EXPECT_EQ(again.recovered(), 32u);
  EXPECT_EQ(Kept(again), Joined(Numbered(0, 31), {big}));
  EXPECT_EQ(again.lost(), 0u);
  EXPECT_EQ(Notices(again), "");
  EXPECT_EQ(again.next_seq(), 33u);
}

TEST_F(MqttQueueTest, ItsFileIsMadeWithTheFirstReadingForItsOwnerAlone) {
  {
    MqttQueue queue = Open();
    EXPECT_FALSE(std::filesystem::exists(path_));
    ASSERT_TRUE(queue.Sync(true));
    EXPECT_FALSE(std::filesystem::exists(path_));
    Append(queue, Numbered(0, 1));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(Kept(Open()), Numbered(0, 1));
}

TEST_F(MqttQueueTest, AcknowledgedReadingsGoOnceEveryOlderOneHasGone) {
  {
    MqttQueue queue = Open();
    Append(queue, Numbered(0, 10));
    const auto entries = queue.entries();
    queue.Acknowledge(entries[0].position);
    queue.Acknowledge(entries[1].position);
    queue.Acknowledge(entries[3].position);      // before 2: kept until 2 goes
    queue.Acknowledge(entries[3].position + 1);  // no reading starts there
    EXPECT_EQ(queue.entries().size(), 8u);
    ASSERT_TRUE(queue.Sync(true));
  }
  MqttQueue again = Open();
  EXPECT_EQ(Kept(again), Numbered(2, 8));
  again.Acknowledge(again.entries()[0].position);
  EXPECT_EQ(Kept(again), Numbered(3, 7));
}

// The program killed (every write made, nothing more) at any point: seq
// goes on from the last one given, whether the readings were still kept,
// all acknowledged, or acknowledged and their space given back.
TEST_F(MqttQueueTest, SeqGoesOnExactlyAfterTheProgramIsKilled) {
  const struct {
    const char* name;
    std::function<void(MqttQueue&)> before_kill;
  } cases[] = {
      {"Kept", [](MqttQueue&) {}},
      {"Synced", [](MqttQueue& queue) { ASSERT_TRUE(queue.Sync()); }},
      {"Acknowledged",
       [](MqttQueue& queue) {
         for (const auto& entry : std::vector(queue.entries().begin(), queue.entries().end())) {
           queue.Acknowledge(entry.position);
         }
         ASSERT_TRUE(queue.Sync());
       }},
      {"OrderlyEnd",
       [](MqttQueue& queue) {
         for (const auto& entry : std::vector(queue.entries().begin(), queue.entries().end())) {
           queue.Acknowledge(entry.position);
         }
         ASSERT_TRUE(queue.Sync(true));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::uint64_t next = 0;
    {
      MqttQueue queue = Open();
      // Far enough for the ring to start again at its front on the way.
      for (int i = 0; i < 1500; ++i) {
        Append(queue, {Numbered(i)});
        queue.Acknowledge(queue.entries().back().position);
        if (i % 100 == 0) {
          ASSERT_TRUE(queue.Sync());
        }
      }
      Append(queue, Numbered(1500, 5));
      c.before_kill(queue);
      next = queue.next_seq();
      EXPECT_EQ(next, 1506u);
    }
    MqttQueue again = Open();
    EXPECT_EQ(again.next_seq(), next);
    EXPECT_EQ(again.lost(), 0u);
    Append(again, Numbered(0, 1));
    EXPECT_EQ(again.entries().back().seq, next);
  }
}

// After another boot what was not synced may be gone: seq goes on past
// every number reserved on the disk, so none sent before comes again.
TEST_F(MqttQueueTest, AfterAnotherBootSeqGoesOnPastTheNumbersReserved) {
  {
    MqttQueue queue = Open();
    Append(queue, Numbered(0, 20));
    ASSERT_TRUE(queue.Sync());
  }
  const std::uint64_t reserved = HeaderField(path_, kCeilingAt);
  EXPECT_GT(reserved, 20u);
  EXPECT_EQ(HeaderField(path_, kNextSeqAt), 21u);
  PatchHeader(path_, kBootAt, std::string(16, '\x5A'));
  MqttQueue again = Open();
  EXPECT_EQ(Kept(again), Numbered(0, 20));
  EXPECT_EQ(again.next_seq(), reserved);
}

TEST_F(MqttQueueTest, AfterAnOrderlyEndAndAnotherBootSeqGoesOnFromTheLast) {
  {
    MqttQueue queue = Open();
    Append(queue, Numbered(0, 20));
    ASSERT_TRUE(queue.Sync(true));
  }
  PatchHeader(path_, kBootAt, std::string(16, '\x5A'));
  EXPECT_EQ(Open().next_seq(), 21u);
}

// Each way the file may be damaged, on a queue of 120 readings made
// durable: how many are kept (every sound one), how many are told lost,
// and whether the file is set aside.
TEST_F(MqttQueueTest, ADamagedRecordCostsOnlyItselfAndWhatIsLostIsTold) {
  struct Record {
    std::uint64_t at;  // in the file
    std::uint32_t length;
  };
  const struct {
    const char* name;
    std::function<void(const std::string& path, const std::vector<Record>& records)> damage;
    std::vector<int> gone;  // the readings no longer kept
    bool set_aside;
  } cases[] = {
      {"CrcOfRecord2", [](auto& p, auto& r) { Patch(p, r[1].at + 12, "\xFF"); }, {1}, false},
      {"PayloadBitOfRecord50", [](auto& p, auto& r) { Patch(p, r[49].at + 40, "Y"); }, {49}, false},
      {"SeqOfRecord7", [](auto& p, auto& r) { Patch(p, r[6].at + 16, "\x01"); }, {6}, false},
      {"KindOfRecord8", [](auto& p, auto& r) { Patch(p, r[7].at + 24, "\x07"); }, {7}, false},
      {"HugeLengthOfRecord10", [](auto& p, auto& r) { Patch(p, r[9].at + 8, Little(0xFFFFFFF0u, 4)); }, {9}, false},
      {"ZeroLengthOfRecord10", [](auto& p, auto& r) { Patch(p, r[9].at + 8, Little(0, 4)); }, {9}, false},
      {"PositionOfTheFirst", [](auto& p, auto& r) { Patch(p, r[0].at, "\x7F"); }, {0}, false},
      // Sound records, as their CRCs say, out of sequence.
      {"SeqOfRecord50GoingBack", [](auto& p, auto& r) { PatchRecord(p, r[49].at, r[49].length, 16, Little(49, 8)); },
       {49}, false},
      {"SeqOfTheLastFarAhead",
       [](auto& p, auto& r) { PatchRecord(p, r[119].at, r[119].length, 16, Little(std::uint64_t{1} << 40, 8)); },
       {119},
       false},
      {"Records21To23Zeroed",
       [](auto& p, auto& r) { Patch(p, r[20].at, std::string(r[20].length + r[21].length + r[22].length, '\0')); },
       {20, 21, 22},
       false},
      {"LastCutShort",
       [](auto& p, auto& r) { std::filesystem::resize_file(p, r[119].at + r[119].length / 2); },
       {119},
       false},
      {"LastTwoGone", [](auto& p, auto& r) { std::filesystem::resize_file(p, r[118].at); }, {118, 119}, false},
      {"HeaderCrc", [](auto& p, auto&) { Patch(p, 17, "\x7F"); }, {}, true},
      {"HeaderCapacityBeyondAnyLimit",
       [](auto& p, auto&) { PatchHeader(p, kCapacityAt, Little(std::uint64_t{1} << 50, 8)); },
       {},
       true},
      {"HeaderCapacitySmallerThanTheFile",
       [](auto& p, auto&) { PatchHeader(p, kCapacityAt, Little(4096, 8)); },
       {},
       true},
      {"HeaderHeadBeyondAnyFile",
       [](auto& p, auto&) { PatchHeader(p, 16, Little(std::uint64_t{1} << 63, 8)); },
       {},
       true},
      {"HeaderCountBeyondTheRing",
       [](auto& p, auto&) { PatchHeader(p, kCountAt, Little(std::uint64_t{1} << 40, 8)); },
       {},
       true},
      {"NoQueue", [](auto& p, auto&) { WriteText(p, "a file of the user\n"); }, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".damaged");
    std::vector<Record> records;
    {
      MqttQueue queue = Open();
      Append(queue, Numbered(0, 120));
      ASSERT_TRUE(queue.Sync());
      for (const auto& entry : queue.entries()) records.push_back({MqttQueue::kDataStart + entry.position, entry.length});
    }
    c.damage(path_, records);
    const std::string damaged = ReadText(path_);
    if (c.set_aside) {
      {
        MqttQueue queue = Open();
        EXPECT_TRUE(queue.entries().empty());
        EXPECT_EQ(ReadText(path_ + ".damaged"), damaged);
        EXPECT_NE(Notices(queue).find(path_ + " is no queue"), std::string::npos) << Notices(queue);
        EXPECT_NE(Notices(queue).find("set aside as " + path_ + ".damaged"), std::string::npos) << Notices(queue);
        // The run goes on with a new queue.
        Append(queue, Numbered(0, 2));
        ASSERT_TRUE(queue.Sync());
      }
      EXPECT_EQ(Kept(Open()), Numbered(0, 2));
      continue;
    }
    std::vector<QueuedReading> expected;
    for (int i = 0; i < 120; ++i) {
      if (std::find(c.gone.begin(), c.gone.end(), i) == c.gone.end()) expected.push_back(Numbered(i));
    }
    {
      MqttQueue queue = Open();
      EXPECT_EQ(Kept(queue), expected);
      EXPECT_EQ(queue.lost(), c.gone.size());
      EXPECT_EQ(Notices(queue), path_ + " was damaged: " +
                                    (c.gone.size() == 1 ? std::string("1 message it had taken is lost")
                                                        : std::to_string(c.gone.size()) + " messages it had taken are lost") +
                                    "; the others are kept\n");
      EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged"));
      // What comes next is numbered on, and found again with the rest.
      Append(queue, {Numbered(120)});
      ASSERT_TRUE(queue.Sync());
    }
    expected.push_back(Numbered(120));
    MqttQueue again = Open();
    EXPECT_EQ(Kept(again), expected);
    EXPECT_EQ(again.lost(), 0u) << Notices(again);
  }
}

// Lengths from the disk bound what is read and allocated: a header that
// claims a ring of 2^40 bytes, and every third record claiming 4 GiB, are
// opened in a process that may take no more than
// 256 MiB beyond what it has.
TEST_F(MqttQueueTest, LengthsFromTheDiskBoundWhatIsAllocated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs an address space without a limit";
#endif
  std::vector<std::uint64_t> at;
  {
    MqttQueue queue = Open();
    Append(queue, Numbered(0, 60));
    ASSERT_TRUE(queue.Sync());
    for (const auto& entry : queue.entries()) at.push_back(MqttQueue::kDataStart + entry.position);
  }
  PatchHeader(path_, kCapacityAt, Little(std::uint64_t{1} << 40, 8));
  for (std::size_t i = 0; i < at.size(); i += 3) Patch(path_, at[i] + 8, Little(0xFFFFFFF0u, 4));
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256 << 20);
    const struct rlimit bound = {limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(10);
    const auto opened = MqttQueue::Open(path_, 1 << 20);
    ::_exit(!opened ? 11 : opened.value().entries().size() != 40 ? 12 : opened.value().lost() != 20 ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)));
}

// A damaged record just before the ring's end, and the next one starting
// three bytes before it, its position going on at the front: that one is
// found again too.
TEST_F(MqttQueueTest, ARecordAcrossTheRingsEndIsFoundAfterADamagedOne) {
  constexpr std::uint64_t kLimit = 16 << 10;
  const auto sized = [](std::size_t length) {
    return QueuedReading{ReadingKind::kReading, "{" + std::string(length - 28 - 2, 'f') + "}", 0};
  };
  std::uint64_t damaged_at = 0;
  std::vector<QueuedReading> expected;
  {
    MqttQueue queue = Open(kLimit);
    const std::size_t filler = static_cast<std::size_t>(queue.capacity()) - 3 - 100;
    Append(queue, {sized(filler), sized(100)});
    ASSERT_TRUE(queue.Sync());
    damaged_at = MqttQueue::kDataStart + queue.entries()[1].position;
    queue.Acknowledge(queue.entries()[0].position);
    ASSERT_TRUE(queue.Sync());
    Append(queue, Numbered(0, 2));
    ASSERT_TRUE(queue.Sync());
    ASSERT_EQ(queue.entries()[1].position % queue.capacity(), queue.capacity() - 3);
    for (std::size_t i = 1; i < queue.entries().size(); ++i) expected.push_back(queue.Load(queue.entries()[i]).value());
  }
  Patch(path_, damaged_at + 12, "\xFF");
  MqttQueue again = Open(kLimit);
  EXPECT_EQ(Kept(again), expected);
  EXPECT_EQ(again.lost(), 1u) << Notices(again);
}

TEST_F(MqttQueueTest, AFileSetAsideKeepsANameOfItsOwn) {
  WriteText(path_ + ".damaged", "set aside before");
  WriteText(path_, "not a queue");
  const MqttQueue queue = Open();
  EXPECT_EQ(ReadText(path_ + ".damaged"), "set aside before");
  EXPECT_EQ(ReadText(path_ + ".damaged.2"), "not a queue");
  EXPECT_NE(Notices(queue).find("set aside as " + path_ + ".damaged.2"), std::string::npos) << Notices(queue);
}

TEST_F(MqttQueueTest, AtTheLimitTheOldestGoFirstAndTheNewestStayInOrder) {
  constexpr std::uint64_t kLimit = 16 << 10;
  constexpr int kCount = 600;
  std::vector<QueuedReading> kept;
  {
    MqttQueue queue = Open(kLimit);
    for (int i = 0; i < kCount; ++i) {
      Append(queue, {Numbered(i)});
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
  const int first = kCount - static_cast<int>(kept.size());
  EXPECT_EQ(kept, Numbered(first, static_cast<int>(kept.size())));
  MqttQueue again = Open(kLimit);
  EXPECT_EQ(Kept(again), kept);
  EXPECT_EQ(again.lost(), 0u) << Notices(again);
}

// The program killed (every write made, nothing more) after readings were
// acknowledged without the header moving on the disk and new ones wrote
// over their place in the ring: those kept before are all found again.
// Some of them or all, and nothing is told lost: what was written over
// had reached the broker.
TEST_F(MqttQueueTest, WritingOverAcknowledgedRecordsKeepsTheOnesAfterThem) {
  constexpr std::uint64_t kLimit = 16 << 10;
  for (const int acknowledged : {90, 100}) {
    SCOPED_TRACE(acknowledged);
    std::filesystem::remove(path_);
    std::vector<QueuedReading> expected;
    {
      MqttQueue queue = Open(kLimit);
      Append(queue, Numbered(0, 100));
      ASSERT_TRUE(queue.Sync());
      ASSERT_LT(FileSize(), kLimit);  // not yet round the ring
      const auto entries = queue.entries();
      for (int i = 0; i < acknowledged; ++i) queue.Acknowledge(entries[static_cast<std::size_t>(i)].position);
      // Round the ring, over the first records, with no sync after it.
      Append(queue, Numbered(100, 60));
      ASSERT_EQ(FileSize(), kLimit);
      EXPECT_EQ(queue.dropped(), 0u);
      expected = Kept(queue);
    }
    MqttQueue again = Open(kLimit);
    EXPECT_EQ(Kept(again), expected);
    EXPECT_EQ(again.lost(), 0u) << Notices(again);
  }
}

TEST_F(MqttQueueTest, AnEmptyQueueStartsAgainAtTheFrontAndGivesItsSpaceBack) {
  {
    MqttQueue queue = Open();
    for (int i = 0; i < 2000; ++i) {
      Append(queue, {Numbered(i)});
      queue.Acknowledge(queue.entries().back().position);
      if (i % 100 == 0) {
        ASSERT_TRUE(queue.Sync());
      }
    }
    ASSERT_TRUE(queue.Sync());
    EXPECT_LT(FileSize(), MqttQueue::kDataStart + MqttQueue::kRewindDistance + 200);
    Append(queue, Numbered(2000, 3));
    ASSERT_TRUE(queue.Sync());
  }
  MqttQueue again = Open();
  EXPECT_EQ(Kept(again), Numbered(2000, 3));
  for (const auto& entry : std::vector(again.entries().begin(), again.entries().end())) again.Acknowledge(entry.position);
  ASSERT_TRUE(again.Sync(true));
  EXPECT_EQ(FileSize(), MqttQueue::kDataStart + 0);
}

TEST_F(MqttQueueTest, ALowerLimitAppliesAtTheNextStartDroppingTheOldest) {
  {
    MqttQueue queue = Open(1 << 20);
    Append(queue, Numbered(0, 400));
    ASSERT_TRUE(queue.Sync());
    EXPECT_GT(FileSize(), 30000u);
  }
  std::vector<QueuedReading> kept;
  {
  MqttQueue smaller = Open(16 << 10);
  EXPECT_EQ(smaller.capacity(), (16u << 10) - MqttQueue::kDataStart);
  EXPECT_LE(FileSize(), 16u << 10);
  kept = Kept(smaller);
  ASSERT_GT(kept.size(), 50u);
  EXPECT_EQ(kept, Numbered(400 - static_cast<int>(kept.size()), static_cast<int>(kept.size())));
  EXPECT_EQ(smaller.dropped(), 400 - kept.size());
  EXPECT_EQ(smaller.next_seq(), 401u);
  Append(smaller, {Numbered(400)});
  ASSERT_TRUE(smaller.Sync());
  kept = Kept(smaller);
  }
  EXPECT_EQ(kept, Numbered(401 - static_cast<int>(kept.size()), static_cast<int>(kept.size())));
  MqttQueue again = Open(16 << 10);
  EXPECT_EQ(Kept(again), kept);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
}

// A queue an earlier version left: its readings go on, numbered from 1,
// published under the topic of the run that sends them whatever topic or
// retain flag the file names.
TEST_F(MqttQueueTest, AQueueOfTheFirstLayoutIsCarriedOver) {
  const auto record = [](std::uint64_t position, std::string_view topic, std::string_view payload, bool retain) {
    std::string r = Little(position, 8) + Little(20 + topic.size() + payload.size(), 4) + "CRC!" +
                    Little(topic.size(), 2) + static_cast<char>(retain ? 1 : 0) + '\0' + std::string(topic) +
                    std::string(payload);
    const std::uint32_t crc = Crc(r.substr(16), Crc(r.substr(0, 12)));
    return r.replace(12, 4, Little(crc, 4));
  };
  std::string header = "TPLMQTT1" + Little(1 << 20, 8) + Little(0, 8);
  header += Little(Crc(header), 4);
  std::string data = record(0, "lab/t1/reading", "{\"n\":1}", false);
  data += record(data.size(), "some/other/topic", "{\"n\":2}", true);
  data += record(data.size(), "lab/t1/average", "{\"n\":3}", false);
  WriteText(path_, header + std::string(MqttQueue::kDataStart - header.size(), '\0') + data);
  ::chmod(path_.c_str(), 0600);
  {
    MqttQueue queue = Open();
    const std::vector<QueuedReading> expected = {{ReadingKind::kReading, "{\"n\":1}", 1},
                                                 {ReadingKind::kReading, "{\"n\":2}", 2},
                                                 {ReadingKind::kAverage, "{\"n\":3}", 3}};
    EXPECT_EQ(Kept(queue), expected);
    EXPECT_EQ(host::ReadingMessage("lab/t9", Kept(queue)[1]),
              (host::MqttMessage{"lab/t9/reading", "{\"n\":2,\"seq\":2}", false}));
    EXPECT_EQ(queue.next_seq(), 4u);
  }
  EXPECT_EQ(ReadText(path_).substr(0, 8), "TPLMQTT2");
  EXPECT_EQ(Open().entries().size(), 3u);
}

TEST_F(MqttQueueTest, WhatItMustNotUseIsRefusedAndLeftAsItWas) {
  {
    MqttQueue first = Open();
    Append(first, Numbered(0, 1));  // the file is made, and locked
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
      {"WritableByAll", "printf x > q; chmod 666 q", "others may write it (mode 0666)"},
      {"WritableByTheGroup", "printf x > q; chmod 620 q", "others may write it (mode 0620)"},
      {"SymbolicLink", "printf x > target; chmod 600 target; ln -s target q", "a symbolic link"},
      {"DanglingLink", "ln -s nowhere q", "a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folder_.path() / c.name;
    std::filesystem::create_directory(folder);
    ASSERT_EQ(std::system(("cd '" + folder + "' && " + c.setup).c_str()), 0);
    const std::string path = folder + "/q";
    const auto found = std::filesystem::symlink_status(path).type();
    const std::string before = std::filesystem::is_regular_file(path) ? ReadText(path) : "";
    auto opened = MqttQueue::Open(path, 1 << 20);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find(path + ": " + c.why), std::string::npos) << opened.error().message;
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), found);
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(ReadText(path), before);
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/nowhere"));
  }
}

// A reading of about 130 bytes in the file.
QueuedReading Padded(int number) { return Numbered(number, std::size_t{60}); }

// The logs on a small filesystem with the broker away: the queue takes
// the free space only down to its reserve, and gives its oldest messages
// and their space back as the logs grow into it, so the logs fill the
// filesystem as they would without it. Every message is accounted for:
// kept, or counted as given way.
TEST(MqttQueueDiskTest, TheQueueLeavesTheDiskToTheLogs) {
  testsupport::SmallTmpfs disk("2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.reason();
  const std::string log = disk.path() + "/teplota.txt";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto opened = MqttQueue::Open(disk.path() + "/teplota-mqtt.queue", 64 << 20);
  ASSERT_TRUE(opened) << opened.error().message;
  MqttQueue& queue = opened.value();
  const std::string line = "  23.5    23.6    23.4    23.5\r\n";
  std::uint64_t logged = 0;
  std::uint64_t kept = 0;
  std::uint64_t refused = 0;
  std::uint64_t most_kept = 0;
  std::uint64_t taken_after_refusing = 0;
  int error = 0;
  for (int i = 0; i < 200000 && error == 0; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      error = errno;
      break;
    }
    logged += line.size();
    const auto taken = queue.Append(std::vector{Padded(i)});
    if (taken) {
      kept += taken.value();
      if (refused > 0) ++taken_after_refusing;
    } else {
      ++refused;
    }
    most_kept = std::max<std::uint64_t>(most_kept, queue.entries().size());
    if (i % 50 == 0) {
      ASSERT_TRUE(queue.Sync()) << i;
    }
  }
  ::close(fd);
  RecordProperty("logged", std::to_string(logged));
  RecordProperty("most_kept", std::to_string(most_kept));
  EXPECT_EQ(error, ENOSPC);
  // The queue held a good share of the disk while there was room.
  EXPECT_GT(most_kept, 5000u);
  // The logs got all but the queue's header page and a page or two.
  EXPECT_GE(logged, (2u << 20) - 4 * 4096) << "the queue keeps " << queue.entries().size();
  EXPECT_LE(std::filesystem::file_size(disk.path() + "/teplota-mqtt.queue"), 4096u);
  EXPECT_GT(queue.gave_way(), 0u);
  EXPECT_EQ(queue.dropped(), 0u);
  EXPECT_EQ(kept, queue.gave_way() + queue.entries().size());
  EXPECT_GT(refused, 0u);
  // The logs only grow: once it has refused, it goes on refusing.
  EXPECT_EQ(taken_after_refusing, 0u);
}

// Another program fills the disk to the last byte: the queue's oldest
// messages go, and the newest is kept after them.
TEST(MqttQueueDiskTest, OnAFullDiskTheOldestGoFirst) {
  testsupport::SmallTmpfs disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.reason();
  auto opened = MqttQueue::Open(disk.path() + "/teplota-mqtt.queue", 64 << 20);
  ASSERT_TRUE(opened) << opened.error().message;
  MqttQueue& queue = opened.value();
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(queue.Append(std::vector{Padded(i)}));
  }
  ASSERT_TRUE(queue.Sync());
  ASSERT_EQ(queue.entries().size(), 3000u);
  {
    std::ofstream filler(disk.path() + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  const auto taken = queue.Append(std::vector{Padded(3000)});
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_TRUE(queue.Sync());
  const std::vector<QueuedReading> kept = [&] {
    std::vector<QueuedReading> all;
    for (const auto& entry : queue.entries()) all.push_back(queue.Load(entry).value());
    return all;
  }();
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 3001u);
  EXPECT_EQ(queue.gave_way(), 3001 - kept.size());
  std::vector<QueuedReading> expected;
  for (int i = 3001 - static_cast<int>(kept.size()); i <= 3000; ++i) expected.push_back(Padded(i));
  EXPECT_EQ(kept, expected);
}

// A power cut on a disk that forgets what was never synced: what was
// synced is all there and nothing is told lost; seq goes on past every
// number given before the cut (those given after the last sync were
// perhaps sent), and after an orderly end it goes on from the last.
TEST(MqttQueuePowerCutTest, WhatWasSyncedIsKeptAndNoSeqComesAgain) {
  for (const bool orderly_end : {false, true}) {
    SCOPED_TRACE(orderly_end ? "after an orderly end" : "while running");
    testsupport::ForgetfulDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    std::uint64_t given = 0;
    {
      auto opened = MqttQueue::Open(disk.path() + "/teplota-mqtt.queue", 1 << 20);
      ASSERT_TRUE(opened) << opened.error().message;
      MqttQueue& queue = opened.value();
      for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(queue.Append(std::vector{Numbered(i)}));
        if (i % 10 == 9) {
          ASSERT_TRUE(queue.Sync());
        }
      }
      // Given, and never synced.
      ASSERT_TRUE(queue.Append(Numbered(30, 5)));
      if (orderly_end) {
        ASSERT_TRUE(queue.Sync(true));
      }
      given = queue.next_seq() - 1;
      ASSERT_EQ(given, 35u);
      disk.Cut();
    }
    // The machine starts again: another boot.
    const std::string path = disk.backing() + "/teplota-mqtt.queue";
    ASSERT_TRUE(std::filesystem::exists(path)) << disk.Journal();
    PatchHeader(path, kBootAt, std::string(16, '\x5A'));
    auto opened = MqttQueue::Open(path, 1 << 20);
    ASSERT_TRUE(opened) << opened.error().message;
    const MqttQueue& queue = opened.value();
    std::vector<QueuedReading> kept;
    for (const auto& entry : queue.entries()) kept.push_back(queue.Load(entry).value());
    EXPECT_EQ(kept, Numbered(0, orderly_end ? 35 : 30));
    EXPECT_EQ(queue.lost(), 0u) << testing::PrintToString(queue.notices());
    EXPECT_GT(queue.next_seq(), given);
    if (orderly_end) {
      EXPECT_EQ(queue.next_seq(), given + 1);
    }
  }
}

}  // namespace
