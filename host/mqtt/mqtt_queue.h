#pragma once
// The messages not yet acknowledged by the broker, in order, in a file
// beside the logs, so that neither a broker that is away nor a restart of
// the program loses one. A message counts as kept once Sync() has returned
// after it; Acknowledge() lets it go.
//
// The file is a ring: a header, then records laid one after another, the
// last ones wrapping to the start of the data once the file has reached
// its limit. There the oldest messages make room for the new (Dropped()
// counts them). Each record carries its own position and a CRC, so that a
// record cut short by a crash, or an older one where the ring has moved
// on, ends the queue when it is read again. The header's head moves on
// with the acknowledgements; it reaches the disk with the next sync, and
// always before a record it still counts is written over. An empty queue
// far into the file starts again at the front and gives its space back.
//
// The file is locked while it is open, as the logs are: a second program
// in the same folder cannot use it.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "host/base/host_error.h"
#include "host/base/unique_fd.h"
#include "host/mqtt/mqtt_messages.h"

namespace host {

class MqttQueue {
 public:
  // Where a queue's data starts; the header takes the first block.
  static constexpr std::uint64_t kDataStart = 4096;
  // An empty queue this far into its data starts again at the front.
  static constexpr std::uint64_t kRewindDistance = 64 << 10;

  struct Entry {
    std::uint64_t position = 0;  // where the record starts, counted over the file's whole life
    std::uint32_t length = 0;    // the whole record's bytes
    bool acknowledged = false;
  };

  // Opens or creates the queue at `path` for a file of at most `limit`
  // bytes and reads the messages it keeps. Opened without blocking and
  // locked; refused (and left as it is) when it is not a regular file,
  // has no write permission, is in use by another program, or is not a
  // queue. A queue whose header is damaged starts empty; `damaged` says so.
  static Result<MqttQueue> Open(const std::string& path, std::uint64_t limit);

  MqttQueue(MqttQueue&&) noexcept = default;
  MqttQueue& operator=(MqttQueue&&) noexcept = default;
  ~MqttQueue() = default;

  // Writes the messages after the last, in order, making room first by
  // dropping the oldest where the limit needs it. They are on the disk
  // once Sync() has returned after it. Gives how many were kept: the last
  // ones of the batch (all of them unless the batch alone is larger than
  // the queue), now the last entries. On an error nothing is added.
  Result<std::size_t> Append(std::span<const MqttMessage> messages);

  // The messages kept, the oldest first, and one of them read back.
  const std::deque<Entry>& entries() const { return entries_; }
  Result<MqttMessage> Load(const Entry& entry) const;
  // The index of the first entry at or after `position`.
  std::size_t IndexAtOrAfter(std::uint64_t position) const;

  // The broker has the message that starts at `position`: it goes once
  // every older one has gone too.
  void Acknowledge(std::uint64_t position);

  // Whether a message appended since the last sync is still kept.
  bool unsynced() const { return unsynced_ && !entries_.empty(); }
  // What was appended, and where the queue starts, made durable
  // (fdatasync); a header that only moved is written without a wait,
  // unless `header_too` (at the end, when an empty queue also gives all
  // its space back).
  Status Sync(bool header_too = false);

  // Messages dropped to make room, and those found in the file at Open.
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t recovered() const { return recovered_; }
  bool damaged() const { return damaged_; }
  std::uint64_t capacity() const { return capacity_; }
  const std::string& path() const { return path_; }

 private:
  MqttQueue(std::string path, UniqueFd fd, std::uint64_t capacity);

  std::uint64_t Physical(std::uint64_t position) const { return kDataStart + position % capacity_; }
  // Reads or writes `size` bytes at a position of the ring, wrapping at its end.
  bool ReadRing(std::uint64_t position, std::span<std::uint8_t> bytes) const;
  Status WriteRing(std::uint64_t position, std::span<const std::uint8_t> bytes);
  Status WriteHeader();
  Status DataSync();
  // Reads the records from the header's head on; stops at the first one
  // that is not whole and in sequence.
  void Recover();
  void DropOldest();
  // An empty queue that far into its data, or on a ring of another
  // capacity than wanted, starts again at the front with the one wanted.
  void RewindIfEmpty(std::uint64_t distance);

  std::string path_;
  UniqueFd fd_;
  std::uint64_t capacity_ = 0;         // of the ring in the file
  std::uint64_t wanted_capacity_ = 0;  // from the limit; taken when the queue is empty
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  // The header as last written, and as last made durable.
  std::uint64_t written_head_ = 0;
  std::uint64_t written_capacity_ = 0;
  std::uint64_t durable_head_ = 0;
  std::uint64_t durable_tail_ = 0;  // what came before it was on the disk at the last sync
  bool unsynced_ = false;
  std::deque<Entry> entries_;
  std::uint64_t dropped_ = 0;
  std::uint64_t recovered_ = 0;
  bool damaged_ = false;
};

}  // namespace host
