#include "host/mqtt/mqtt_queue.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "host/base/durable.h"
#include "host/base/retry_interrupted.h"

namespace host {

namespace {

// The header: magic, the ring's capacity, the head, how many records the
// queue held from the head on, the seq after the last one written, the
// seqs reserved, the boot the header was written in, and a CRC of all that.
constexpr std::array<std::uint8_t, 8> kMagic = {'T', 'P', 'L', 'M', 'Q', 'T', 'T', '2'};
constexpr std::size_t kHeaderBytes = 68;
constexpr std::size_t kHeaderCrc = 64;
// A record: its position, its whole length, a CRC of the rest, the seq and
// the kind; then the payload.
constexpr std::size_t kRecordHeader = 28;

// The first layout, read only to carry its messages over: a header of
// magic, capacity, head and CRC; records of position, length, CRC, the
// topic's length and flags, then the topic and the payload.
constexpr std::array<std::uint8_t, 8> kMagicV1 = {'T', 'P', 'L', 'M', 'Q', 'T', 'T', '1'};
constexpr std::size_t kHeaderBytesV1 = 28;
constexpr std::size_t kRecordHeaderV1 = 20;

// No ring is larger than the largest limit, nor smaller than a record.
constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 40;
constexpr std::uint64_t kMinCapacity = 256;
// Dropping for room frees this share of the ring at a time, so that the
// header is not made durable again for every message at the limit.
constexpr std::uint64_t kDropShare = 16;
// No position or seq comes near this: 2^62 bytes or messages.
constexpr std::uint64_t kMaxNumber = std::uint64_t{1} << 62;
// seqs reserved on the disk at a time.
constexpr std::uint64_t kSeqReserve = 4096;
// The free space the queue leaves the logs and whatever else writes
// there: a share of the filesystem, within bounds. It only has to last
// from one of the queue's writes to the next, while the logs take a few
// dozen bytes per reading.
constexpr std::uint64_t kReserveShare = 64;
constexpr std::uint64_t kMinReserve = 256 << 10;
constexpr std::uint64_t kMaxReserve = 16 << 20;
// Resynchronising reads the ring this much at a time.
constexpr std::size_t kScanChunk = 64 << 10;
// Names tried for a file set aside: PATH.damaged, PATH.damaged.2, ...
constexpr int kAsideNames = 100;

using BootId = std::array<std::uint8_t, 16>;

// CRC-32 (IEEE 802.3), from a table made at compile time.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
  crc = ~crc;
  for (const std::uint8_t byte : bytes) crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Put(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t Get(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// The CRC of a record: its position and length, then everything after the CRC.
std::uint32_t RecordCrc(std::span<const std::uint8_t> record) {
  return Crc32(record.subspan(16), Crc32(record.first(12)));
}

// The kernel's id of this boot; all zeros where it cannot be read.
BootId ReadBootId() {
  BootId id{};
  char text[64] = {};
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return id;
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  std::size_t digits = 0;
  for (ssize_t i = 0; i < got && digits < 2 * id.size(); ++i) {
    const char c = text[i];
    const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) continue;
    id[digits / 2] = static_cast<std::uint8_t>(id[digits / 2] << 4 | value);
    ++digits;
  }
  return digits == 2 * id.size() ? id : BootId{};
}

const BootId& ThisBoot() {
  static const BootId id = ReadBootId();
  return id;
}

bool LocksUnsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL; }

Error Refused(const std::string& path, std::string why, ErrorKind kind = ErrorKind::kUnsupported) {
  return Error{kind, path + ": " + std::move(why)};
}

// "teplota-mqtt.queue: No space left on device", with the error's kind.
Error FileError(const std::string& path, int error) {
  Error failed = ErrorFromErrno("", path, error);
  failed.message = path + ": " + std::strerror(error);
  return failed;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool IsObject(std::span<const std::uint8_t> payload) {
  return payload.size() >= 2 && payload.front() == '{' && payload.back() == '}';
}

}  // namespace

Result<MqttQueue> MqttQueue::Open(const std::string& path, std::uint64_t limit) {
  const std::uint64_t wanted = std::clamp<std::uint64_t>(limit > kDataStart ? limit - kDataStart : 0, kMinCapacity,
                                                         kMaxCapacity);
  MqttQueue queue(path, wanted);
  const int flags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  const int raw = RetryInterrupted([&] { return ::open(path.c_str(), flags); });
  if (raw < 0) {
    if (errno == ENOENT) return queue;  // made with the first message
    if (errno == ELOOP) return Refused(path, "a symbolic link; the queue must be a file of its own");
    return FileError(path, errno);
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FileError(path, errno);
  if (!S_ISREG(st.st_mode)) return Refused(path, "not a regular file");
  // As for the logs: without any write permission bit it is read-only, whoever runs the program.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Refused(path, "read-only (no write permission)");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refused(path, "others may write it (mode " + ModeText(st.st_mode) +
                             "); a queue is its owner's alone: chmod 600 it");
  }
  if (RetryInterrupted([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 && !LocksUnsupported(errno)) {
    if (errno == EWOULDBLOCK) return Refused(path, "in use by another program", ErrorKind::kBusy);
    return FileError(path, errno);
  }
  queue.fd_ = std::move(fd);
  if (st.st_size == 0) {
    if (const Status written = queue.WriteHeader(); !written) return written.error();
    if (const Status synced = queue.DataSync(); !synced) return synced.error();
    return queue;
  }
  std::string why;
  if (!queue.ReadFile(static_cast<std::uint64_t>(st.st_size), why)) {
    if (const Status aside = queue.SetAside(why); !aside) return aside.error();
    return queue;
  }
  if (queue.version_ == 1 || (queue.capacity_ != queue.wanted_capacity_ && !queue.entries_.empty())) {
    if (const Status rewritten = queue.Rewrite(); !rewritten) {
      // A queue of the first layout cannot take new records.
      if (queue.version_ == 1) return rewritten.error();
      queue.notices_.push_back(rewritten.error().message + ": it keeps its messages in a ring of " +
                               std::to_string(queue.capacity_ + kDataStart) + " bytes meanwhile");
    }
  }
  queue.RewindIfEmpty(kRewindDistance);
  return queue;
}

MqttQueue::MqttQueue(std::string path, std::uint64_t capacity)
    : path_(std::move(path)), capacity_(capacity), wanted_capacity_(capacity) {}

bool MqttQueue::ReadFile(std::uint64_t file_size, std::string& why) {
  std::array<std::uint8_t, kHeaderBytes> header{};
  const ssize_t got = RetryInterrupted([&] { return ::pread(fd_.get(), header.data(), header.size(), 0); });
  if (got < 0) {
    why = std::string("its header cannot be read: ") + std::strerror(errno);
    return false;
  }
  const auto has = [&](const std::array<std::uint8_t, 8>& magic) {
    return static_cast<std::size_t>(got) >= magic.size() && std::equal(magic.begin(), magic.end(), header.begin());
  };
  std::uint64_t counted = 0;
  std::uint64_t written_seq = 1;
  BootId boot{};
  if (has(kMagic)) {
    if (static_cast<std::size_t>(got) < kHeaderBytes ||
        Get(&header[kHeaderCrc], 4) != Crc32(std::span(header).first(kHeaderCrc))) {
      why = "its header is damaged";
      return false;
    }
    counted = Get(&header[24], 8);
    written_seq = Get(&header[32], 8);
    seq_ceiling_ = Get(&header[40], 8);
    std::copy_n(header.begin() + 48, boot.size(), boot.begin());
  } else if (has(kMagicV1)) {
    if (static_cast<std::size_t>(got) < kHeaderBytesV1 || Get(&header[24], 4) != Crc32(std::span(header).first(24))) {
      why = "its header is damaged";
      return false;
    }
    version_ = 1;
  } else {
    why = "its first bytes are no queue header of teplota's";
    return false;
  }
  const std::uint64_t capacity = Get(&header[8], 8);
  // Every number checked against the file and the bounds before it is used.
  if (capacity < kMinCapacity || capacity > kMaxCapacity || file_size > kDataStart + capacity) {
    why = "its header is damaged (a ring of " + std::to_string(capacity) + " bytes in a file of " +
          std::to_string(file_size) + ")";
    return false;
  }
  if (counted > capacity / kRecordHeader || written_seq == 0 || counted >= written_seq || written_seq > kMaxNumber ||
      seq_ceiling_ > kMaxNumber || Get(&header[16], 8) > kMaxNumber) {
    why = "its header is damaged (its counts are out of bounds)";
    return false;
  }
  capacity_ = capacity;
  head_ = tail_ = Get(&header[16], 8);
  written_head_ = durable_head_ = head_;
  written_capacity_ = capacity;
  written_seq_ = written_seq;
  written_ceiling_ = seq_ceiling_;
  Recover(counted, written_seq);
  // After another boot the file may have lost what was not yet synced:
  // the numbers reserved before it was written are not used again.
  const BootId now = ThisBoot();
  const bool same_boot = now != BootId{} && now == boot;
  next_seq_ = std::max(next_seq_, written_seq);
  if (!same_boot) next_seq_ = std::max(next_seq_, seq_ceiling_);
  if (lost_ > 0) {
    notices_.push_back(path_ + " was damaged: " +
                       (lost_ == 1 ? std::string("1 message it had taken is lost")
                                   : std::to_string(lost_) + " messages it had taken are lost") +
                       "; the others are kept");
    // Counted anew, so that the next start does not tell it again.
    if (WriteHeader()) (void)DataSync();
  }
  return true;
}

void MqttQueue::Recover(std::uint64_t counted, std::uint64_t written_seq) {
  const std::uint64_t end = head_ + capacity_;
  // The records the header counts come before written_seq; those written
  // after it follow one by one from there.
  std::uint64_t found = 0;
  std::uint64_t expected = written_seq;
  std::uint64_t min_seq = 0;
  std::uint64_t at = head_;
  while (at < end) {
    std::optional<Entry> record = RecordAt(at, min_seq, end);
    if (!record) {
      // With every record the header counts found, the first one that is
      // not whole is where the program stopped writing. Before that, a
      // damaged one is passed over to the next sound one.
      if (version_ == 1 || found >= counted) break;
      record = NextRecord(at + 1, min_seq, end);
      if (!record) break;
    }
    if (version_ == 1) record->seq = entries_.size() + 1;
    // Past the header's count, no more can be missing than the ring holds.
    if (record->seq >= written_seq && record->seq - expected > capacity_ / kRecordHeader) break;
    if (record->seq < written_seq) {
      ++found;
    } else {
      lost_ += record->seq - expected;
      expected = record->seq + 1;
    }
    min_seq = record->seq + 1;
    entries_.push_back(*record);
    at = record->position + record->length;
  }
  if (counted > found) lost_ += counted - found;
  tail_ = at;
  next_seq_ = std::max(written_seq, min_seq);
  recovered_ = entries_.size();
}

std::optional<MqttQueue::Entry> MqttQueue::RecordAt(std::uint64_t position, std::uint64_t min_seq,
                                                    std::uint64_t end) const {
  const std::size_t header_size = version_ == 1 ? kRecordHeaderV1 : kRecordHeader;
  const std::uint64_t longest =
      std::min<std::uint64_t>(end - position, header_size + kMaxPayload + (version_ == 1 ? 0xFFFF : 0));
  std::array<std::uint8_t, kRecordHeader> header{};
  if (position >= end || !ReadRing(position, std::span(header).first(header_size))) return std::nullopt;
  const std::uint64_t length = Get(&header[8], 4);
  if (Get(&header[0], 8) != position || length <= header_size || length > longest) return std::nullopt;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(length));
  if (!ReadRing(position, record) || Get(&record[12], 4) != RecordCrc(record)) return std::nullopt;
  Entry entry{position, static_cast<std::uint32_t>(length), min_seq, false};
  if (version_ == 1) {
    if (header_size + Get(&record[16], 2) > length) return std::nullopt;
    return entry;
  }
  entry.seq = Get(&record[16], 8);
  if (entry.seq < min_seq || entry.seq >= kMaxNumber || record[24] > static_cast<std::uint8_t>(machine::ReadingKind::kAverage) ||
      !IsObject(std::span(record).subspan(kRecordHeader))) {
    return std::nullopt;
  }
  return entry;
}

std::optional<MqttQueue::Entry> MqttQueue::NextRecord(std::uint64_t from, std::uint64_t min_seq,
                                                      std::uint64_t end) const {
  // A record starts with its own position: only where the eight bytes at
  // a place say that place is one looked at closer.
  std::vector<std::uint8_t> chunk(kScanChunk);
  std::uint64_t at = from;
  while (at + kRecordHeader <= end) {
    const std::uint64_t physical = Physical(at);
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({chunk.size(), kDataStart + capacity_ - physical, end - at}));
    const ssize_t got = RetryInterrupted(
        [&] { return ::pread(fd_.get(), chunk.data(), want, static_cast<off_t>(physical)); });
    if (got < 0) return std::nullopt;
    if (got < 8) {
      // The last bytes before the ring's end, where a position may start
      // and go on at its front; then on from the front.
      if (physical + static_cast<std::uint64_t>(got) == kDataStart + capacity_) {
        for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(got); ++i) {
          if (std::optional<Entry> record = RecordAt(at + i, min_seq, end)) return record;
        }
      }
      at += kDataStart + capacity_ - physical;
      continue;
    }
    const auto n = static_cast<std::size_t>(got);
    for (std::size_t i = 0; i + 8 <= n; ++i) {
      if (Get(&chunk[i], 8) != at + i) continue;
      if (std::optional<Entry> record = RecordAt(at + i, min_seq, end)) return record;
    }
    // The next read overlaps this one's last bytes, where a position may start.
    at += n - 7;
  }
  return std::nullopt;
}

Status MqttQueue::SetAside(const std::string& why) {
  std::string aside;
  int error = 0;
  for (int n = 1; n <= kAsideNames; ++n) {
    const std::string name = path_ + ".damaged" + (n > 1 ? "." + std::to_string(n) : std::string());
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      aside = name;
      break;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL) {
      // A filesystem that cannot refuse to replace: a name that is free now.
      struct stat st {};
      if (::lstat(name.c_str(), &st) == 0) continue;
      if (::rename(path_.c_str(), name.c_str()) == 0) {
        aside = name;
        break;
      }
    }
    error = errno;
    break;
  }
  if (aside.empty()) {
    return Refused(path_, why + ", and it cannot be set aside: " +
                              (error != 0 ? std::strerror(error) : "every name for it is taken"));
  }
  (void)SyncFolderOf(path_);
  const std::string path = path_;
  std::vector<std::string> notices = std::move(notices_);
  *this = MqttQueue(path, wanted_capacity_);
  notices.push_back(path + " is no queue (" + why + "): set aside as " + aside +
                    " and a new one started; what it held is not sent");
  notices_ = std::move(notices);
  return {};
}

Status MqttQueue::Create() {
  const int raw = RetryInterrupted([&] {
    return ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
  });
  if (raw < 0) return FileError(path_, errno);
  UniqueFd fd(raw);
  if (RetryInterrupted([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 && !LocksUnsupported(errno)) {
    return FileError(path_, errno);
  }
  fd_ = std::move(fd);
  if (const Status written = WriteHeader(); !written) return written;
  if (const Status synced = DataSync(); !synced) return synced;
  // The new name on the disk as well, so that what the file keeps can be found after a power cut.
  (void)SyncFolderOf(path_);
  return {};
}

bool MqttQueue::ReadRing(std::uint64_t position, std::span<std::uint8_t> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = Physical(position + done);
    const std::size_t part = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size() - done, kDataStart + capacity_ - at));
    const ssize_t n = RetryInterrupted(
        [&] { return ::pread(fd_.get(), bytes.data() + done, part, static_cast<off_t>(at)); });
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file ends before the record does
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Status MqttQueue::WriteRing(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = Physical(position + done);
    const std::size_t part = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size() - done, kDataStart + capacity_ - at));
    const ssize_t n = RetryInterrupted(
        [&] { return ::pwrite(fd_.get(), bytes.data() + done, part, static_cast<off_t>(at)); });
    if (n < 0) return FileError(path_, errno);
    if (n == 0) return FileError(path_, ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status MqttQueue::WriteHeader() {
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  Put(&header[8], capacity_, 8);
  Put(&header[16], head_, 8);
  Put(&header[24], entries_.size(), 8);
  Put(&header[32], next_seq_, 8);
  Put(&header[40], seq_ceiling_, 8);
  const BootId boot = ThisBoot();
  std::copy(boot.begin(), boot.end(), header.begin() + 48);
  Put(&header[kHeaderCrc], Crc32(std::span(header).first(kHeaderCrc)), 4);
  const ssize_t n = RetryInterrupted([&] { return ::pwrite(fd_.get(), header.data(), header.size(), 0); });
  if (n != static_cast<ssize_t>(header.size())) return FileError(path_, n < 0 ? errno : ENOSPC);
  written_head_ = head_;
  written_capacity_ = capacity_;
  written_seq_ = next_seq_;
  written_ceiling_ = seq_ceiling_;
  header_durable_ = false;
  return {};
}

Status MqttQueue::DataSync() {
  if (RetryInterrupted([&] { return ::fdatasync(fd_.get()); }) != 0) return FileError(path_, errno);
  durable_head_ = written_head_;
  header_durable_ = true;
  return {};
}

Result<QueuedReading> MqttQueue::Load(const Entry& entry) const {
  std::vector<std::uint8_t> record(entry.length);
  if (!ReadRing(entry.position, record)) return FileError(path_, errno);
  if (Get(&record[0], 8) != entry.position || Get(&record[12], 4) != RecordCrc(record)) {
    return Error{ErrorKind::kSystem, path_ + ": a message was damaged on the disk", EIO};
  }
  const auto* bytes = reinterpret_cast<const char*>(record.data());
  QueuedReading reading;
  reading.seq = entry.seq;
  if (version_ == 1) {
    const std::size_t topic_length = static_cast<std::size_t>(Get(&record[16], 2));
    const std::string_view topic(bytes + kRecordHeaderV1, topic_length);
    reading.kind = topic.ends_with("/average") ? machine::ReadingKind::kAverage : machine::ReadingKind::kReading;
    reading.payload.assign(bytes + kRecordHeaderV1 + topic_length, record.size() - kRecordHeaderV1 - topic_length);
    return reading;
  }
  reading.kind = static_cast<machine::ReadingKind>(record[24]);
  reading.payload.assign(bytes + kRecordHeader, record.size() - kRecordHeader);
  return reading;
}

std::size_t MqttQueue::IndexAtOrAfter(std::uint64_t position) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), position,
                                   [](const Entry& entry, std::uint64_t p) { return entry.position < p; });
  return static_cast<std::size_t>(at - entries_.begin());
}

void MqttQueue::DropOldest() {
  entries_.pop_front();
  head_ = entries_.empty() ? tail_ : entries_.front().position;
}

std::vector<std::uint8_t> MqttQueue::Encode(const QueuedReading& reading, std::uint64_t seq,
                                            std::uint64_t position) const {
  std::vector<std::uint8_t> record(kRecordHeader + reading.payload.size());
  Put(record.data(), position, 8);
  Put(record.data() + 8, record.size(), 4);
  Put(record.data() + 16, seq, 8);
  record[24] = static_cast<std::uint8_t>(reading.kind);
  std::memcpy(record.data() + kRecordHeader, reading.payload.data(), reading.payload.size());
  Put(record.data() + 12, RecordCrc(record), 4);
  return record;
}

Status MqttQueue::Rewrite() {
  // The newest messages that fit the ring wanted, in the current layout.
  const auto new_length = [&](const Entry& entry) -> std::uint64_t {
    if (version_ != 1) return entry.length;
    std::array<std::uint8_t, kRecordHeaderV1> header{};
    if (!ReadRing(entry.position, header)) return entry.length;
    return entry.length - kRecordHeaderV1 - Get(&header[16], 2) + kRecordHeader;
  };
  std::size_t first = entries_.size();
  std::uint64_t bytes = 0;
  while (first > 0 && bytes + new_length(entries_[first - 1]) <= wanted_capacity_) {
    bytes += new_length(entries_[first - 1]);
    --first;
  }
  const std::string temporary = path_ + ".new";
  const auto open_new = [&] {
    return RetryInterrupted([&] {
      return ::open(temporary.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
    });
  };
  int raw = open_new();
  if (raw < 0 && errno == EEXIST) {
    // What an earlier start left when it stopped halfway.
    ::unlink(temporary.c_str());
    raw = open_new();
  }
  if (raw < 0) return FileError(temporary, errno);
  UniqueFd fd(raw);
  if (RetryInterrupted([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 && !LocksUnsupported(errno)) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return FileError(temporary, error);
  }
  MqttQueue fresh(path_, wanted_capacity_);
  fresh.fd_ = std::move(fd);
  fresh.next_seq_ = next_seq_;
  fresh.seq_ceiling_ = seq_ceiling_;
  const auto written = [&]() -> Status {
    for (std::size_t i = first; i < entries_.size(); ++i) {
      Result<QueuedReading> reading = Load(entries_[i]);
      if (!reading) return reading.error();
      const std::vector<std::uint8_t> record = Encode(reading.value(), entries_[i].seq, fresh.tail_);
      if (const Status status = fresh.WriteRing(fresh.tail_, record); !status) return status;
      fresh.entries_.push_back({fresh.tail_, static_cast<std::uint32_t>(record.size()), entries_[i].seq, false});
      fresh.tail_ += record.size();
    }
    if (const Status status = fresh.WriteHeader(); !status) return status;
    if (const Status status = fresh.DataSync(); !status) return status;
    if (::rename(temporary.c_str(), path_.c_str()) != 0) return FileError(path_, errno);
    return SyncFolderOf(path_);
  }();
  if (!written) {
    ::unlink(temporary.c_str());
    return Error{written.error().kind,
                 path_ + " cannot be written anew for its limit: " + written.error().message,
                 written.error().error_number};
  }
  fresh.dropped_ = dropped_ + first;
  fresh.gave_way_ = gave_way_;
  fresh.recovered_ = fresh.entries_.size();
  fresh.lost_ = lost_;
  fresh.notices_ = std::move(notices_);
  *this = std::move(fresh);
  return {};
}

Status MqttQueue::ReserveSeqs(std::uint64_t count) {
  if (next_seq_ + count <= seq_ceiling_) return {};
  seq_ceiling_ = next_seq_ + count + kSeqReserve;
  if (const Status written = WriteHeader(); !written) return written;
  return DataSync();
}

bool MqttQueue::PunchFree() {
  const std::uint64_t free = capacity_ - (tail_ - head_);
  const std::uint64_t start = Physical(tail_);
  const std::uint64_t first = std::min(free, kDataStart + capacity_ - start);
  const auto punch = [&](std::uint64_t at, std::uint64_t length) {
    return length == 0 || ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                                      static_cast<off_t>(length)) == 0;
  };
  return punch(start, first) && punch(kDataStart, free - first);
}

Status MqttQueue::LeaveRoom(std::uint64_t needed, bool disk_full) {
  struct statvfs vfs {};
  if (::fstatvfs(fd_.get(), &vfs) != 0) return {};
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  const std::uint64_t reserve = std::clamp(total / kReserveShare, kMinReserve, kMaxReserve);
  // Once it has had to refuse messages, it takes them again only with a
  // quarter of the reserve to spare, so that it does not turn on and off
  // with every line the logs write.
  const std::uint64_t spare = refusing_ ? reserve / 4 : 0;
  if (!disk_full && free >= reserve + spare + needed) {
    refusing_ = false;
    return {};
  }
  // Room up to a quarter of the reserve beyond what is needed, so that
  // giving way does not come again with every message.
  const std::uint64_t wanted = reserve + needed + reserve / 4;
  const std::uint64_t shortfall = std::max(wanted - std::min(free, wanted), disk_full ? needed + reserve / 4 : 0);
  std::uint64_t freed = 0;
  while (!entries_.empty() && freed < shortfall) {
    freed += entries_.front().length;
    DropOldest();
    ++gave_way_;
  }
  if (entries_.empty()) {
    // What was acknowledged goes too, the header on the disk first.
    RewindIfEmpty(1);
  } else if (freed > 0 || disk_full) {
    // The header no longer counts what is given back before it goes.
    if (const Status written = WriteHeader(); !written) return written;
    if (const Status synced = DataSync(); !synced) return synced;
    if (!PunchFree()) {
      // A filesystem that cannot give part of a file back: all of it goes.
      while (!entries_.empty()) {
        DropOldest();
        ++gave_way_;
      }
      RewindIfEmpty(1);
    }
  }
  // With nothing left to give, nothing more is taken while the disk is that full.
  if (entries_.empty() && ::fstatvfs(fd_.get(), &vfs) == 0 &&
      static_cast<std::uint64_t>(vfs.f_bavail) * unit < reserve + spare + needed) {
    refusing_ = true;
    return Error{ErrorKind::kSystem,
                 path_ + ": the disk has no room for messages beside the logs (" +
                     std::to_string(static_cast<std::uint64_t>(vfs.f_bavail) * unit >> 10) + " KiB free)",
                 ENOSPC};
  }
  refusing_ = false;
  return {};
}

Result<std::size_t> MqttQueue::Append(std::span<const QueuedReading> readings) {
  // A payload no reading makes is not kept.
  std::vector<const QueuedReading*> taken;
  for (const QueuedReading& reading : readings) {
    if (reading.payload.size() <= kMaxPayload) {
      taken.push_back(&reading);
    } else {
      ++dropped_;
    }
  }
  if (taken.empty()) return std::size_t{0};
  if (!fd_) {
    if (const Status created = Create(); !created) return created.error();
  }
  // A batch larger than the whole ring keeps its newest messages.
  std::uint64_t needed = 0;
  for (const QueuedReading* reading : taken) needed += kRecordHeader + reading->payload.size();
  std::size_t first = 0;
  while (first < taken.size() && needed > capacity_) {
    needed -= kRecordHeader + taken[first]->payload.size();
    ++first;
    ++dropped_;
  }
  if (first == taken.size()) return std::size_t{0};
  const std::size_t count = taken.size() - first;
  if (const Status reserved = ReserveSeqs(count); !reserved) return reserved.error();
  if (const Status room = LeaveRoom(needed, false); !room) return room.error();
  // Room, dropping the oldest: a share of the ring at a time, once it is full.
  if (tail_ + needed - head_ > capacity_) {
    const std::uint64_t room = std::min(capacity_, std::max(needed, capacity_ / kDropShare));
    while (!entries_.empty() && tail_ + room - head_ > capacity_) {
      DropOldest();
      ++dropped_;
    }
  }
  std::vector<std::uint8_t> bytes;
  std::vector<Entry> added;
  const auto encode = [&] {
    bytes.clear();
    added.clear();
    std::uint64_t position = tail_;
    std::uint64_t seq = next_seq_;
    for (std::size_t i = first; i < taken.size(); ++i) {
      const std::vector<std::uint8_t> record = Encode(*taken[i], seq, position);
      bytes.insert(bytes.end(), record.begin(), record.end());
      added.push_back({position, static_cast<std::uint32_t>(record.size()), seq, false});
      position += record.size();
      ++seq;
    }
  };
  // The bytes written over belong to positions before tail + needed -
  // capacity. Where the durable header still counts records there, it
  // must first move past them: else the durable ones after them could not
  // be found again, and those written over would be told lost.
  const auto write = [&]() -> Status {
    encode();
    if (tail_ + needed > capacity_ && durable_head_ < tail_ + needed - capacity_) {
      if (const Status written = WriteHeader(); !written) return written;
      if (const Status synced = DataSync(); !synced) return synced;
    }
    return WriteRing(tail_, bytes);
  };
  Status written = write();
  if (!written && (written.error().error_number == ENOSPC || written.error().error_number == EDQUOT)) {
    // A full disk: the oldest go first, and the newest are written again.
    if (const Status room = LeaveRoom(needed, true); !room) return room.error();
    written = write();
  }
  if (!written) return written.error();
  entries_.insert(entries_.end(), added.begin(), added.end());
  tail_ += needed;
  next_seq_ += count;
  unsynced_ = true;
  return added.size();
}

void MqttQueue::Acknowledge(std::uint64_t position) {
  const std::size_t index = IndexAtOrAfter(position);
  if (index == entries_.size() || entries_[index].position != position) return;  // dropped meanwhile
  entries_[index].acknowledged = true;
  while (!entries_.empty() && entries_.front().acknowledged) entries_.pop_front();
  head_ = entries_.empty() ? tail_ : entries_.front().position;
}

void MqttQueue::RewindIfEmpty(std::uint64_t distance) {
  if (!entries_.empty() || !fd_) return;
  if (Physical(tail_) - kDataStart < distance && capacity_ == wanted_capacity_) return;
  // Past every earlier position, at the front of a ring of the capacity wanted.
  capacity_ = wanted_capacity_;
  tail_ = (tail_ / capacity_ + 1) * capacity_;
  head_ = tail_;
  // The header says so on the disk before the records go, so that it
  // never counts messages that are gone.
  if (!WriteHeader() || !DataSync()) return;
  if (::ftruncate(fd_.get(), static_cast<off_t>(kDataStart)) != 0) return;  // the file only stays longer
}

Status MqttQueue::Sync(bool header_too) {
  if (!fd_) return {};
  // At the end an empty queue leaves nothing but its header, and the
  // numbers reserved need not outlast it: the next run goes on from the last.
  RewindIfEmpty(header_too ? 1 : kRewindDistance);
  if (header_too) seq_ceiling_ = next_seq_;
  if (head_ != written_head_ || capacity_ != written_capacity_ || next_seq_ != written_seq_ ||
      seq_ceiling_ != written_ceiling_) {
    if (const Status written = WriteHeader(); !written) return written;
  }
  // With nothing kept, whatever was written has reached the broker
  // already; the header goes to the disk lazily.
  const bool wanted = (unsynced_ && !entries_.empty()) || (header_too && !header_durable_);
  unsynced_ = false;
  if (!wanted) return {};
  return DataSync();
}

}  // namespace host
