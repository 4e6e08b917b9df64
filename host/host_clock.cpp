/*
 * Reads the host's real time and hands it over as local date and time fields.
 */
#include "host/host_clock.h"

#include <time.h>

namespace host {

// The time zone is read once, before the program asks for the time.
HostClock::HostClock() { ::tzset(); }

machine::LocalDateTime HostClock::Now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  machine::LocalDateTime result;
  // tm counts years from 1900 and months from 0: 126 and 0 become 2026 and 1.
  result.year = static_cast<std::int16_t>(local.tm_year + 1900);
  result.month = static_cast<std::uint8_t>(local.tm_mon + 1);
  result.day = static_cast<std::uint8_t>(local.tm_mday);
  result.hour = static_cast<std::uint8_t>(local.tm_hour);
  result.minute = static_cast<std::uint8_t>(local.tm_min);
  result.second = static_cast<std::uint8_t>(local.tm_sec);
  result.millisecond = static_cast<std::uint16_t>(now.tv_nsec / 1'000'000);
  // tm_gmtoff is in seconds east of UTC, summer time included: 7200 gives 120.
  result.utc_offset_minutes = static_cast<std::int16_t>(local.tm_gmtoff / 60);
  return result;
}

}  // namespace host
