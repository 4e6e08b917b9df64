#include "host/mqtt/mqtt_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/base/retry_interrupted.h"

namespace host {

namespace {

// The header: magic, the ring's capacity, the head, a CRC of the three.
constexpr std::array<std::uint8_t, 8> kMagic = {'T', 'P', 'L', 'M', 'Q', 'T', 'T', '1'};
constexpr std::size_t kHeaderBytes = 28;
// A record: its position, its whole length, a CRC of the rest, the topic's
// length and the flags; then the topic and the payload.
constexpr std::size_t kRecordHeader = 20;
constexpr std::uint8_t kRetainFlag = 1;
// Dropping for room frees this share of the ring at a time, so that the
// header is not made durable again for every message at the limit.
constexpr std::uint64_t kDropShare = 16;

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

}  // namespace

Result<MqttQueue> MqttQueue::Open(const std::string& path, std::uint64_t limit) {
  const int flags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool created = true;
  int raw = RetryInterrupted([&] { return ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666); });
  if (raw < 0 && errno == EEXIST) {
    created = false;
    raw = RetryInterrupted([&] { return ::open(path.c_str(), flags); });
  }
  if (raw < 0) return FileError(path, errno);
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FileError(path, errno);
  if (!S_ISREG(st.st_mode)) return Refused(path, "not a regular file");
  // As for the logs: without any write permission bit it is read-only, whoever runs the program.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Refused(path, "read-only (no write permission)");
  if (RetryInterrupted([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 && !LocksUnsupported(errno)) {
    if (errno == EWOULDBLOCK) return Refused(path, "in use by another program", ErrorKind::kBusy);
    return FileError(path, errno);
  }
  const std::uint64_t wanted = limit > kDataStart ? limit - kDataStart : 1;
  MqttQueue queue(path, std::move(fd), wanted);

  if (st.st_size == 0) {
    if (const Status written = queue.WriteHeader(); !written) return written.error();
    if (const Status synced = queue.DataSync(); !synced) return synced.error();
    if (created) {
      // The new name on the disk as well, so that what the file keeps can be found after a power cut.
      const std::size_t slash = path.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    }
    return queue;
  }
  std::array<std::uint8_t, kHeaderBytes> header{};
  const ssize_t got = RetryInterrupted([&] { return ::pread(queue.fd_.get(), header.data(), header.size(), 0); });
  if (got < 0) return FileError(path, errno);
  if (static_cast<std::size_t>(got) < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), header.begin())) {
    return Refused(path, "not a queue of teplota's; move it away or name another folder");
  }
  const std::uint64_t capacity = Get(&header[8], 8);
  if (static_cast<std::size_t>(got) < kHeaderBytes || Get(&header[24], 4) != Crc32(std::span(header).first(24)) ||
      capacity == 0) {
    // Its messages cannot be found: it starts again, empty.
    queue.damaged_ = true;
    if (const Status written = queue.WriteHeader(); !written) return written.error();
    if (::ftruncate(queue.fd_.get(), static_cast<off_t>(kDataStart)) != 0) {
      return FileError(path, errno);
    }
    if (const Status synced = queue.DataSync(); !synced) return synced.error();
    return queue;
  }
  queue.capacity_ = capacity;
  queue.head_ = queue.tail_ = Get(&header[16], 8);
  queue.written_head_ = queue.durable_head_ = queue.head_;
  queue.written_capacity_ = capacity;
  queue.Recover();
  queue.durable_tail_ = queue.tail_;
  queue.RewindIfEmpty(kRewindDistance);
  return queue;
}

MqttQueue::MqttQueue(std::string path, UniqueFd fd, std::uint64_t capacity)
    : path_(std::move(path)), fd_(std::move(fd)), capacity_(capacity), wanted_capacity_(capacity) {}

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
  Put(&header[24], Crc32(std::span(header).first(24)), 4);
  const ssize_t n = RetryInterrupted([&] { return ::pwrite(fd_.get(), header.data(), header.size(), 0); });
  if (n != static_cast<ssize_t>(header.size())) return FileError(path_, n < 0 ? errno : ENOSPC);
  written_head_ = head_;
  written_capacity_ = capacity_;
  return {};
}

Status MqttQueue::DataSync() {
  if (RetryInterrupted([&] { return ::fdatasync(fd_.get()); }) != 0) return FileError(path_, errno);
  durable_head_ = written_head_;
  durable_tail_ = tail_;
  return {};
}

void MqttQueue::Recover() {
  std::vector<std::uint8_t> record;
  std::array<std::uint8_t, kRecordHeader> header{};
  while (tail_ - head_ + kRecordHeader <= capacity_) {
    if (!ReadRing(tail_, header)) break;
    const std::uint64_t length = Get(&header[8], 4);
    if (Get(&header[0], 8) != tail_ || length <= kRecordHeader || length > capacity_ - (tail_ - head_)) break;
    record.resize(length);
    if (!ReadRing(tail_, record) || Get(&record[12], 4) != RecordCrc(record)) break;
    if (kRecordHeader + Get(&record[16], 2) > length) break;
    entries_.push_back({tail_, static_cast<std::uint32_t>(length), false});
    tail_ += length;
  }
  recovered_ = entries_.size();
}

Result<MqttMessage> MqttQueue::Load(const Entry& entry) const {
  std::vector<std::uint8_t> record(entry.length);
  if (!ReadRing(entry.position, record)) return FileError(path_, errno);
  const std::size_t topic_length = static_cast<std::size_t>(Get(&record[16], 2));
  MqttMessage message;
  const auto* bytes = reinterpret_cast<const char*>(record.data());
  message.topic.assign(bytes + kRecordHeader, topic_length);
  message.payload.assign(bytes + kRecordHeader + topic_length, record.size() - kRecordHeader - topic_length);
  message.retain = (record[18] & kRetainFlag) != 0;
  return message;
}

std::size_t MqttQueue::IndexAtOrAfter(std::uint64_t position) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), position,
                                   [](const Entry& entry, std::uint64_t p) { return entry.position < p; });
  return static_cast<std::size_t>(at - entries_.begin());
}

void MqttQueue::DropOldest() {
  entries_.pop_front();
  ++dropped_;
  head_ = entries_.empty() ? tail_ : entries_.front().position;
}

Result<std::size_t> MqttQueue::Append(std::span<const MqttMessage> messages) {
  const auto length_of = [](const MqttMessage& message) {
    return kRecordHeader + std::min<std::size_t>(message.topic.size(), 0xFFFF) + message.payload.size();
  };
  // A batch larger than the whole ring keeps its newest messages.
  std::uint64_t needed = 0;
  for (const MqttMessage& message : messages) needed += length_of(message);
  std::size_t first = 0;
  while (first < messages.size() && needed > capacity_) {
    needed -= length_of(messages[first]);
    ++first;
    ++dropped_;
  }
  if (first == messages.size()) return std::size_t{0};
  // Room, dropping the oldest: a share of the ring at a time, once it is full.
  if (tail_ + needed - head_ > capacity_) {
    const std::uint64_t room = std::min(capacity_, std::max(needed, capacity_ / kDropShare));
    while (!entries_.empty() && tail_ + room - head_ > capacity_) DropOldest();
  }
  std::vector<std::uint8_t> bytes(needed);
  std::vector<Entry> added;
  std::uint64_t position = tail_;
  for (const MqttMessage& message : messages.subspan(first)) {
    const std::size_t topic_length = std::min<std::size_t>(message.topic.size(), 0xFFFF);
    const std::size_t length = length_of(message);
    std::uint8_t* record = bytes.data() + (position - tail_);
    Put(record, position, 8);
    Put(record + 8, length, 4);
    Put(record + 16, topic_length, 2);
    record[18] = message.retain ? kRetainFlag : 0;
    std::memcpy(record + kRecordHeader, message.topic.data(), topic_length);
    std::memcpy(record + kRecordHeader + topic_length, message.payload.data(), message.payload.size());
    Put(record + 12, RecordCrc(std::span<const std::uint8_t>(record, length)), 4);
    added.push_back({position, static_cast<std::uint32_t>(length), false});
    position += length;
  }
  // The bytes written over belong to positions before tail + needed -
  // capacity. Where the durable header still counts records there that
  // come before durable ones, the header must first move past them, or the
  // durable ones could not be found again.
  if (tail_ + needed > capacity_ && durable_head_ < tail_ + needed - capacity_ && head_ < durable_tail_) {
    if (const Status written = WriteHeader(); !written) return written.error();
    if (const Status synced = DataSync(); !synced) return synced.error();
  }
  if (const Status written = WriteRing(tail_, bytes); !written) return written.error();
  entries_.insert(entries_.end(), added.begin(), added.end());
  tail_ += needed;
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
  if (!entries_.empty()) return;
  if (Physical(tail_) - kDataStart < distance && capacity_ == wanted_capacity_) return;
  // Past every earlier position, at the front of a ring of the capacity wanted.
  capacity_ = wanted_capacity_;
  tail_ = (tail_ / capacity_ + 1) * capacity_;
  head_ = tail_;
  if (::ftruncate(fd_.get(), static_cast<off_t>(kDataStart)) != 0) return;  // the file only stays longer
  // The new header reaches the disk with the next sync, before anything after it counts as kept.
  unsynced_ = true;
}

Status MqttQueue::Sync(bool header_too) {
  // At the end an empty queue leaves nothing but its header.
  RewindIfEmpty(header_too ? 1 : kRewindDistance);
  if (head_ != written_head_ || capacity_ != written_capacity_) {
    if (const Status written = WriteHeader(); !written) return written;
  }
  // With nothing kept, whatever was written has reached the broker
  // already; the header goes to the disk lazily.
  const bool wanted = (unsynced_ && !entries_.empty()) || (header_too && written_head_ != durable_head_);
  unsynced_ = false;
  if (!wanted) return {};
  return DataSync();
}

}  // namespace host
