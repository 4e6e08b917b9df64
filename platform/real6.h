#pragma once
// The six-byte real of the logger's readings, sum and average, with its
// addition and division. Integer arithmetic only: every result is the exact
// one rounded to the nearest representable value, halfway cases away from
// zero.
//
// Layout: byte 0 is the exponent biased by 129 (0 means zero, whatever the
// other bytes hold); bytes 1 to 5 hold the 39-bit fraction, least
// significant byte first; bit 7 of byte 5 is the sign. The value is
// (-1)^sign * (1 + fraction / 2^39) * 2^(exponent - 129).

#include <array>
#include <cstdint>

struct Real6 {
  std::array<std::uint8_t, 6> bytes{};
  friend bool operator==(const Real6&, const Real6&) = default;
};

// The exact sum, rounded. Stops with 205 when it exceeds the largest
// magnitude; a result below the smallest magnitude is zero.
Real6 operator+(Real6 a, Real6 b);

// The exact quotient, rounded. Stops with 200 for a zero divisor (checked
// first, so 0 / 0 stops too) and with 205 on overflow.
Real6 operator/(Real6 a, Real6 b);

// The nearest Real6 to significand * 2^power (negated when negative): the
// one place that rounds (halfway away from zero), stops on overflow (205)
// and gives zero when the rounded magnitude is below 2^-128. Halfway away
// from zero looks only at the first bit dropped, so a caller may pass a
// truncated significand provided it has at least 41 bits. A zero
// significand gives zero.
Real6 RoundPackReal6(bool negative, std::uint64_t significand, int power);

// A Real6 taken apart. For a non-zero value, significand has its leading 1
// at bit 39 and the value is (-1)^negative * significand * 2^power.
struct Real6Parts {
  bool negative = false;
  bool zero = true;
  std::uint64_t significand = 0;
  int power = 0;
};
Real6Parts Real6Unpack(Real6 value);

inline constexpr int kReal6Bias = 129;
inline constexpr int kReal6FractionBits = 39;
// Power of two of a significand's last bit at exponent byte 0: value =
// significand * 2^(exponent + kReal6LastBitPower).
inline constexpr int kReal6LastBitPower = -kReal6Bias - kReal6FractionBits;
