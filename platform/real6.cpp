#include "platform/real6.h"

#include <bit>
#include <utility>

#include "platform/runtime.h"

namespace {

constexpr int kSignificandBits = kReal6FractionBits + 1;
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << kReal6FractionBits;
constexpr int kLargestExponent = 255;
constexpr std::uint8_t kSignBit = 0x80;

constexpr std::uint16_t kErrorDivisionByZero = 200;
constexpr std::uint16_t kErrorOverflow = 205;

// Addition works on significands moved up to bits 62..23: the 23 guard bits
// below keep an aligned operand exact for differences of exponents up to 23,
// and bit 63 takes the carry of a sum.
constexpr int kGuardBits = 23;

// Division develops 48 quotient bits, eight more than kept.
constexpr int kQuotientStep = 24;

Real6 Pack(bool negative, int exponent, std::uint64_t significand) {
  const std::uint64_t fraction = significand & (kHiddenBit - 1);
  Real6 result;
  result.bytes[0] = static_cast<std::uint8_t>(exponent);
  for (int i = 1; i <= 5; ++i) {
    result.bytes[i] = static_cast<std::uint8_t>(fraction >> (8 * (i - 1)));
  }
  if (negative) result.bytes[5] |= kSignBit;
  return result;
}

// Shifts right; any 1 bit shifted out is kept as a 1 in bit 0, so that a
// difference taken afterwards still lies on the correct side of every
// halfway point above bit 0.
std::uint64_t ShiftRightJam(std::uint64_t x, int count) {
  if (count == 0) return x;
  if (count >= 64) return x != 0 ? 1 : 0;
  return (x >> count) | ((x << (64 - count)) != 0 ? 1 : 0);
}

bool MagnitudeBelow(const Real6Parts& a, const Real6Parts& b) {
  return a.power != b.power ? a.power < b.power : a.significand < b.significand;
}

}  // namespace

Real6Parts Real6Unpack(Real6 value) {
  Real6Parts parts;
  if (value.bytes[0] == 0) return parts;
  std::uint64_t fraction = 0;
  for (int i = 5; i >= 1; --i) fraction = (fraction << 8) | value.bytes[i];
  parts.negative = (value.bytes[5] & kSignBit) != 0;
  parts.zero = false;
  parts.significand = kHiddenBit | (fraction & (kHiddenBit - 1));
  parts.power = value.bytes[0] + kReal6LastBitPower;
  return parts;
}

Real6 RoundPackReal6(bool negative, std::uint64_t significand, int power) {
  if (significand == 0) return Real6{};
  const int width = std::bit_width(significand);
  // The leading 1 stands for 2^(power + width - 1).
  int exponent = power + width - 1 + kReal6Bias;
  std::uint64_t kept = 0;
  if (width <= kSignificandBits) {
    kept = significand << (kSignificandBits - width);
  } else {
    const int dropped = width - kSignificandBits;
    kept = significand >> dropped;
    // Halfway away from zero: up exactly when the first dropped bit is 1.
    kept += (significand >> (dropped - 1)) & 1;
    if (kept >> kSignificandBits != 0) {
      kept >>= 1;
      ++exponent;
    }
  }
  if (exponent > kLargestExponent) FatalStop(kErrorOverflow);
  if (exponent < 1) return Real6{};
  return Pack(negative, exponent, kept);
}

// Operands of opposite sign are subtracted exactly (the smaller one's bits
// shifted out are kept as a sticky bit), so every sum is the exact one
// rounded to nearest; no truncation of the smaller operand.
Real6 operator+(Real6 a, Real6 b) {
  Real6Parts x = Real6Unpack(a);
  Real6Parts y = Real6Unpack(b);
  if (x.zero) return y.zero ? Real6{} : b;
  if (y.zero) return a;
  if (MagnitudeBelow(x, y)) std::swap(x, y);
  const std::uint64_t larger = x.significand << kGuardBits;
  const std::uint64_t smaller = ShiftRightJam(y.significand << kGuardBits, x.power - y.power);
  const std::uint64_t magnitude = x.negative == y.negative ? larger + smaller : larger - smaller;
  return RoundPackReal6(x.negative, magnitude, x.power - kGuardBits);
}

Real6 operator/(Real6 a, Real6 b) {
  const Real6Parts divisor = Real6Unpack(b);
  if (divisor.zero) FatalStop(kErrorDivisionByZero);
  const Real6Parts dividend = Real6Unpack(a);
  if (dividend.zero) return Real6{};
  // Long division in two steps: each remainder is below the 40-bit divisor,
  // so shifted by 24 it still fits 64 bits. The quotient floor(a * 2^48 / b)
  // has at least 48 bits; its truncation does not disturb the rounding.
  const std::uint64_t d = divisor.significand;
  const std::uint64_t first = dividend.significand << kQuotientStep;
  const std::uint64_t rest = (first % d) << kQuotientStep;
  const std::uint64_t quotient = ((first / d) << kQuotientStep) | (rest / d);
  return RoundPackReal6(dividend.negative != divisor.negative, quotient,
                        dividend.power - divisor.power - 2 * kQuotientStep);
}
