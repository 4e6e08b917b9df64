#include "machine/keyboard_buffer.h"

namespace machine {

bool KeyboardBuffer::Store(KeyPair key) {
  std::lock_guard lock(mutex_);
  const int next = (tail_ + 1) % kSlots;
  if (next == head_) return false;
  slots_[static_cast<std::size_t>(tail_)] = key;
  tail_ = next;
  return true;
}

std::optional<KeyPair> KeyboardBuffer::Peek() const {
  std::lock_guard lock(mutex_);
  if (head_ == tail_) return std::nullopt;
  return slots_[static_cast<std::size_t>(head_)];
}

std::optional<KeyPair> KeyboardBuffer::Take() {
  std::lock_guard lock(mutex_);
  if (head_ == tail_) return std::nullopt;
  const KeyPair key = slots_[static_cast<std::size_t>(head_)];
  head_ = (head_ + 1) % kSlots;
  return key;
}

void KeyboardBuffer::Clear() {
  std::lock_guard lock(mutex_);
  head_ = tail_;
}

}  // namespace machine
