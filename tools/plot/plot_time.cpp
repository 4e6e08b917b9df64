/*
 * Converts between written times and Instant, which holds UTC milliseconds together with the
 * offset to show them in. Both parsers read the text through ReadFields, which also checks the
 * ranges, and then subtract the offset; a user's time without an offset goes through the system's
 * local time zone instead. The two formatters go the other way, from the stored offset and without
 * asking the system's zone.
 */
#include "tools/plot/plot_time.h"

#include <time.h>

#include <cstdio>

namespace plot {

namespace {

// A run of exactly `count` digits at `at`, moved past.
std::optional<int> Digits(std::string_view text, std::size_t& at, std::size_t count) {
  // On failure `at` stays where it was.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

// Moves past c only if it is there, so callers can use it to test for optional parts.
bool Take(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
std::int64_t DaysFromCivil(int year, int month, int day) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, era
  // 4, year of era 369, day of year 306, day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int year_of_era = year - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return std::int64_t{era} * 146097 + day_of_era - 719468;
}

// The month must be 1 to 12, as it indexes the table; Valid tests it first.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
  // Empty when the text names no offset; the user's form then means local time.
  std::optional<int> offset_minutes;
  // The last field given: 0 day, 1 minute, 2 second, 3 millisecond.
  int precision = 0;
};

// Digits yields no negative numbers, so the time needs upper bounds only. Second 60 is let through
// for leap seconds.
bool Valid(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) && f.hour <= 23 &&
         f.minute <= 59 && f.second <= 60;
}

// The offset in minutes, with the sign applied to both parts: "-05:30" is -330.
std::optional<int> Offset(std::string_view text, std::size_t& at) {
  if (Take(text, at, 'Z')) return 0;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  const int sign = text[at++] == '-' ? -1 : 1;
  const auto hours = Digits(text, at, 2);
  if (!hours || !Take(text, at, ':')) return std::nullopt;
  const auto minutes = Digits(text, at, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * (*hours * 60 + *minutes);
}

// Milliseconds as if the fields were UTC; the caller subtracts the offset to get the real instant.
std::int64_t LocalFieldsMs(const Fields& f) {
  return (DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second) * 1000 +
         f.millisecond;
}

// A date, then optionally "T" (or a blank, unless exact) and hh:mm with
// optional :ss and .mmm, then optionally "Z" or an offset. `exact` asks
// for the CSV log's form: every part there, "T" between date and time.
std::optional<Fields> ReadFields(std::string_view text, bool exact) {
  Fields f;
  std::size_t at = 0;
  const auto year = Digits(text, at, 4);
  if (!year || !Take(text, at, '-')) return std::nullopt;
  const auto month = Digits(text, at, 2);
  if (!month || !Take(text, at, '-')) return std::nullopt;
  const auto day = Digits(text, at, 2);
  if (!day) return std::nullopt;
  f.year = *year;
  f.month = *month;
  f.day = *day;
  // Without a separator the date stands alone at midnight, and precision stays 0.
  if (Take(text, at, 'T') || (!exact && Take(text, at, ' '))) {
    const auto hour = Digits(text, at, 2);
    if (!hour || !Take(text, at, ':')) return std::nullopt;
    const auto minute = Digits(text, at, 2);
    if (!minute) return std::nullopt;
    f.hour = *hour;
    f.minute = *minute;
    f.precision = 1;
    if (Take(text, at, ':')) {
      const auto second = Digits(text, at, 2);
      if (!second) return std::nullopt;
      f.second = *second;
      f.precision = 2;
      if (Take(text, at, '.')) {
        const auto millisecond = Digits(text, at, 3);
        if (!millisecond) return std::nullopt;
        f.millisecond = *millisecond;
        f.precision = 3;
      }
    }
  }
  // Whatever is left must be an offset and nothing after it, so trailing text fails the whole
  // time.
  if (at < text.size()) {
    f.offset_minutes = Offset(text, at);
    if (!f.offset_minutes || at != text.size()) return std::nullopt;
  }
  if (exact && (f.precision != 3 || !f.offset_minutes)) return std::nullopt;
  if (!Valid(f)) return std::nullopt;
  return f;
}

}  // namespace

std::optional<Instant> ParseCsvTime(std::string_view text) {
  const auto f = ReadFields(text, true);
  if (!f) return std::nullopt;
  // 17:40:01.123+01:00 is stored as 16:40:01.123 UTC with offset 60.
  return Instant{LocalFieldsMs(*f) - std::int64_t{*f->offset_minutes} * 60'000, *f->offset_minutes};
}

std::optional<Instant> ParseUserTime(std::string_view text, bool end_of) {
  const auto fields = ReadFields(text, false);
  if (!fields) return std::nullopt;
  const Fields& f = *fields;
  // Indexed by Fields::precision: the length in milliseconds of a day, a minute, a second and a
  // millisecond. With end_of, 17:40 gains 59,999 ms and becomes 17:40:59.999.
  static constexpr std::int64_t kSpan[] = {86'400'000, 60'000, 1000, 1};
  const std::int64_t extra = end_of ? kSpan[f.precision] - 1 : 0;
  if (f.offset_minutes) {
    return Instant{LocalFieldsMs(f) - std::int64_t{*f.offset_minutes} * 60'000 + extra, *f.offset_minutes};
  }
  tm local{};
  local.tm_year = f.year - 1900;
  local.tm_mon = f.month - 1;
  local.tm_mday = f.day;
  local.tm_hour = f.hour;
  local.tm_min = f.minute;
  local.tm_sec = f.second;
  // Lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  const time_t seconds = ::mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  // mktime has filled in tm_gmtoff, in seconds east of UTC.
  return Instant{std::int64_t{seconds} * 1000 + f.millisecond + extra, static_cast<int>(local.tm_gmtoff / 60)};
}

std::string FormatLocal(const Instant& instant, bool with_seconds) {
  // The offset is added first and the sum is then split by gmtime_r, so the system's own zone
  // plays no part.
  const std::int64_t local_ms = instant.utc_ms + std::int64_t{instant.offset_minutes} * 60'000;
  // Rounds down before 1970 too, where plain division would round towards zero: -1 ms belongs to
  // second -1, not 0.
  std::int64_t seconds = local_ms >= 0 ? local_ms / 1000 : (local_ms - 999) / 1000;
  const time_t as_time = static_cast<time_t>(seconds);
  tm fields{};
  ::gmtime_r(&as_time, &fields);
  char text[80];
  if (with_seconds) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min);
  }
  return text;
}

std::string FormatOffset(int offset_minutes) {
  // The sign is printed separately, so that / and % work on a positive number: -330 gives
  // "-05:30".
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace plot
