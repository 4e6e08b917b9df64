#pragma once
// An exact model of Real6 on GMP rationals, written apart from the library:
// the value of six bytes, the nearest Real6 of a rational (halfway away
// from zero) and the fixed-point texts built from a value's first twelve
// significant digits. Shared by the oracle test and the fuzz target.

#include <gmpxx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/decimal_parse.h"
#include "platform/real6.h"

// Test messages show a Real6 as its six bytes in hexadecimal.
inline void PrintTo(const Real6& r, std::ostream* os) {
  char text[20];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X", r.bytes[0], r.bytes[1],
                r.bytes[2], r.bytes[3], r.bytes[4], r.bytes[5]);
  *os << text;
}

namespace oracle {

inline mpz_class PowerOf2(long n) { return mpz_class(1) << static_cast<mp_bitcnt_t>(n); }

inline const mpz_class& PowerOf10(long n) {
  static const std::vector<mpz_class> powers = [] {
    std::vector<mpz_class> p(400);
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  return powers.at(static_cast<std::size_t>(n));
}

// x * 2^n and x * 10^n, exactly.
inline mpq_class TimesPowerOf2(const mpq_class& x, long n) {
  mpq_class r;
  if (n >= 0) {
    mpq_mul_2exp(r.get_mpq_t(), x.get_mpq_t(), static_cast<mp_bitcnt_t>(n));
  } else {
    mpq_div_2exp(r.get_mpq_t(), x.get_mpq_t(), static_cast<mp_bitcnt_t>(-n));
  }
  return r;
}

inline mpq_class TimesPowerOf10(const mpq_class& x, long n) {
  return n >= 0 ? mpq_class(x * mpq_class(PowerOf10(n))) : mpq_class(x / mpq_class(PowerOf10(-n)));
}

// (-1)^s * (2^39 + f) * 2^(E - 168), read straight from the bytes.
inline mpq_class Value(const Real6& r) {
  if (r.bytes[0] == 0) return 0;
  unsigned long fraction = r.bytes[5] & 0x7Fu;
  for (int i = 4; i >= 1; --i) fraction = fraction << 8 | r.bytes[i];
  const mpq_class magnitude =
      TimesPowerOf2(mpq_class(mpz_class((1ul << 39) | fraction)), r.bytes[0] - 168L);
  return (r.bytes[5] & 0x80) != 0 ? mpq_class(-magnitude) : magnitude;
}

inline const mpq_class& LargestMagnitude() {
  static const mpq_class largest((PowerOf2(40) - 1) * PowerOf2(87));
  return largest;
}
inline const mpq_class& SmallestMagnitude() {
  static const mpq_class smallest = TimesPowerOf2(mpq_class(1), -128);
  return smallest;
}

// floor(a * 2^shift * 10^scale) for a >= 0, in integers.
inline mpz_class ScaledFloor(const mpq_class& a, long shift, long scale) {
  mpz_class num = a.get_num();
  mpz_class den = a.get_den();
  if (shift >= 0) {
    num <<= static_cast<mp_bitcnt_t>(shift);
  } else {
    den <<= static_cast<mp_bitcnt_t>(-shift);
  }
  if (scale >= 0) {
    num *= PowerOf10(scale);
  } else {
    den *= PowerOf10(-scale);
  }
  mpz_class q;
  mpz_fdiv_q(q.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  return q;
}

// floor(log2 a) for a > 0: the bit lengths leave two candidates.
inline long FloorLog2(const mpq_class& a) {
  const long k = static_cast<long>(mpz_sizeinbase(a.get_num_mpz_t(), 2)) -
                 static_cast<long>(mpz_sizeinbase(a.get_den_mpz_t(), 2));
  return ScaledFloor(a, -k, 0) >= 1 ? k : k - 1;
}

// floor(log10 a) for a > 0, from a first guess through log2.
inline long FloorLog10(const mpq_class& a) {
  long k = static_cast<long>(std::floor(static_cast<double>(FloorLog2(a)) * 0.30102999566398120));
  while (ScaledFloor(a, 0, -k) < 1) --k;
  while (ScaledFloor(a, 0, -(k + 1)) >= 1) ++k;
  return k;
}

inline mpz_class Floor(const mpq_class& a) { return ScaledFloor(a, 0, 0); }

// floor(a + 1/2): halfway away from zero for a >= 0.
inline mpz_class RoundHalfUp(const mpq_class& a) {
  mpz_class q;
  const mpz_class num = 2 * a.get_num() + a.get_den();
  const mpz_class den = 2 * a.get_den();
  mpz_fdiv_q(q.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  return q;
}

// The nearest Real6 to x, halfway away from zero; nothing when that lies
// beyond the largest magnitude. A value whose rounded magnitude is below
// 2^-128 gives zero.
inline std::optional<Real6> Nearest(const mpq_class& x) {
  if (x == 0) return Real6{};
  // |x| lies in (2^(k0-1), 2^(k0+1)), so q = floor(|x| * 2^(41-k0)) has 41
  // or 42 bits; rounding half up needs only the first bit dropped from q.
  const long k0 = static_cast<long>(mpz_sizeinbase(x.get_num_mpz_t(), 2)) -
                  static_cast<long>(mpz_sizeinbase(x.get_den_mpz_t(), 2));
  const unsigned long q = ScaledFloor(abs(x), 41 - k0, 0).get_ui();
  const int bits = q >> 41 != 0 ? 42 : 41;
  long k = k0 + bits - 42;  // floor(log2 |x|)
  unsigned long m = ((q >> (bits - 41)) + 1) >> 1;
  if (m == 1ul << 40) {
    m >>= 1;
    ++k;
  }
  const long exponent = k + 129;
  if (exponent > 255) return std::nullopt;
  if (exponent < 1) return Real6{};
  Real6 r;
  r.bytes[0] = static_cast<std::uint8_t>(exponent);
  for (int i = 1; i <= 5; ++i) r.bytes[i] = static_cast<std::uint8_t>(m >> (8 * (i - 1)));
  r.bytes[5] &= 0x7F;  // the leading 1 is implicit
  if (x < 0) r.bytes[5] |= 0x80;
  return r;
}

// One unit in the last place of the Real6 values around a > 0.
inline mpq_class UnitInLastPlace(const mpq_class& a) {
  return TimesPowerOf2(mpq_class(1), FloorLog2(a) - 39);
}

// The first twelve significant digits of a > 0, truncated, and the power of
// ten of the first one: a = (digits + something below 1) * 10^(lead - 11).
struct Twelve {
  mpz_class digits;
  long lead = 0;
};
inline Twelve FirstTwelve(const mpq_class& a) {
  const long lead = FloorLog10(a);
  return {ScaledFloor(a, 0, 11 - lead), lead};
}

// The decimal text of r * 10^-decimals with exactly `decimals` decimals.
inline std::string ScaledIntegerText(const mpz_class& r, long decimals) {
  std::string digits = r.get_str();
  if (static_cast<long>(digits.size()) <= decimals) {
    digits.insert(0, static_cast<std::size_t>(decimals + 1 - static_cast<long>(digits.size())),
                  '0');
  }
  if (decimals > 0) digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
  return digits;
}

inline std::string PadLeft(std::string text, long width) {
  if (static_cast<long>(text.size()) < width) {
    text.insert(0, static_cast<std::size_t>(width - static_cast<long>(text.size())), ' ');
  }
  return text;
}

// The fixed-point text by the rule: d = min(decimals, 11); round to d
// decimals but to at most 11 significant digits, halfway away from zero,
// deciding on the first twelve digits.
inline std::string FixedText(const mpq_class& x, long width, long decimals) {
  const long d = std::min(decimals, 11L);
  mpz_class scaled = 0;  // the rounded magnitude times 10^d
  if (x != 0) {
    const Twelve t = FirstTwelve(abs(x));
    const long kept = std::min(11L, t.lead + 1 + d);
    if (kept >= 0) {
      const mpz_class rounded = RoundHalfUp(mpq_class(t.digits, PowerOf10(12 - kept)));
      scaled = rounded * PowerOf10(t.lead + 1 - kept + d);
    }
  }
  return PadLeft((x < 0 ? "-" : "") + ScaledIntegerText(scaled, d), width);
}

// The same text rounded from the exact value instead of its first twelve
// digits, and whether the two roundings may differ: the value lies within
// one unit of its twelfth digit from a halfway point of the rounding unit.
inline std::pair<std::string, bool> ExactFixedText(const mpq_class& x, long width, long decimals) {
  const long d = std::min(decimals, 11L);
  mpz_class scaled = 0;
  bool near_halfway = false;
  if (x != 0) {
    const mpq_class a = abs(x);
    const long lead = FloorLog10(a);
    const long unit_power = std::max(-d, lead - 10);
    const mpq_class in_units = TimesPowerOf10(a, -unit_power);
    const mpq_class offset = in_units - mpq_class(Floor(in_units)) - mpq_class(1, 2);
    near_halfway = abs(offset) <= TimesPowerOf10(mpq_class(1), lead - 11 - unit_power);
    scaled = RoundHalfUp(in_units) * PowerOf10(unit_power + d);
  }
  return {PadLeft((x < 0 ? "-" : "") + ScaledIntegerText(scaled, d), width), near_halfway};
}

// The exponent form: n = width - 6 significant digits (2 to 11).
inline std::string ExponentText(const mpq_class& x, long width) {
  const long n = std::clamp(width - 6, 2L, 11L);
  mpz_class rounded = 0;
  long lead = 0;
  if (x != 0) {
    const Twelve t = FirstTwelve(abs(x));
    rounded = RoundHalfUp(mpq_class(t.digits, PowerOf10(12 - n)));
    lead = t.lead;
    if (rounded == PowerOf10(n)) {
      rounded = PowerOf10(n - 1);
      ++lead;
    }
  }
  std::string digits =
      rounded == 0 ? std::string(static_cast<std::size_t>(n), '0') : rounded.get_str();
  digits.insert(1, ".");
  const long power = lead < 0 ? -lead : lead;
  std::string text = (x < 0 ? "-" : " ") + digits + "E" + (lead < 0 ? "-" : "+") +
                     static_cast<char>('0' + power / 10) + static_cast<char>('0' + power % 10);
  return PadLeft(text, width);
}

inline std::string Show(const Real6& r) {
  std::ostringstream out;
  PrintTo(r, &out);
  return out.str();
}

// A text of valid syntax taken apart: its value is digits * 10^p with
// p = exponent_part - after_point.
struct DecimalParts {
  bool negative = false;
  std::string digits;  // all digits of the number, leading zeros included
  long after_point = 0;
  long exponent_part = 0;
};

inline int SignificantDigits(const std::string& digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? 0 : static_cast<int>(digits.size() - first);
}

// Judges ParseDecimal's result for a text of valid syntax: empty when the
// result is allowed, otherwise what was wanted. Errors come in reading
// order: the digits read so far beyond the largest magnitude (just after
// that digit), then the exponent part beyond -63..63, p beyond -74..38 and
// the value beyond the largest magnitude (all just after the text). With at
// most 12 significant digits (trailing zeros counted) and p within -17..17
// the value must be the nearest one; elsewhere the result is free within a
// few units in the last place, so the check widens to 3 units, and next to
// the ends of the range to zero or to the range error.
inline std::string JudgeParse(const std::string& text, const DecimalParts& parts,
                              const ParseResult& result) {
  const auto got = [&result] {
    return "got " + Show(result.value) + " error " + std::to_string(result.error_position);
  };
  const auto wants_error = [&](int error) {
    const bool fits = result.error_position == error && result.value == Real6{};
    return fits ? "" : got() + ", want error " + std::to_string(error);
  };
  const int end = static_cast<int>(text.size()) + 1;

  mpz_class read = 0;
  for (std::size_t k = 0; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
    if (text[k] < '0' || text[k] > '9') continue;
    read = read * 10 + (text[k] - '0');
    if (read > LargestMagnitude()) return wants_error(static_cast<int>(k) + 2);
  }
  const long p = parts.exponent_part - parts.after_point;
  if (parts.exponent_part < -63 || parts.exponent_part > 63 || p < -74 || p > 38) {
    return wants_error(end);
  }

  const mpq_class magnitude =
      TimesPowerOf10(mpq_class(mpz_class(parts.digits.empty() ? "0" : parts.digits, 10)), p);
  const bool exact_range = SignificantDigits(parts.digits) <= 12 && p >= -17 && p <= 17;
  const mpq_class slack =
      exact_range ? mpq_class(0)
                  : mpq_class(3 * UnitInLastPlace(std::max(magnitude, SmallestMagnitude())));
  const bool near_largest = !exact_range && abs(magnitude - LargestMagnitude()) <= slack;
  if (magnitude > LargestMagnitude() && !near_largest) return wants_error(end);
  if (result.error_position != 0) {
    return near_largest && result.error_position == end ? "" : got() + ", want a value";
  }
  const mpq_class exact = parts.negative ? mpq_class(-magnitude) : magnitude;
  if (exact_range) {
    const Real6 nearest = *Nearest(exact);
    return result.value == nearest ? "" : got() + ", want " + Show(nearest);
  }
  const mpq_class value = Value(result.value);
  const bool close = abs(value - exact) <= slack ||
                     (result.value == Real6{} && magnitude < SmallestMagnitude() + slack);
  const bool sign_kept = value == 0 || (value < 0) == parts.negative;
  return close && sign_kept ? "" : got() + ", want about " + Show(Nearest(exact).value_or(Real6{}));
}

// Judges a FormatFixed text: the fixed form by the twelve-digit rule,
// where a value within one unit of its twelfth digit from a halfway point
// may also give the exactly rounded text (that rounding is free); the
// exponent form by the twelve-digit rule alone. Empty when allowed.
inline std::string JudgeFormat(const Real6& value, long width, long decimals,
                               const std::string& got) {
  const mpq_class exact = Value(value);
  if (decimals < 0) {
    const std::string want = ExponentText(exact, width);
    return got == want ? "" : "got \"" + got + "\", want \"" + want + "\"";
  }
  const std::string want = FixedText(exact, width, decimals);
  if (got == want) return "";
  const auto [rounded, near_halfway] = ExactFixedText(exact, width, decimals);
  return near_halfway && got == rounded ? "" : "got \"" + got + "\", want \"" + want + "\"";
}

}  // namespace oracle
