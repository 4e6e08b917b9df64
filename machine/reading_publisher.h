#pragma once
// A service the host may offer beside the PC's own: each reading and each
// average the program takes, handed on as it is taken (to a message broker,
// for instance). The program calls it where it writes its logs; a host
// without it offers none, and the program then hands nothing on.

#include <cstdint>
#include <string_view>

#include "machine/system_clock.h"

namespace machine {

enum class ReadingKind : std::uint8_t { kReading, kAverage };

class ReadingPublisher {
 public:
  virtual ~ReadingPublisher() = default;
  // One reading or average: when it was taken, which it is, its text as the
  // log holds it (bytes in the PC's character set) and its value as a
  // plain decimal ("23.5", "-0.25"), empty when the text is no number.
  // Takes a copy and returns at once: it never waits for the receiver,
  // and never fails the program, which hands over after it has written its
  // logs: what it cannot take is its own loss to count and tell.
  virtual void Publish(const LocalDateTime& taken, ReadingKind kind, std::string_view text,
                       std::string_view celsius) noexcept = 0;
};

}  // namespace machine
