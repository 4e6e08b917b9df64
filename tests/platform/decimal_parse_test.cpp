#include "platform/decimal_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/real6_oracle.h"

namespace {

constexpr Real6 kZero{};
constexpr Real6 kLargest{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}};
constexpr Real6 kSmallest{{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}};

// The nearest Real6 to a rational such as "-999/10", by the GMP model.
Real6 Nearest(const char* rational) { return *oracle::Nearest(mpq_class(rational, 10)); }

// The nearest Real6 to digits * 10^power.
Real6 NearestDecimal(const char* digits, long power) {
  return *oracle::Nearest(oracle::TimesPowerOf10(mpq_class(mpz_class(digits, 10)), power));
}

struct ParseCase {
  std::string text;
  Real6 value;
  int error_position;
};

void ExpectParses(const ParseCase& c) {
  const ParseResult result = ParseDecimal(String255(c.text));
  EXPECT_EQ(result.error_position, c.error_position) << '"' << c.text << '"';
  EXPECT_EQ(result.value, c.value) << '"' << c.text << '"';
}

TEST(DecimalParse, ConvertsTheEdgeCaseTable) {
  const ParseCase cases[] = {
      {"023.5", Nearest("47/2"), 0},
      {"-01.2", {{0x81, 0x9A, 0x99, 0x99, 0x99, 0x99}}, 0},
      {"12.", Nearest("12"), 0},
      {" 12.3", Nearest("123/10"), 0},
      {".", kZero, 0},
      {"-.", kZero, 0},
      {"-00.0", kZero, 0},
      {"ab.c", kZero, 1},
      {"12 ", kZero, 3},
      {"12.3x", kZero, 5},
      {"1.2.3", kZero, 4},
      {"\n02.3", kZero, 1},
      {"", kZero, 1},
      {"   ", kZero, 4},
      {"-", kZero, 2},
      {"1e2", Nearest("100"), 0},
      {"1E2", Nearest("100"), 0},
      {"1e", kZero, 3},
      {"1e39", kZero, 5},
      {"0e39", kZero, 5},
      {"1e-39", kZero, 0},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(DecimalParse, AcceptsEveryFormOfTheSyntax) {
  const ParseCase cases[] = {
      {".5", Nearest("1/2"), 0},
      {"+5", Nearest("5"), 0},
      {"  -0.25", Nearest("-1/4"), 0},
      {"007", Nearest("7"), 0},
      {".e1", kZero, 0},
      {"1.5e-1", Nearest("3/20"), 0},
      {"15E+1", Nearest("150"), 0},
      {"1e$1F", NearestDecimal("1", 31), 0},
      {"1e-$a", NearestDecimal("1", -10), 0},
      {"2.5E-$0", Nearest("5/2"), 0},
      {"0.00000000001e-63", kZero, 0},  // p = -74, the lowest allowed
      {"1e38", NearestDecimal("1", 38), 0},
      {"1.7e38", NearestDecimal("17", 37), 0},
      // Exactly the largest magnitude, as 39 digits and as 38 digits and a power.
      {"170141183460314489226776631181521715200", kLargest, 0},
      {"17014118346031448922677663118152171520e1", kLargest, 0},
      // Around the smallest magnitude 2^-128 = 2.9387...e-39.
      {"2.94e-39", NearestDecimal("294", -41), 0},
      {"2.938735877055718769921841343056e-39", kSmallest, 0},
      {"2.93e-39", kZero, 0},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(DecimalParse, ReportsTheFirstCharacterThatDoesNotFit) {
  const ParseCase cases[] = {
      {"+", kZero, 2},     {"- 5", kZero, 2},   {"\t5", kZero, 1},    {"5\t", kZero, 2},
      {"1e+", kZero, 4},   {"1e-", kZero, 4},   {"1e$", kZero, 4},    {"1e$g", kZero, 4},
      {"1e-$", kZero, 5},  {"e1", kZero, 1},    {"1 e1", kZero, 2},   {"1e1.5", kZero, 4},
      {"0x10", kZero, 2},  {"1,5", kZero, 2},   {"1e5 ", kZero, 4},   {"--1", kZero, 2},
      {"1e$1G", kZero, 5}, {"1.5\r", kZero, 4}, {"12e3e4", kZero, 5},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(DecimalParse, ReportsRangeErrorsAfterWhatWasRead) {
  const std::string one_and_39_zeros = "1" + std::string(39, '0');
  const ParseCase cases[] = {
      // The exponent part beyond -63..63, decimal or hexadecimal.
      {"1e64", kZero, 5},
      {"1e-64", kZero, 6},
      {"1e$40", kZero, 6},
      {"1e99999999999", kZero, 14},
      // p beyond -74..38 whatever the digits.
      {"0.000000000001e-63", kZero, 19},
      {"1E+$3f", kZero, 7},
      {"0.0e40", kZero, 7},
      // The scaled number beyond the largest magnitude.
      {"2e38", kZero, 5},
      {"1.71e38", kZero, 8},
      {"17014118346031448922677663118152171521e1", kZero, 41},
      // The digits read so far exceed the largest magnitude: just after that
      // digit, before the rest of the text is looked at.
      {"170141183460314489226776631181521715201.0", kZero, 40},
      // The digits after the point belong to the same integer.
      {"170141183460314489226776631181521715200.0", kZero, 42},
      {one_and_39_zeros + ".5", kZero, 41},
      {"0." + one_and_39_zeros + "x", kZero, 43},
      {"-" + one_and_39_zeros + "e-50", kZero, 42},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(DecimalParse, RoundsToTheNearestValueHalfwayAwayFromZero) {
  // 9e16 = (9 * 5^16) * 2^16 with a 41-bit odd factor: exactly halfway
  // between two Real6 values; the one farther from zero has significand
  // 686645507813 (to even would give ...812).
  const ParseCase cases[] = {
      {"9e16", RoundPackReal6(false, 686645507813, 17), 0},
      {"-9e16", RoundPackReal6(true, 686645507813, 17), 0},
      {"90000000000000001", RoundPackReal6(false, 686645507813, 17), 0},
      {"89999999999999999", RoundPackReal6(false, 686645507812, 17), 0},
      {"0.1", Nearest("1/10"), 0},
      {"-99.9", Nearest("-999/10"), 0},
      {"999999999999e17", NearestDecimal("999999999999", 17), 0},
      {"0.00000000000000001", NearestDecimal("1", -17), 0},
      {"123456789012e-17", NearestDecimal("123456789012", -17), 0},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(DecimalParse, GivesUnsignedZeroForEveryZero) {
  for (const char* text : {"-0", "-.0e5", "-0e-63", "-1e-60", "-0.000"}) {
    const ParseResult result = ParseDecimal(text);
    EXPECT_EQ(result.error_position, 0) << text;
    EXPECT_EQ(result.value, kZero) << text;
  }
}

TEST(DecimalParse, ReadsAllOf255Characters) {
  // 250 blanks before the number still count in the position.
  const std::string blanks(250, ' ');
  ExpectParses({blanks + "12.5", Nearest("25/2"), 0});
  ExpectParses({blanks + "12.5x", kZero, 255});
}

}  // namespace
