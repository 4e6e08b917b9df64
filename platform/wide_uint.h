#pragma once
// A fixed-width unsigned integer for the exact steps of the decimal
// conversions: 384 bits in 32-bit limbs, least significant limb first. The
// widest values met are a 39-digit integer times 10^38 (254 bits), a 127-bit
// integer scaled by 2^s before a division by 5^74 (about 235 bits) and a
// 40-bit significand times 10^50 (207 bits). Every operation truncates
// towards zero; callers round themselves.

#include <array>
#include <bit>
#include <cstdint>

struct WideUint {
  static constexpr int kLimbs = 12;
  std::array<std::uint32_t, kLimbs> limbs{};
};

constexpr WideUint WideFromU64(std::uint64_t value) {
  WideUint x;
  x.limbs[0] = static_cast<std::uint32_t>(value);
  x.limbs[1] = static_cast<std::uint32_t>(value >> 32);
  return x;
}

// The low 64 bits.
constexpr std::uint64_t WideLow64(const WideUint& x) {
  return (std::uint64_t{x.limbs[1]} << 32) | x.limbs[0];
}

// Number of the highest limb in use plus one; 0 for zero.
constexpr int WideUsedLimbs(const WideUint& x) {
  int n = WideUint::kLimbs;
  while (n > 0 && x.limbs[n - 1] == 0) --n;
  return n;
}

constexpr int WideBitWidth(const WideUint& x) {
  const int n = WideUsedLimbs(x);
  return n == 0 ? 0 : (n - 1) * 32 + std::bit_width(x.limbs[n - 1]);
}

// -1, 0 or 1 as a is below, equal to or above b.
constexpr int WideCompare(const WideUint& a, const WideUint& b) {
  for (int i = WideUint::kLimbs - 1; i >= 0; --i) {
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
  }
  return 0;
}

// x = x * factor + addend; the caller keeps the result within 384 bits.
constexpr void WideMulAdd(WideUint& x, std::uint32_t factor, std::uint32_t addend) {
  std::uint64_t carry = addend;
  const int used = WideUsedLimbs(x);
  for (int i = 0; i < used; ++i) {
    const std::uint64_t t = std::uint64_t{x.limbs[i]} * factor + carry;
    x.limbs[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (used < WideUint::kLimbs) x.limbs[used] = static_cast<std::uint32_t>(carry);
}

// x = x / divisor; returns the remainder.
constexpr std::uint32_t WideDivSmall(WideUint& x, std::uint32_t divisor) {
  std::uint64_t rest = 0;
  for (int i = WideUsedLimbs(x) - 1; i >= 0; --i) {
    const std::uint64_t t = (rest << 32) | x.limbs[i];
    x.limbs[i] = static_cast<std::uint32_t>(t / divisor);
    rest = t % divisor;
  }
  return static_cast<std::uint32_t>(rest);
}

constexpr void WideShiftLeft(WideUint& x, int count) {
  const int limbs = count / 32;
  const int bits = count % 32;
  for (int i = WideUint::kLimbs - 1; i >= 0; --i) {
    const int from = i - limbs;
    std::uint32_t v = 0;
    if (from >= 0) {
      v = x.limbs[from] << bits;
      if (bits != 0 && from > 0) v |= x.limbs[from - 1] >> (32 - bits);
    }
    x.limbs[i] = v;
  }
}

constexpr void WideShiftRight(WideUint& x, int count) {
  const int limbs = count / 32;
  const int bits = count % 32;
  for (int i = 0; i < WideUint::kLimbs; ++i) {
    const int from = i + limbs;
    std::uint32_t v = 0;
    if (from < WideUint::kLimbs) {
      v = x.limbs[from] >> bits;
      if (bits != 0 && from + 1 < WideUint::kLimbs) v |= x.limbs[from + 1] << (32 - bits);
    }
    x.limbs[i] = v;
  }
}

// Powers of 5 and 10 are applied in the largest steps that fit a limb.
inline constexpr std::array<std::uint32_t, 14> kPowersOf5 = {
    1u,     5u,      25u,      125u,     625u,      3125u,      15625u,
    78125u, 390625u, 1953125u, 9765625u, 48828125u, 244140625u, 1220703125u};
inline constexpr std::array<std::uint32_t, 10> kPowersOf10 = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u};

constexpr void WideMulPow10(WideUint& x, int count) {
  for (; count >= 9; count -= 9) WideMulAdd(x, kPowersOf10[9], 0);
  if (count > 0) WideMulAdd(x, kPowersOf10[count], 0);
}

// Dividing step by step truncates exactly as one division would:
// floor(floor(x / a) / b) = floor(x / (a * b)).
constexpr void WideDivPow10(WideUint& x, int count) {
  for (; count >= 9; count -= 9) WideDivSmall(x, kPowersOf10[9]);
  if (count > 0) WideDivSmall(x, kPowersOf10[count]);
}

constexpr void WideDivPow5(WideUint& x, int count) {
  for (; count >= 13; count -= 13) WideDivSmall(x, kPowersOf5[13]);
  if (count > 0) WideDivSmall(x, kPowersOf5[count]);
}
