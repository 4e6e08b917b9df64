/*
 * Keeps the keys in a ring under one mutex. Equal indexes mean empty, so one slot stays unused to
 * tell a full ring from an empty one.
 */
#include "machine/keyboard_buffer.h"

namespace machine {

bool KeyboardBuffer::Store(KeyPair key) {
  std::lock_guard lock(mutex_);
  const int next = (tail_ + 1) % kSlots;
  if (next == head_) return false;
  slots_[static_cast<std::size_t>(tail_)] = key;
  tail_ = next;
  // Adding kSlots keeps the count right after a wrap: tail 2 and head 14 give 4.
  held_.store((tail_ - head_ + kSlots) % kSlots, std::memory_order_release);
  return true;
}

std::optional<KeyPair> KeyboardBuffer::PeekHeld() const {
  std::lock_guard lock(mutex_);
  if (head_ == tail_) return std::nullopt;
  return slots_[static_cast<std::size_t>(head_)];
}

std::optional<KeyPair> KeyboardBuffer::Take() {
  if (held_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Tested again under the lock, as another Take or a Clear may have emptied the ring since the
  // first look.
  if (head_ == tail_) return std::nullopt;
  const KeyPair key = slots_[static_cast<std::size_t>(head_)];
  head_ = (head_ + 1) % kSlots;
  held_.store((tail_ - head_ + kSlots) % kSlots, std::memory_order_release);
  return key;
}

void KeyboardBuffer::Clear() {
  std::lock_guard lock(mutex_);
  head_ = tail_;
  held_.store(0, std::memory_order_release);
}

}  // namespace machine
