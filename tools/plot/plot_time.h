#pragma once
// Times as the CSV log writes them (ISO 8601, local time with milliseconds
// and the offset from UTC) and as --from/--to take them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plot {

struct Instant {
  std::int64_t utc_ms = 0;         // milliseconds since 1970-01-01T00:00Z
  int offset_minutes = 0;          // the local time's offset from UTC
};

// "2026-12-23T17:40:01.123+01:00" exactly as the CSV log has it.
std::optional<Instant> ParseCsvTime(std::string_view text);

// What a user types for --from/--to: "2026-12-23", "2026-12-23T17:40",
// "2026-12-23 17:40:01", seconds with a fraction, and an optional "Z" or
// "+01:00"; without an offset the time is local time here. `end_of` makes
// an instant that stands for a whole minute, second or day its last
// millisecond, so that --to 17:40 includes 17:40:59.
std::optional<Instant> ParseUserTime(std::string_view text, bool end_of = false);

// The instant in its own offset: "2026-12-23 17:40:01".
std::string FormatLocal(const Instant& instant, bool with_seconds = true);
// "+01:00".
std::string FormatOffset(int offset_minutes);

}  // namespace plot
