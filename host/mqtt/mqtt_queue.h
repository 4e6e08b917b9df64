#pragma once
// The readings not yet acknowledged by the broker, in order, in a file
// beside the logs, so that neither a broker that is away nor a restart of
// the program loses one. A message counts as kept once Sync() has returned
// after it; Acknowledge() lets it go.
//
// The file is a ring: a header, then records laid one after another, the
// last ones wrapping to the start of the data once the file has reached
// its limit. There the oldest messages make room for the new (dropped()
// counts them). A record holds what the logger made: the kind, the JSON
// payload and the message's seq, never a topic, so whatever the file holds
// goes out under the topic of the run that sends it. Each record carries
// its own position and a CRC. The header's head moves on with the
// acknowledgements; it reaches the disk with the next sync, and always
// before a record it still counts is written over. An empty queue far into
// the file starts again at the front and gives its space back.
//
// What the file says is data from the disk, checked before it is used:
// every length is bounded by the file and the limit before anything is
// read or allocated for it. A damaged record costs only itself: the
// records after it are found again by their positions, and the seqs on
// both sides (with the header's count of messages written) say exactly how
// many were lost. A file that cannot be a queue (another file, a damaged
// header) is set aside under a name of its own and a new queue starts.
//
// seq is one up for each message the queue takes, kept in the header and
// continued across runs. After a crash of the program the file holds every
// record written, so the count goes on exactly; after a crash of the
// machine (another boot) it goes on from a number the header had reserved
// on the disk beforehand, so that no number sent before is used again.
//
// The queue leaves the disk to the logs: it keeps the filesystem's free
// space above a reserve (a 64th of the filesystem, from 256 KiB to
// 16 MiB) and, where that would fall below it or a write finds the disk
// full, drops its oldest messages and gives their space back
// (gave_way() counts them). The limit is taken at every start: a queue
// kept under another limit is written anew under this one, the oldest
// messages dropped where it is smaller.
//
// The file is opened without following a symbolic link, created readable
// and writable by its owner only, refused when others may write it, and
// locked while it is open, as the logs are: a second program in the same
// folder cannot use it. It is created with the first message, so a start
// that fails before taking a reading leaves none behind.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/host_error.h"
#include "host/base/unique_fd.h"
#include "host/mqtt/mqtt_messages.h"

namespace host {

// The queue's name in the logs' folder.
inline constexpr std::string_view kMqttQueueName = "teplota-mqtt.queue";

class MqttQueue {
 public:
  // Where a queue's data starts; the header takes the first block.
  static constexpr std::uint64_t kDataStart = 4096;
  // An empty queue this far into its data starts again at the front.
  static constexpr std::uint64_t kRewindDistance = 64 << 10;
  // The largest payload a record holds; a reading's is about 100 bytes.
  static constexpr std::size_t kMaxPayload = 16 << 10;

  struct Entry {
    std::uint64_t position = 0;  // where the record starts, counted over the file's whole life
    std::uint32_t length = 0;    // the whole record's bytes
    std::uint64_t seq = 0;
    bool acknowledged = false;
  };

  // Opens the queue at `path` for a file of at most `limit` bytes and reads
  // the messages it keeps; where there is none, the file is made with the
  // first Append. Opened without blocking or following a link, and locked;
  // refused (and left as it is) when it is a symbolic link, not a regular
  // file, has no write permission, may be written by others, or is in use
  // by another program. A file that is no queue is set aside (notices()
  // says so) and the queue starts empty.
  static Result<MqttQueue> Open(const std::string& path, std::uint64_t limit);

  MqttQueue(MqttQueue&&) noexcept = default;
  MqttQueue& operator=(MqttQueue&&) noexcept = default;
  ~MqttQueue() = default;

  // Writes the readings after the last, in order, each with the next seq
  // (their own seq is not looked at), making room first by dropping the
  // oldest where the limit or the disk needs it. They are on the disk once
  // Sync() has returned after it. Gives how many were kept: the last ones
  // of the batch (all of them unless the batch alone is larger than the
  // queue), now the last entries. On an error nothing is added.
  Result<std::size_t> Append(std::span<const QueuedReading> readings);

  // The messages kept, the oldest first, and one of them read back.
  const std::deque<Entry>& entries() const { return entries_; }
  Result<QueuedReading> Load(const Entry& entry) const;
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

  // Messages dropped at the limit, dropped to leave the disk to the logs,
  // and those found in the file at Open.
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t gave_way() const { return gave_way_; }
  std::uint64_t recovered() const { return recovered_; }
  // Messages the file had taken that Open found damaged or missing.
  std::uint64_t lost() const { return lost_; }
  // The seq the next message gets.
  std::uint64_t next_seq() const { return next_seq_; }
  // What Open found that the user should be told, one line each.
  const std::vector<std::string>& notices() const { return notices_; }
  std::uint64_t capacity() const { return capacity_; }
  const std::string& path() const { return path_; }

 private:
  MqttQueue(std::string path, std::uint64_t capacity);

  std::uint64_t Physical(std::uint64_t position) const { return kDataStart + position % capacity_; }
  // Reads or writes `size` bytes at a position of the ring, wrapping at its end.
  bool ReadRing(std::uint64_t position, std::span<std::uint8_t> bytes) const;
  Status WriteRing(std::uint64_t position, std::span<const std::uint8_t> bytes);
  Status WriteHeader();
  Status DataSync();
  // Makes the file at the first Append, owner-only.
  Status Create();
  // Takes the file's header and records; false when the file is no queue
  // (`why` says how).
  bool ReadFile(std::uint64_t file_size, std::string& why);
  // The record at `position` when it is whole, in sequence and sound.
  // Its seq is at least `min_seq` and it ends before `end`.
  std::optional<Entry> RecordAt(std::uint64_t position, std::uint64_t min_seq, std::uint64_t end) const;
  // The first such record after `from`.
  std::optional<Entry> NextRecord(std::uint64_t from, std::uint64_t min_seq, std::uint64_t end) const;
  // A reading's record as the file holds it, at `position`.
  std::vector<std::uint8_t> Encode(const QueuedReading& reading, std::uint64_t seq, std::uint64_t position) const;
  void Recover(std::uint64_t head_seq, std::uint64_t written_seq);
  // Moves the file to a name of its own and starts with none.
  Status SetAside(const std::string& why);
  // Writes the queue anew for the capacity wanted, the newest that fit.
  Status Rewrite();
  void DropOldest();
  // Where the free space would fall below the reserve after `needed`
  // bytes more, drops the oldest and gives their space back.
  Status LeaveRoom(std::uint64_t needed, bool disk_full);
  // Frees the space of the ring outside the messages kept.
  bool PunchFree();
  // Reserves seqs on the disk before they are given.
  Status ReserveSeqs(std::uint64_t count);
  // An empty queue that far into its data, or on a ring of another
  // capacity than wanted, starts again at the front with the one wanted.
  void RewindIfEmpty(std::uint64_t distance);

  std::string path_;
  UniqueFd fd_;                        // none until the first Append where the file was missing
  int version_ = 2;                    // of the file's layout
  std::uint64_t capacity_ = 0;         // of the ring in the file
  std::uint64_t wanted_capacity_ = 0;  // from the limit
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t seq_ceiling_ = 0;      // seqs below it are reserved on the disk
  // The header as last written, and as last made durable.
  std::uint64_t written_head_ = 0;
  std::uint64_t written_capacity_ = 0;
  std::uint64_t written_seq_ = 0;
  std::uint64_t written_ceiling_ = 0;
  bool header_durable_ = true;
  std::uint64_t durable_head_ = 0;
  bool unsynced_ = false;
  std::deque<Entry> entries_;
  std::uint64_t dropped_ = 0;
  std::uint64_t gave_way_ = 0;
  std::uint64_t recovered_ = 0;
  std::uint64_t lost_ = 0;
  bool refusing_ = false;  // messages refused for want of room on the disk
  std::vector<std::string> notices_;
};

}  // namespace host
