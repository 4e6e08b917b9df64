// The library against the exact GMP model over many random cases of each
// operation. The generators are seeded, so a failure reproduces; each
// mismatch shows its input.

#include "tests/platform/real6_oracle.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "platform/decimal_format.h"
#include "platform/decimal_parse.h"
#include "platform/real6.h"

namespace {

constexpr int kCases = 100000;
constexpr int kMostReports = 10;

using oracle::Show;

// Counts mismatches and reports the first few.
class Mismatches {
 public:
  void Add(const std::string& what) {
    if (++count_ <= kMostReports) ADD_FAILURE() << what;
  }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

using Random = std::mt19937_64;

int Uniform(Random& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}
bool Chance(Random& random, int percent) { return Uniform(random, 0, 99) < percent; }

Real6 RandomReal6(Random& random, int exponent) {
  Real6 r;
  for (int i = 1; i <= 5; ++i) r.bytes[i] = static_cast<std::uint8_t>(random());
  r.bytes[0] = static_cast<std::uint8_t>(exponent);
  return r;
}

Real6 RandomNonZero(Random& random) { return RandomReal6(random, Uniform(random, 1, 255)); }

Real6 Negated(Real6 r) {
  r.bytes[5] ^= 0x80;
  return r;
}

// ---- Decimal texts ----

std::string RandomDigits(Random& random, int count) {
  std::string digits;
  // Runs of 9s and 0s reach carries and exact values more often.
  const int style = Uniform(random, 0, 9);
  for (int i = 0; i < count; ++i) {
    char c = static_cast<char>('0' + Uniform(random, 0, 9));
    if (style == 0) c = Chance(random, 80) ? '9' : c;
    if (style == 1) c = Chance(random, 80) ? '0' : c;
    digits.push_back(c);
  }
  return digits;
}

// A text for digits * 10^p (digits may start with zeros), spelled with a
// random choice of blanks, sign, point position and exponent part, decimal
// or hexadecimal. The exponent part is kept within -63..63 when it can be.
struct Spelled {
  std::string text;
  oracle::DecimalParts parts;
};

Spelled Spell(Random& random, const std::string& digits, long p, bool negative) {
  const long n = static_cast<long>(digits.size());
  long after_point = Uniform(random, 0, static_cast<int>(n));
  after_point = std::clamp(after_point, std::max(0L, -63 - p), std::max(0L, std::min(n, 63 - p)));
  const long exponent = p + after_point;
  std::string text(static_cast<std::size_t>(Uniform(random, 0, 2)), ' ');
  if (negative) {
    text += '-';
  } else if (Chance(random, 10)) {
    text += '+';
  }
  text += digits.substr(0, static_cast<std::size_t>(n - after_point));
  if (after_point > 0 || Chance(random, 10)) text += '.';
  text += digits.substr(static_cast<std::size_t>(n - after_point));
  if (exponent != 0 || Chance(random, 10)) {
    text += Chance(random, 50) ? 'E' : 'e';
    if (exponent < 0) {
      text += '-';
    } else if (Chance(random, 30)) {
      text += '+';
    }
    const long magnitude = exponent < 0 ? -exponent : exponent;
    if (Chance(random, 25)) {
      std::ostringstream hex;
      hex << (Chance(random, 50) ? std::uppercase : std::nouppercase) << std::hex << magnitude;
      text += '$' + hex.str();
    } else {
      text += std::to_string(magnitude);
    }
  }
  return {text, {negative, digits, after_point, exponent}};
}

// A decimal that lies exactly halfway between two Real6 values: d * 10^j
// with an odd 41-bit factor o * 5^j, d = o * 2^t below 10^12. None exists
// for p < 0 with at most twelve digits.
std::optional<std::string> HalfwayDigits(Random& random, long j) {
  const mpz_class five = oracle::PowerOf10(j) / oracle::PowerOf2(j);
  const mpz_class low = (oracle::PowerOf2(40) + five - 1) / five;
  const mpz_class high = oracle::PowerOf2(41) / five;  // exclusive
  const mpz_class first_odd = low % 2 == 0 ? mpz_class(low + 1) : low;
  if (first_odd >= high) return std::nullopt;
  const mpz_class odd_count = (high - first_odd + 1) / 2;
  const mpz_class pick = mpz_class(static_cast<unsigned long>(random())) % odd_count;
  mpz_class d = first_odd + 2 * pick;
  if (d >= oracle::PowerOf10(12)) return std::nullopt;
  while (Chance(random, 50) && d * 2 < oracle::PowerOf10(12)) d *= 2;
  return d.get_str();
}

void Judge(Mismatches& mismatches, const std::string& text, const oracle::DecimalParts& parts) {
  const std::string verdict = oracle::JudgeParse(text, parts, ParseDecimal(String255(text)));
  if (!verdict.empty()) mismatches.Add("\"" + text + "\": " + verdict);
}

TEST(Real6Oracle, ParsesEveryShapedReadingToTheNearestValue) {
  Mismatches mismatches;
  for (char first : std::string("-0123456789")) {
    for (int rest = 0; rest < 1000; ++rest) {
      const std::string digits = std::to_string(1000 + rest).substr(1);
      const std::string text = std::string(1, first) + digits.substr(0, 2) + "." + digits.substr(2);
      const bool negative = first == '-';
      Judge(mismatches, text, {negative, negative ? digits : first + digits, 1, 0});
    }
  }
  EXPECT_EQ(mismatches.count(), 0);
}

// Mostly texts of at most twelve significant digits with p within -17..17,
// which must give the nearest value, halfway cases among them; the rest go
// beyond, where JudgeParse widens the comparison.
TEST(Real6Oracle, ParsesRandomTextsToTheNearestValue) {
  Random random(0x5eed0001);
  Mismatches mismatches;
  int ties = 0;
  for (int i = 0; i < kCases; ++i) {
    const bool negative = Chance(random, 40);
    const int kind = Uniform(random, 0, 99);
    std::string digits;
    long p = 0;
    if (kind < 15) {
      // Halfway cases and their neighbours.
      p = Uniform(random, 1, 16);
      const std::optional<std::string> halfway = HalfwayDigits(random, p);
      if (!halfway) continue;
      const int step = Uniform(random, -1, 1);
      ties += step == 0 ? 1 : 0;
      digits = std::string(static_cast<std::size_t>(Uniform(random, 0, 2)), '0') +
               mpz_class(mpz_class(*halfway, 10) + step).get_str();
    } else if (kind < 85) {
      digits = std::string(static_cast<std::size_t>(Uniform(random, 0, 3)), '0') +
               RandomDigits(random, Uniform(random, 1, 12));
      p = Uniform(random, -17, 17);
    } else {
      // Many digits, or p anywhere in -80..42.
      digits = RandomDigits(random, Uniform(random, 1, 45));
      p = Chance(random, 70) ? Uniform(random, -80, 42) : Uniform(random, -17, 17);
    }
    const Spelled spelled = Spell(random, digits, p, negative);
    Judge(mismatches, spelled.text, spelled.parts);
  }
  EXPECT_GT(ties, 1000);
  EXPECT_EQ(mismatches.count(), 0);
}

// ---- Addition and division ----

// A running sum of logger-shaped readings: multiples of 0.1 within
// -99.9..999.9, added as the logger adds them.
Real6 RandomReading(Random& random) {
  const int tenths = Uniform(random, -999, 9999);
  const std::string digits = std::to_string(tenths < 0 ? -tenths : tenths);
  std::string text = (tenths < 0 ? "-" : "") +
                     std::string(digits.size() < 2 ? 2 - digits.size() : 0, '0') + digits;
  text.insert(text.size() - 1, ".");
  return ParseDecimal(String255(text)).value;
}

Real6 RandomReadingSum(Random& random) {
  Real6 sum{};
  for (int k = Uniform(random, 1, 5); k > 0; --k) sum = RandomReading(random) + sum;
  return sum;
}

// A second operand for a: near its exponent, cancelling it, exactly half
// its last place (a tie), a reading, anything, or zero.
Real6 RandomAddend(Random& random, const Real6& a) {
  const int kind = Uniform(random, 0, 99);
  Real6 b;
  if (kind < 40) {
    b = RandomReal6(random, std::clamp(a.bytes[0] + Uniform(random, -45, 45), 1, 255));
  } else if (kind < 55) {
    // -a with some low fraction bits changed, at the same or a next exponent.
    b = Negated(a);
    const int bits = Uniform(random, 0, 39);
    const std::uint64_t noise = random() & ((std::uint64_t{1} << bits) - 1);
    for (int i = 1; i <= 5; ++i) b.bytes[i] ^= static_cast<std::uint8_t>(noise >> (8 * (i - 1)));
    if (Chance(random, 20)) {
      b.bytes[0] =
          static_cast<std::uint8_t>(std::clamp(b.bytes[0] + Uniform(random, -1, 1), 1, 255));
    }
  } else if (kind < 70) {
    b = Real6{{static_cast<std::uint8_t>(std::max(a.bytes[0] - 40, 1)), 0, 0, 0, 0,
               static_cast<std::uint8_t>(Chance(random, 50) ? 0x80 : 0)}};
  } else if (kind < 80) {
    b = RandomReading(random);
  } else if (kind < 95) {
    b = RandomNonZero(random);
  } else {
    b = RandomReal6(random, 0);
  }
  return b;
}

TEST(Real6Oracle, AddsToTheNearestValueOfTheExactSum) {
  Random random(0x5eed0002);
  Mismatches mismatches;
  int compared = 0;
  for (int i = 0; i < kCases; ++i) {
    const Real6 a = Chance(random, 10) ? RandomReadingSum(random) : RandomNonZero(random);
    const Real6 b = RandomAddend(random, a);
    const std::optional<Real6> expected = oracle::Nearest(oracle::Value(a) + oracle::Value(b));
    if (!expected) continue;  // the stop of an overflow has its own test
    ++compared;
    const Real6 got = a + b;
    if (got != *expected) {
      mismatches.Add(Show(a) + " + " + Show(b) + ": got " + Show(got) + ", want " +
                     Show(*expected));
    }
  }
  EXPECT_GT(compared, kCases * 9 / 10);
  EXPECT_EQ(mismatches.count(), 0);
}

TEST(Real6Oracle, DividesToTheNearestValueOfTheExactQuotient) {
  Random random(0x5eed0003);
  Mismatches mismatches;
  int compared = 0;
  const Real6 five = ParseDecimal("5.0").value;
  for (int i = 0; i < kCases; ++i) {
    const int kind = Uniform(random, 0, 99);
    Real6 a;
    Real6 b;
    if (kind < 10) {
      a = RandomReadingSum(random);
      b = five;
    } else if (kind < 15) {
      a = RandomReal6(random, 0);
      b = RandomNonZero(random);
    } else {
      // Mostly quotients within range, some beyond either end.
      a = RandomNonZero(random);
      const int shift =
          Chance(random, 90) ? Uniform(random, -120, 120) : Uniform(random, -254, 254);
      b = RandomReal6(random, std::clamp(a.bytes[0] - shift, 1, 255));
    }
    const std::optional<Real6> expected = oracle::Nearest(oracle::Value(a) / oracle::Value(b));
    if (!expected) continue;  // the stop of an overflow has its own test
    ++compared;
    const Real6 got = a / b;
    if (got != *expected) {
      mismatches.Add(Show(a) + " / " + Show(b) + ": got " + Show(got) + ", want " +
                     Show(*expected));
    }
  }
  EXPECT_GT(compared, kCases * 9 / 10);
  EXPECT_EQ(mismatches.count(), 0);
}

// ---- Formatting ----

// Values to print: anything, short decimals, exact ties of the last printed
// digit, the logger's averages, and values next to a power of ten.
struct FormatInput {
  Real6 value;
  int width;
  int decimals;
};

FormatInput RandomFormatInput(Random& random) {
  const int kind = Uniform(random, 0, 99);
  FormatInput in{RandomNonZero(random), Uniform(random, -3, 30), Uniform(random, -3, 14)};
  if (kind < 30) return in;
  if (kind < 55) {
    const std::string digits = RandomDigits(random, Uniform(random, 1, 12));
    const std::string text =
        (Chance(random, 40) ? "-" : "") + digits + "e" + std::to_string(Uniform(random, -20, 20));
    in.value = ParseDecimal(String255(text)).value;
  } else if (kind < 70) {
    // k / 2^j has exactly j decimals ending in 5: halfway at j - 1 decimals.
    const int j = Uniform(random, 1, 14);
    const std::uint64_t k = (random() >> Uniform(random, 24, 62)) | 1;
    in.value = RoundPackReal6(Chance(random, 40), k, -j);
    in.decimals = j - 1;
  } else if (kind < 85) {
    in.value = RandomReadingSum(random) / ParseDecimal("5.0").value;
    in.width = 2;
    in.decimals = 2;
  } else {
    const std::string nines(static_cast<std::size_t>(Uniform(random, 1, 13)), '9');
    const std::string text = nines + "e" + std::to_string(Uniform(random, -15, 5));
    in.value = ParseDecimal(String255(text)).value;
  }
  return in;
}

// The texts are judged by the twelve-digit rule; JudgeFormat says where it
// widens.
TEST(Real6Oracle, FormatsByTheTwelveDigitRule) {
  Random random(0x5eed0004);
  Mismatches mismatches;
  for (int i = 0; i < kCases; ++i) {
    const FormatInput in = RandomFormatInput(random);
    const String255 got = FormatFixed(in.value, static_cast<std::int16_t>(in.width),
                                      static_cast<std::int16_t>(in.decimals));
    const std::string verdict =
        oracle::JudgeFormat(in.value, in.width, in.decimals, std::string(got.view()));
    if (!verdict.empty()) {
      mismatches.Add(Show(in.value) + " width " + std::to_string(in.width) + " decimals " +
                     std::to_string(in.decimals) + ": " + verdict);
    }
  }
  EXPECT_EQ(mismatches.count(), 0);
}

}  // namespace
