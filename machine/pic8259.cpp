/*
 * Decides which hardware interrupt the processor gets next, from the latched requests, the mask
 * and the lines in service. SetRequestLine latches a rising edge, Acknowledge moves the winner
 * into service, and an end-of-interrupt command through WritePort lets lines of the same or lower
 * priority through again. A port write finishes by calling the output listener if a request now
 * qualifies; SetRequestLine never calls it.
 */
#include "machine/pic8259.h"

#include <utility>

namespace machine {

namespace {
constexpr std::uint8_t kIcw1 = 0x10;        // command byte with bit 4: start initialisation
constexpr std::uint8_t kIcw1NeedsIcw4 = 0x01;
constexpr std::uint8_t kIcw1Single = 0x02;  // no cascade, so no ICW3
constexpr std::uint8_t kOcw3 = 0x08;        // command byte with bits 4-3 = 01
constexpr std::uint8_t kOcwSelect = 0x18;   // bits 4-3: 00 OCW2, 01 OCW3
constexpr std::uint8_t kOcw3ReadRegister = 0x02;
constexpr std::uint8_t kOcw3ReadIsr = 0x01;
constexpr std::uint8_t kOcw2Specific = 0x40;
constexpr std::uint8_t kOcw2Eoi = 0x20;
constexpr std::uint8_t kOcw2Level = 0x07;    // the line a specific end of interrupt names
constexpr std::uint8_t kIcw2VectorBase = 0xF8;  // the low three bits are the line's

constexpr std::uint8_t Bit(int line) { return static_cast<std::uint8_t>(1u << line); }
}  // namespace

void Pic8259::SetOutputListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

int Pic8259::WinningLine() const {
  for (int line = 0; line < 8; ++line) {
    if (isr_ & Bit(line)) return -1;  // same or lower priority waits for its end of interrupt
    if ((irr_ & ~imr_) & Bit(line)) return line;
  }
  return -1;
}

void Pic8259::Notify() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    if (WinningLine() < 0) return;
    // Copied under the lock and called after it is released, since a listener that acknowledges
    // the request takes the same non-recursive mutex.
    listener = listener_;
  }
  if (listener) listener();
}

void Pic8259::SetRequestLine(int line, bool level) {
  std::lock_guard lock(mutex_);
  const std::uint8_t bit = Bit(line);
  const bool was = (levels_ & bit) != 0;
  // A line that stays high after its acknowledge latches nothing new; it has to drop and rise
  // again.
  if (level && !was) irr_ |= bit;
  if (!level) irr_ &= static_cast<std::uint8_t>(~bit);
  levels_ = level ? (levels_ | bit) : (levels_ & static_cast<std::uint8_t>(~bit));
  Publish();
}

bool Pic8259::OutputActive() const {
  // Whoever latches a request looks again once it has.
  if (!requested_.load()) return false;
  std::lock_guard lock(mutex_);
  return WinningLine() >= 0;
}

std::optional<std::uint8_t> Pic8259::Acknowledge() {
  std::lock_guard lock(mutex_);
  const int line = WinningLine();
  if (line < 0) return std::nullopt;
  irr_ &= static_cast<std::uint8_t>(~Bit(line));
  isr_ |= Bit(line);
  Publish();
  return static_cast<std::uint8_t>(vector_base_ + line);
}

std::uint8_t Pic8259::ReadPort(IoPort port) {
  std::lock_guard lock(mutex_);
  if (port == kMaskPort) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic8259::WritePort(IoPort port, std::uint8_t value) {
  {
    std::lock_guard lock(mutex_);
    if (port == kCommandPort) {
      if (value & kIcw1) {
        // levels_ survives initialisation, so a line already high makes no request until its next
        // rising edge.
        imr_ = 0;
        isr_ = 0;
        irr_ = 0;
        read_isr_ = false;
        expect_icw4_ = (value & kIcw1NeedsIcw4) != 0;
        single_ = (value & kIcw1Single) != 0;
        init_step_ = InitStep::kIcw2;
      } else if ((value & kOcwSelect) == kOcw3) {
        if (value & kOcw3ReadRegister) read_isr_ = (value & kOcw3ReadIsr) != 0;
      } else if (value & kOcw2Eoi) {
        // End of interrupt: specific for the named line, else the highest in service.
        ++eoi_count_;
        if (value & kOcw2Specific) {
          isr_ &= static_cast<std::uint8_t>(~Bit(value & kOcw2Level));
        } else {
          // The lowest set bit is the interrupt taken last, because Acknowledge admits only a line
          // of higher priority than those in service.
          for (int line = 0; line < 8; ++line) {
            if (isr_ & Bit(line)) {
              isr_ &= static_cast<std::uint8_t>(~Bit(line));
              break;
            }
          }
        }
      }
    } else if (init_step_ != InitStep::kOperating) {
      // Initialisation words at 21h: ICW2 (vector base), ICW3, ICW4.
      const InitStep after_icw3 = expect_icw4_ ? InitStep::kIcw4 : InitStep::kOperating;
      // After command 0x11 three writes to the mask port are taken as initialisation words; after
      // 0x13 ICW3 is skipped and two are. Only then does a write there set the mask again.
      switch (init_step_) {
        case InitStep::kIcw2:
          vector_base_ = static_cast<std::uint8_t>(value & kIcw2VectorBase);
          init_step_ = single_ ? after_icw3 : InitStep::kIcw3;
          break;
        case InitStep::kIcw3:
          init_step_ = after_icw3;
          break;
        default:
          init_step_ = InitStep::kOperating;
          break;
      }
    } else {
      imr_ = value;
    }
    Publish();
  }
  // Outside the block above, because Notify locks mutex_ itself.
  Notify();
}

std::uint8_t Pic8259::mask() const {
  std::lock_guard lock(mutex_);
  return imr_;
}

std::uint8_t Pic8259::in_service() const {
  std::lock_guard lock(mutex_);
  return isr_;
}

std::uint8_t Pic8259::requests() const {
  std::lock_guard lock(mutex_);
  return irr_;
}

std::uint64_t Pic8259::end_of_interrupt_count() const {
  std::lock_guard lock(mutex_);
  return eoi_count_;
}

}  // namespace machine
