#pragma once
// The date and time of the PC's clock, as the operating system reports it:
// local time to the millisecond, with its offset from UTC.

#include <cstdint>

namespace machine {

struct LocalDateTime {
  std::int16_t year = 0;
  std::uint8_t month = 0;   // 1 to 12
  std::uint8_t day = 0;     // 1 to 31
  std::uint8_t hour = 0;    // 0 to 23
  std::uint8_t minute = 0;  // 0 to 59
  std::uint8_t second = 0;  // 0 to 60 (a leap second)
  std::uint16_t millisecond = 0;
  std::int16_t utc_offset_minutes = 0;  // local time less UTC
};

class SystemClock {
 public:
  virtual ~SystemClock() = default;
  // Date and time read together, so they never straddle midnight.
  virtual LocalDateTime Now() = 0;
};

}  // namespace machine
