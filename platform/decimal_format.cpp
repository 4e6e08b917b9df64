#include "platform/decimal_format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "platform/wide_uint.h"

namespace {

constexpr int kMostDecimals = 11;
constexpr int kMostSignificant = 11;
// Rounding decisions look at this many leading digits.
constexpr int kDecisionDigits = 12;
constexpr int kExponentFormOverhead = 6;  // sign, point, "E", power sign, two digits
constexpr int kFewestExponentDigits = 2;

constexpr std::array<std::uint64_t, kDecisionDigits + 1> kPowersOf10U64 = [] {
  std::array<std::uint64_t, kDecisionDigits + 1> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// floor(significand * 2^power * 10^k), saturated when it does not fit 64 bits.
std::uint64_t ScaledFloor(std::uint64_t significand, int power, int k) {
  WideUint x = WideFromU64(significand);
  if (k > 0) WideMulPow10(x, k);
  if (power > 0) {
    WideShiftLeft(x, power);
  } else {
    WideShiftRight(x, -power);
  }
  if (k < 0) WideDivPow10(x, -k);
  return WideBitWidth(x) > 64 ? ~std::uint64_t{0} : WideLow64(x);
}

// The first twelve significant digits of a non-zero magnitude, truncated:
// magnitude = (digits + a fraction below 1) * 10^(lead - 11).
struct LeadingDigits {
  std::uint64_t digits = 0;
  int lead = 0;  // power of ten of the first digit
};

LeadingDigits FirstTwelveDigits(std::uint64_t significand, int power) {
  // The magnitude lies in [2^(39 + power), 2^(40 + power)); 78913 / 2^18 is
  // log10(2) from just below, so the estimate is the lead or one less.
  int lead = ((kReal6FractionBits + power) * 78913) >> 18;
  for (;;) {
    const std::uint64_t digits = ScaledFloor(significand, power, kDecisionDigits - 1 - lead);
    if (digits >= kPowersOf10U64[kDecisionDigits]) {
      ++lead;
    } else if (digits < kPowersOf10U64[kDecisionDigits - 1]) {
      --lead;
    } else {
      return {digits, lead};
    }
  }
}

// The twelve digits rounded to the first `kept` (0 to 11), halfway away
// from zero; the result may carry into one more digit.
std::uint64_t RoundToDigits(std::uint64_t digits, int kept) {
  const std::uint64_t unit = kPowersOf10U64[kDecisionDigits - kept];
  return digits / unit + (digits % unit >= unit / 2 ? 1 : 0);
}

// Decimal digits of value, most significant first; returns their count.
int ToDigits(std::uint64_t value, std::array<char, 20>& out) {
  std::array<char, 20> reversed{};
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

// Fixed point: `rounded` * 10^last, at least one integer digit, then
// `decimals` decimals; positions below `last` print as 0.
void AppendFixedDigits(String255& text, std::uint64_t rounded, int last, int decimals) {
  std::array<char, 20> digits{};
  const int count = rounded == 0 ? 0 : ToDigits(rounded, digits);
  const int top = last + count - 1;  // position of the first digit
  for (int k = std::max(top, 0); k >= -decimals; --k) {
    if (k == -1) AppendChar(text, '.');
    AppendChar(text, k >= last && k <= top ? digits[top - k] : '0');
  }
}

String255 FixedForm(const Real6Parts& value, int decimals) {
  String255 text;
  if (value.negative) AppendChar(text, '-');
  std::uint64_t rounded = 0;
  int last = -decimals;
  if (!value.zero) {
    const LeadingDigits first = FirstTwelveDigits(value.significand, value.power);
    const int kept = std::min(kMostSignificant, first.lead + 1 + decimals);
    if (kept >= 0) {
      rounded = RoundToDigits(first.digits, kept);
      last = first.lead + 1 - kept;
    }
  }
  AppendFixedDigits(text, rounded, last, decimals);
  return text;
}

String255 ExponentForm(const Real6Parts& value, int width) {
  const int n = std::clamp(width - kExponentFormOverhead, kFewestExponentDigits, kMostSignificant);
  std::uint64_t rounded = 0;
  int lead = 0;
  if (!value.zero) {
    const LeadingDigits first = FirstTwelveDigits(value.significand, value.power);
    rounded = RoundToDigits(first.digits, n);
    lead = first.lead;
    if (rounded == kPowersOf10U64[n]) {
      rounded /= 10;
      ++lead;
    }
  }
  std::array<char, 20> digits{};
  const int count = ToDigits(rounded, digits);
  String255 text;
  AppendChar(text, value.negative ? '-' : ' ');
  for (int i = 0; i < n; ++i) {
    if (i == 1) AppendChar(text, '.');
    // Zero has one digit; the others have exactly n.
    AppendChar(text, i < count ? digits[i] : '0');
  }
  AppendChar(text, 'E');
  AppendChar(text, lead < 0 ? '-' : '+');
  const int power = lead < 0 ? -lead : lead;
  AppendChar(text, static_cast<char>('0' + power / 10));
  AppendChar(text, static_cast<char>('0' + power % 10));
  return text;
}

String255 PadToWidth(const String255& text, int width) {
  if (static_cast<int>(text.size()) >= width) return text;
  String255 padded;
  for (int i = static_cast<int>(text.size()); i < width; ++i) AppendChar(padded, ' ');
  AppendText(padded, text.view());
  return padded;
}

}  // namespace

String255 FormatFixed(Real6 value, std::int16_t width, std::int16_t decimals) {
  const Real6Parts parts = Real6Unpack(value);
  const String255 text = decimals < 0 ? ExponentForm(parts, width)
                                      : FixedForm(parts, std::min<int>(decimals, kMostDecimals));
  return PadToWidth(text, width);
}

String255 FormatInteger(std::int32_t value, std::int16_t width) {
  // Negated in unsigned arithmetic, so the most negative value has its magnitude.
  const std::uint32_t magnitude =
      value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  std::array<char, 20> digits{};
  const int count = ToDigits(magnitude, digits);
  String255 text;
  if (value < 0) AppendChar(text, '-');
  AppendText(text, std::string_view(digits.data(), static_cast<std::size_t>(count)));
  return PadToWidth(text, width);
}
