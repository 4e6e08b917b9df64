#pragma once
// A fixed-size byte ring for the bridge's receive side: the device thread
// reads into its free space and takes from its front; nothing else touches it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace host {

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : bytes_(capacity) {}

  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == bytes_.size(); }
  std::size_t size() const { return size_; }

  // The free space that lies in one piece after the last byte.
  std::span<std::uint8_t> FreeSpan() {
    const std::size_t end = (head_ + size_) % bytes_.size();
    const std::size_t room = bytes_.size() - size_;
    return {bytes_.data() + end, std::min(room, bytes_.size() - end)};
  }
  // count bytes were written into FreeSpan().
  void Commit(std::size_t count) { size_ += count; }

  std::uint8_t Pop() {
    const std::uint8_t byte = bytes_[head_];
    head_ = (head_ + 1) % bytes_.size();
    --size_;
    return byte;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace host
