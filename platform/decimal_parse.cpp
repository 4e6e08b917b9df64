#include "platform/decimal_parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <limits>

#include "platform/wide_uint.h"

namespace {

constexpr int kExponentPartLimit = 63;
constexpr int kLowestPower = -74;
constexpr int kHighestPower = 38;
// Exponent digits beyond any valid value are only counted as "too large".
constexpr int kSaturatedExponent = 9999;

// Significant digits that an unsigned 64-bit integer always holds.
constexpr int kHeadDigits = 19;
// Division by 5^9 of a significand normalised to 64 bits leaves at least
// 42 quotient bits: enough to round to 40 without the remainder.
constexpr int kShortDivisionPower = 9;

constexpr std::array<std::uint64_t, 20> kPowersOf10U64 = [] {
  std::array<std::uint64_t, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// The largest Real6 magnitude, (2^40 - 1) * 2^87, as an integer.
constexpr WideUint kLargestMagnitude = [] {
  WideUint x = WideFromU64((std::uint64_t{1} << 40) - 1);
  WideShiftLeft(x, 87);
  return x;
}();

// The digits of the number taken as one integer: in head while they fit,
// in wide from the twentieth significant digit on.
struct DigitValue {
  std::uint64_t head = 0;
  WideUint wide;
  int significant = 0;
};

// Adds one digit; false when the digits read so far exceed the largest
// magnitude.
bool AddDigit(DigitValue& value, int digit) {
  if (value.significant == 0 && digit == 0) return true;
  ++value.significant;
  if (value.significant <= kHeadDigits) {
    value.head = value.head * 10 + static_cast<std::uint64_t>(digit);
    return true;
  }
  if (value.significant == kHeadDigits + 1) value.wide = WideFromU64(value.head);
  WideMulAdd(value.wide, 10, static_cast<std::uint32_t>(digit));
  return WideCompare(value.wide, kLargestMagnitude) <= 0;
}

struct Scaled {
  Real6 value;
  bool too_large = false;
};

// The nearest Real6 to digits * 10^p.
Scaled ScaleByPowerOf10(bool negative, const DigitValue& digits, int p) {
  if (digits.significant == 0) return {};
  if (digits.significant <= kHeadDigits) {
    const std::uint64_t head = digits.head;
    // Short forms: the scaled digits fit 64 bits, or one 64-bit division
    // by 5^q (the 2^q goes into the power) keeps enough bits.
    if (p >= 0 && p < static_cast<int>(kPowersOf10U64.size()) &&
        head <= std::numeric_limits<std::uint64_t>::max() / kPowersOf10U64[p]) {
      return {RoundPackReal6(negative, head * kPowersOf10U64[p], 0)};
    }
    if (p < 0 && -p <= kShortDivisionPower) {
      const int shift = 64 - std::bit_width(head);
      return {RoundPackReal6(negative, (head << shift) / kPowersOf5[-p], p - shift)};
    }
  }
  WideUint x = digits.significant <= kHeadDigits ? WideFromU64(digits.head) : digits.wide;
  if (p >= 0) {
    WideMulPow10(x, p);
    if (WideCompare(x, kLargestMagnitude) > 0) return {Real6{}, true};
    const int dropped = std::max(WideBitWidth(x) - 64, 0);
    WideShiftRight(x, dropped);
    return {RoundPackReal6(negative, WideLow64(x), dropped)};
  }
  // digits / 10^q = (digits * 2^s / 5^q) * 2^(-s-q). s is chosen from
  // q * log2(5) (2378 / 1024 from just above) so that the quotient has 60 to
  // 64 bits: it fits, and keeps enough bits below the 40 that stay.
  const int q = -p;
  const int s = 62 + ((q * 2378) >> 10) - WideBitWidth(x);
  if (s >= 0) {
    WideShiftLeft(x, s);
  } else {
    WideShiftRight(x, -s);
  }
  WideDivPow5(x, q);
  return {RoundPackReal6(negative, WideLow64(x), -s - q)};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A failure at the 0-based index; the end of the text is index length.
ParseResult FailAt(std::size_t index) { return {Real6{}, static_cast<std::uint16_t>(index + 1)}; }

}  // namespace

ParseResult ParseDecimal(const String255& text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && text[i] == ' ') ++i;

  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  DigitValue digits;
  int after_point = 0;
  if (i >= n || (!IsDigit(text[i]) && text[i] != '.')) return FailAt(i);
  for (; i < n && IsDigit(text[i]); ++i) {
    if (!AddDigit(digits, text[i] - '0')) return FailAt(i + 1);
  }
  if (i < n && text[i] == '.') {
    for (++i; i < n && IsDigit(text[i]); ++i) {
      if (!AddDigit(digits, text[i] - '0')) return FailAt(i + 1);
      ++after_point;
    }
  }

  int exponent = 0;
  if (i < n && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool exponent_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    if (i < n && text[i] == '$') {
      ++i;
      if (i >= n || HexDigitValue(text[i]) < 0) return FailAt(i);
      for (; i < n && HexDigitValue(text[i]) >= 0; ++i) {
        exponent = std::min(exponent * 16 + HexDigitValue(text[i]), kSaturatedExponent);
      }
    } else {
      if (i >= n || !IsDigit(text[i])) return FailAt(i);
      for (; i < n && IsDigit(text[i]); ++i) {
        exponent = std::min(exponent * 10 + (text[i] - '0'), kSaturatedExponent);
      }
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i < n) return FailAt(i);

  // Range errors, all found after the whole number.
  if (exponent < -kExponentPartLimit || exponent > kExponentPartLimit) return FailAt(n);
  const int p = exponent - after_point;
  if (p < kLowestPower || p > kHighestPower) return FailAt(n);
  const Scaled scaled = ScaleByPowerOf10(negative, digits, p);
  if (scaled.too_large) return FailAt(n);
  return {scaled.value, 0};
}
