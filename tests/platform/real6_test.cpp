/*
 * Checks Real6 arithmetic against bytes and values worked out by hand. Inputs are built with
 * RoundPackReal6 or parsed from decimal text, so the layout and rounding tests support the later
 * ones, whose operands and expected results come through the same builder. Tables of cases drive
 * rounding, addition, division and the logger's averaging, and a last test on the machine fixture
 * covers the operations that end the program. The oracle header is included for its PrintTo, which
 * makes a failed comparison show the six bytes.
 */
#include "platform/real6.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/decimal_format.h"
#include "platform/decimal_parse.h"
#include "tests/platform/real6_oracle.h"
#include "tests/support/test_machine.h"

namespace {

constexpr Real6 kZero{};
// A packed significand has 40 bits, from 2^39 to 2^40 - 1. So kOne39 is the smallest one, kOne40 -
// 1 the largest, and kOne40 + 1 needs a 41st bit and must be rounded.
constexpr std::uint64_t kOne40 = std::uint64_t{1} << 40;
constexpr std::uint64_t kOne39 = std::uint64_t{1} << 39;

// Zero by its exponent byte, with garbage in the other five.
constexpr Real6 kDirtyZero{{0x00, 0x12, 0x34, 0x56, 0x78, 0x9A}};
// Exponent byte 255 with every fraction bit set and the sign bit clear: (2^40 - 1) * 2^(255 -
// 168), that is (2^40 - 1) * 2^87.
constexpr Real6 kLargest{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}};
// Exponent byte 1 with an empty fraction leaves the implicit leading bit: 2^39 * 2^(1 - 168) =
// 2^-128.
constexpr Real6 kSmallest{{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}};

// The value is significand * 2^power, so Make(47, -1) is 23.5. Up to 40 significant bits within
// the exponent range are held exactly; longer significands are rounded.
Real6 Make(std::uint64_t significand, int power) {
  return RoundPackReal6(false, significand, power);
}
Real6 MakeNegative(std::uint64_t significand, int power) {
  return RoundPackReal6(true, significand, power);
}

// The expectation is non-fatal, since a fatal assertion cannot be used in a function that returns
// a value. After a parse error the test goes on with whatever value came back.
Real6 Parsed(const std::string& text) {
  const ParseResult result = ParseDecimal(String255(text));
  EXPECT_EQ(result.error_position, 0) << text;
  return result.value;
}

TEST(Real6Layout, BuildsTheKnownBytePatterns) {
  // 5 is 1.25 * 2^2, so the exponent byte is 2 + 129 = 0x83. The fraction 0.25 sets the second bit
  // below the sign bit, giving 0x20.
  EXPECT_EQ(Make(5, 0), (Real6{{0x83, 0x00, 0x00, 0x00, 0x00, 0x20}}));
  EXPECT_EQ(Make(47, -1), (Real6{{0x85, 0x00, 0x00, 0x00, 0x00, 0x3C}}));
  EXPECT_EQ(MakeNegative(1, -42), (Real6{{0x57, 0x00, 0x00, 0x00, 0x00, 0x80}}));
  EXPECT_EQ(Make(1, -128), kSmallest);
  EXPECT_EQ(Make(kOne40 - 1, 87), kLargest);
  // 1/3 and 2/3: 39 fraction bits 0101...01 rounded up in the last place.
  EXPECT_EQ(Make(1, 0) / Make(3, 0), (Real6{{0x7F, 0xAB, 0xAA, 0xAA, 0xAA, 0x2A}}));
  EXPECT_EQ(Make(2, 0) / Make(3, 0), (Real6{{0x80, 0xAB, 0xAA, 0xAA, 0xAA, 0x2A}}));
}

TEST(Real6Layout, UnpacksSignSignificandAndPower) {
  const Real6Parts five = Real6Unpack(Make(5, 0));
  EXPECT_FALSE(five.zero);
  EXPECT_FALSE(five.negative);
  // The unpacked significand carries its leading 1 explicitly at bit 39: 5 * 2^37 with power 0x83
  // - 168 = -37 gives back 5.
  EXPECT_EQ(five.significand, 5 * (kOne39 >> 2));
  EXPECT_EQ(five.power, -37);
  EXPECT_TRUE(Real6Unpack(kDirtyZero).zero);
  EXPECT_TRUE(Real6Unpack(MakeNegative(3, 1)).negative);
}

struct RoundCase {
  bool negative;
  std::uint64_t significand;
  int power;
  Real6 expected;
};

// Exponents follow from the top bit: 2^40 + 1 has floor(log2) 40, so its byte is 40 + 129 = 0xA9.
// Rounding comes before the range check, so (2^41 - 1) * 2^-169 carries up to 2^-128 and survives,
// while (2^40 - 1) * 2^-168 fits 40 bits exactly, has no carry and becomes zero.
TEST(Real6RoundPack, RoundsHalfwayAwayFromZeroAndFlushesBelowTheSmallest) {
  const RoundCase cases[] = {
      // 41 bits ending in 1: exactly halfway, so up (to even would go down).
      {false, kOne40 + 1, 0, {{0xA9, 0x01, 0, 0, 0, 0x00}}},
      {true, kOne40 + 1, 0, {{0xA9, 0x01, 0, 0, 0, 0x80}}},
      {false, kOne40 + 5, 0, {{0xA9, 0x03, 0, 0, 0, 0x00}}},
      // Below and above halfway by one dropped bit.
      {false, (kOne40 << 1) + 1, 0, {{0xAA, 0x00, 0, 0, 0, 0x00}}},
      {false, (kOne40 << 1) + 3, 0, {{0xAA, 0x01, 0, 0, 0, 0x00}}},
      // All ones round into the next exponent.
      {false, (kOne40 << 1) - 1, 0, {{0xAA, 0x00, 0, 0, 0, 0x00}}},
      // A 64-bit significand.
      {false, ~std::uint64_t{0}, 0, {{0xC1, 0x00, 0, 0, 0, 0x00}}},
      // Rounds up to the smallest magnitude; stays just below it; below.
      {false, (kOne40 << 1) - 1, -169, kSmallest},
      {false, kOne40 - 1, -168, kZero},
      {true, 1, -129, kZero},
      {true, 0, 0, kZero},
  };
  for (const RoundCase& c : cases) {
    EXPECT_EQ(RoundPackReal6(c.negative, c.significand, c.power), c.expected)
        << c.significand << " * 2^" << c.power << (c.negative ? " negative" : "");
  }
}

struct BinaryCase {
  const char* what;
  Real6 a;
  Real6 b;
  Real6 expected;
};

// The unit in the last place is 2^-39 for 1 but 2^-40 just below it, which is why the ties sit at
// 1 + 2^-40 and 1 - 2^-41. For the largest value the unit is 2^87, so an addend of 2^86 - 2^46
// falls just short of halfway and must not overflow.
TEST(Real6Add, GivesTheExactSumRoundedToNearest) {
  const Real6 one = Make(1, 0);
  const BinaryCase cases[] = {
      {"1 + 2^-40 is a tie, away from zero", one, Make(1, -40), Make(kOne39 + 1, -39)},
      {"-1 - 2^-40 likewise", MakeNegative(1, 0), MakeNegative(1, -40),
       MakeNegative(kOne39 + 1, -39)},
      {"1 - 2^-41 is a tie below 1", one, MakeNegative(1, -41), one},
      // The dropped bits far below decide: exact rounding, not truncation.
      {"1 - (2^-41 + 2^-80)", one, MakeNegative(kOne39 + 1, -80), Make(kOne40 - 1, -40)},
      {"1 + 2^-100 stays 1", one, Make(1, -100), one},
      {"12.3 - 12.3 is unsigned zero", Parsed("12.3"), Parsed("-12.3"), kZero},
      {"-0.5 + 0.25", MakeNegative(1, -1), Make(1, -2), MakeNegative(1, -2)},
      {"3 + 5", Make(3, 0), Make(5, 0), Make(8, 0)},
      {"largest - largest", kLargest, Real6{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, kZero},
      {"largest + half of its last place less a bit", kLargest, Make(kOne40 - 1, 46), kLargest},
      {"difference below the smallest is zero", Make(kOne39 + 1, -167), MakeNegative(1, -128),
       kZero},
      {"zero + 5", kZero, Make(5, 0), Make(5, 0)},
      {"zero with garbage + 5", kDirtyZero, Make(5, 0), Make(5, 0)},
      {"zero with garbage + zero with garbage", kDirtyZero, kDirtyZero, kZero},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(c.a + c.b, c.expected) << c.what;
    // Swapping the operands makes each one take both places, whichever has the larger exponent or
    // is zero.
    EXPECT_EQ(c.b + c.a, c.expected) << c.what << ", operands swapped";
  }
}

TEST(Real6Divide, GivesTheExactQuotientRoundedToNearest) {
  const BinaryCase cases[] = {
      {"-6 / 3", MakeNegative(6, 0), Make(3, 0), MakeNegative(2, 0)},
      {"6 / -3", Make(6, 0), MakeNegative(3, 0), MakeNegative(2, 0)},
      {"-6 / -3", MakeNegative(6, 0), MakeNegative(3, 0), Make(2, 0)},
      {"10 / 4", Make(10, 0), Make(4, 0), Make(5, -1)},
      {"largest / largest", kLargest, kLargest, Make(1, 0)},
      {"smallest / 2 is below the smallest", kSmallest, Make(2, 0), kZero},
      {"1e-38 / 1e38 is zero", Parsed("1e-38"), Parsed("1e38"), kZero},
      {"zero / 5", kZero, Make(5, 0), kZero},
      {"zero with garbage / 5", kDirtyZero, Make(5, 0), kZero},
  };
  for (const BinaryCase& c : cases) EXPECT_EQ(c.a / c.b, c.expected) << c.what;
}

// The logger's use: ReadingSum = ReadingValue + ReadingSum from zero, then
// the average is the sum divided by 5.0 printed with two decimals.
struct AverageCase {
  std::vector<std::string> readings;
  // An empty optional skips the byte check, leaving the printed average as the sole test of that
  // row.
  std::optional<Real6> sum;  // the exact bytes where they matter
  std::string average;
};

// The first row adds up to zero in decimal, but its readings are rounded to binary, as is each
// partial sum, so the order of the list matters. The residue is far too small for two decimals,
// yet its minus sign must still be printed.
TEST(Real6Average, PrintsTheSignOfTheResidueOfCancellingReadings) {
  const AverageCase cases[] = {
      // -2^-42: a residue of a few units in the last place.
      {{"000.4", "000.2", "-00.1", "-00.3", "-00.2"}, Real6{{0x57, 0, 0, 0, 0, 0x80}}, "-0.00"},
      {{"000.1", "000.2", "-00.3", "000.0", "000.0"}, kZero, "0.00"},
      {{"234.5", "234.6", "234.7", "234.8", "234.9"}, std::nullopt, "234.70"},
  };
  for (const AverageCase& c : cases) {
    Real6 sum{};
    for (const std::string& reading : c.readings) sum = Parsed(reading) + sum;
    if (c.sum) {
      EXPECT_EQ(sum, *c.sum) << c.readings[0];
    }
    // Width 2 is shorter than any of these texts, so no padding appears in the expected strings.
    EXPECT_EQ(FormatFixed(sum / Make(5, 0), 2, 2).view(), c.average) << c.readings[0];
  }
}

// The fatal stops end the program through the runtime with the number as
// exit code and the message on the standard output.
class Real6Stops : public testsupport::MachineTest {};

// Overflow is decided after rounding: adding 2^86 to the largest value is a tie, which rounds up
// to 2^127 and needs exponent byte 256. A zero divisor gives 200 even when the dividend is zero,
// and is recognised by its exponent byte alone, whatever the other bytes hold.
TEST_F(Real6Stops, StopWith205OnOverflowAnd200OnAZeroDivisor) {
  struct StopCase {
    const char* what;
    std::function<void()> body;
    int code;
  };
  const StopCase cases[] = {
      {"largest + largest", [] { (void)(kLargest + kLargest); }, 205},
      {"largest + half its last place", [] { (void)(kLargest + Make(1, 86)); }, 205},
      {"-largest - 2^126", [] { (void)(MakeNegative(kOne40 - 1, 87) + MakeNegative(1, 126)); },
       205},
      {"largest / 0.5", [] { (void)(kLargest / Make(1, -1)); }, 205},
      {"largest / smallest", [] { (void)(kLargest / kSmallest); }, 205},
      {"1 / 0", [] { (void)(Make(1, 0) / kZero); }, 200},
      {"0 / 0", [] { (void)(kZero / kZero); }, 200},
      {"1 / zero with garbage", [] { (void)(Make(1, 0) / kDirtyZero); }, 200},
      {"2^127 built directly", [] { (void)Make(1, 127); }, 205},
  };
  for (const StopCase& c : cases) {
    // The cases share one fixture, so the output of the previous stop must go before the next
    // message is matched at the start.
    dos_.standard_output.clear();
    EXPECT_EQ(ExitCodeOf(c.body), c.code) << c.what;
    // rfind with position 0 matches at the very start or not at all. The text after "at" is left
    // unchecked.
    EXPECT_EQ(dos_.standard_output.rfind("Runtime error " + std::to_string(c.code) + " at ", 0), 0u)
        << c.what << ": " << dos_.standard_output;
  }
}

}  // namespace
