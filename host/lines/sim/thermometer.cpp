/*
 * Turns a seed into a repeatable series of temperatures in tenths of a degree, and converts such
 * values to and from text. Each reading draws twice from one generator state, first for the drift
 * and then for the noise, so the number and order of draws fix the whole series. The drift carries
 * over from one reading to the next; the noise is added to one result and forgotten.
 */
#include "host/lines/sim/thermometer.h"

#include <algorithm>

namespace host {

Thermometer::Thermometer(std::uint64_t seed, int start_tenths)
    : state_(seed), start_(std::clamp(start_tenths, kLowestTenths, kHighestTenths)) {}

// splitmix64: the same sequence for a seed on every platform and library.
std::uint64_t Thermometer::NextRandom() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Both ends are included: for -2 and 2 the span is 5, and a remainder of 0 to 4 gives -2 to 2.
// high must not be below low; one below would make the span 0 and the remainder a division by
// zero.
int Thermometer::RandomBetween(int low, int high) {
  const auto span = static_cast<std::uint64_t>(high - low + 1);
  return low + static_cast<int>(NextRandom() % span);
}

int Thermometer::Next() {
  // A random walk of a tenth at most per reading, turned back at the limits.
  drift_ += RandomBetween(-1, 1);
  // The limited value is stored, so steps past a limit do not pile up: at 50 a step up stays at
  // 50, and the next step down gives 49 at once.
  drift_ = std::clamp(drift_, -kDriftLimitTenths, kDriftLimitTenths);
  const int noise = RandomBetween(-kNoiseTenths, kNoiseTenths);
  return std::clamp(start_ + drift_ + noise, kLowestTenths, kHighestTenths);
}

std::array<char, 4> FormatReading(int tenths) {
  tenths = std::clamp(tenths, kLowestTenths, kHighestTenths);
  std::array<char, 4> text{};
  int magnitude = tenths < 0 ? -tenths : tenths;
  const std::size_t first_digit = tenths < 0 ? 1 : 0;
  if (tenths < 0) text[0] = '-';
  // Filled from the right, with zeros in front: 235 becomes 0235. A minus sign takes the first
  // place and leaves three digits. No terminating zero follows, so the length has to come from the
  // array.
  for (std::size_t i = text.size(); i-- > first_digit;) {
    text[i] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  return text;
}

std::optional<int> ParseTenths(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int whole = 0;
  int whole_digits = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    whole = whole * 10 + (text.front() - '0');
    text.remove_prefix(1);
    // Gives up at the fourth digit, leading zeros included, so whole cannot overflow however long
    // the text is.
    if (++whole_digits > 3) return std::nullopt;
  }
  int tenth = 0;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    // A point needs exactly one digit after it: "23." and "23.55" are refused, while ".5" passes
    // as 5.
    if (text.size() != 1 || text.front() < '0' || text.front() > '9') return std::nullopt;
    tenth = text.front() - '0';
    text.remove_prefix(1);
  } else if (whole_digits == 0) {
    return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  const int value = (whole * 10 + tenth) * (negative ? -1 : 1);
  if (value < kLowestTenths || value > kHighestTenths) return std::nullopt;
  return value;
}

}  // namespace host
