#pragma once
// The BIOS keyboard buffer: a ring of 16 slots holding up to 15 keys, each a
// character code and a scan code. The host's key reader stores keys, the
// program peeks and takes them.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace machine {

struct KeyPair {
  std::uint8_t character = 0;
  std::uint8_t scan = 0;
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

class KeyboardBuffer {
 public:
  static constexpr int kSlots = 16;

  // False when the buffer is full: the key is dropped.
  bool Store(KeyPair key);
  // The empty buffer's answer inline: the program peeks on every turn.
  std::optional<KeyPair> Peek() const {
    if (held_.load(std::memory_order_acquire) == 0) return std::nullopt;
    return PeekHeld();
  }
  std::optional<KeyPair> Take();
  // How many more keys it takes now.
  int Room() const { return kSlots - 1 - held_.load(std::memory_order_acquire); }
  void Clear();

 private:
  std::optional<KeyPair> PeekHeld() const;

  mutable std::mutex mutex_;
  std::array<KeyPair, kSlots> slots_{};
  int head_ = 0;  // next key to take
  int tail_ = 0;  // next free slot
  // Keys held, set under the lock: the program polls an empty buffer on
  // every turn of its loop, and that look needs no lock.
  std::atomic<int> held_{0};
};

}  // namespace machine
