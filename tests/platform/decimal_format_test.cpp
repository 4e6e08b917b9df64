/*
 * Checks the text that FormatFixed and FormatInteger produce for a value and a width, and for
 * FormatFixed a number of decimals. Most real values are written as decimal text and converted by
 * ParseDecimal, so these tests depend on the parser too; the extreme values and the odd zero are
 * given as raw bytes. The tables cover rounding, the limit of eleven digits, the exponent form and
 * padding.
 */
#include "platform/decimal_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/decimal_parse.h"
#include "tests/platform/real6_oracle.h"

namespace {

// The first byte is the exponent and the top bit of the last byte is the sign. This value lies
// just below 2^127, about 1.7E+38, and the next is 2^-128, about 2.9E-39.
constexpr Real6 kLargest{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}};
constexpr Real6 kSmallest{{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}};

// A failed parse is recorded but does not stop the test, so a format mismatch may follow from it.
Real6 Parsed(const std::string& text) {
  const ParseResult result = ParseDecimal(String255(text));
  EXPECT_EQ(result.error_position, 0) << text;
  return result.value;
}

struct FixedCase {
  std::string value;  // converted by ParseDecimal
  std::int16_t width;
  // A negative count selects the exponent form.
  std::int16_t decimals;
  std::string text;
};

void ExpectFormats(const FixedCase& c) {
  EXPECT_EQ(FormatFixed(Parsed(c.value), c.width, c.decimals).view(), c.text)
      << c.value << " width " << c.width << " decimals " << c.decimals;
}

TEST(DecimalFormat, FormatsTheEdgeCaseTable) {
  const FixedCase cases[] = {
      {"23.46", 2, 2, "23.46"},
      {"5.0", 2, 2, "5.00"},
      {"0", 2, 2, "0.00"},
      {"0.004", 2, 2, "0.00"},
      {"-0.004", 2, 2, "-0.00"},
      {"-1.005", 2, 2, "-1.00"},  // that Real6 lies just inside 1.005
      {"123.45", 2, 2, "123.45"},
      {"0.125", 0, 2, "0.13"},
      {"2.5", 0, 0, "3"},
      {"-2.5", 0, 0, "-3"},
      {"0.96", 0, 1, "1.0"},
      {"23.46", 10, 2, "     23.46"},
      {"1.5", 0, 15, "1.50000000000"},
      {"23.46", 10, -1, " 2.346E+01"},
      {"23.46", 0, -1, " 2.3E+01"},
  };
  for (const FixedCase& c : cases) ExpectFormats(c);
}

// These are sums of powers of two, which Real6 holds exactly, so they are true ties. Rounding to
// even would turn 0.625 into 0.62.
TEST(DecimalFormat, RoundsExactTiesAwayFromZero) {
  const FixedCase cases[] = {
      {"0.625", 0, 2, "0.63"},     {"-0.625", 0, 2, "-0.63"}, {"0.375", 0, 2, "0.38"},
      {"0.5", 0, 0, "1"},          {"-0.5", 0, 0, "-1"},      {"3.5", 0, 0, "4"},
      {"0.03125", 0, 4, "0.0313"}, {"1023.5", 0, 0, "1024"},
  };
  for (const FixedCase& c : cases) ExpectFormats(c);
}

TEST(DecimalFormat, KeepsAtMostElevenSignificantDigitsAndDecimals) {
  const FixedCase cases[] = {
      // Rounded at the 11th significant digit, the positions after print 0.
      {"123456789012.5", 0, 2, "123456789010.00"},
      {"123456789016", 0, 0, "123456789020"},
      {"99999999999.6", 0, 0, "100000000000"},
      {"12345.678901234", 0, 11, "12345.67890100000"},
      {"0.1234567890123", 0, 11, "0.12345678901"},
      // 11 decimals at most: tiny values print as zero or the last decimal.
      {"4e-12", 0, 11, "0.00000000000"},
      {"6e-12", 0, 11, "0.00000000001"},
      {"-1e-30", 0, 0, "-0"},
      {"0.4", 0, 0, "0"},
      {"0.05", 0, 0, "0"},
      {"1.5", 0, 32767, "1.50000000000"},
  };
  for (const FixedCase& c : cases) ExpectFormats(c);
  // Eleven digits and 28 zeros make the 39 digits of a number near 1.7E+38.
  EXPECT_EQ(FormatFixed(kLargest, 0, 0).view(), "17014118346" + std::string(28, '0'));
  EXPECT_EQ(FormatFixed(kSmallest, 0, 11).view(), "0.00000000000");
}

// The digit count is held between 2 and 11, and the first position is a minus or a blank. Width 10
// gives 4 digits; width 30 would give 24, so 11 are printed and 13 blanks go in front. Rounding
// can raise the exponent: 9.96 to two digits is 1.0E+01.
TEST(DecimalFormat, WritesTheExponentFormWithWidthMinusSixDigits) {
  const FixedCase cases[] = {
      {"-23.46", 10, -1, "-2.346E+01"},
      {"23.46", 17, -1, " 2.3460000000E+01"},
      {"23.46", 30, -5, std::string(13, ' ') + " 2.3460000000E+01"},
      {"0", 10, -1, " 0.000E+00"},
      {"0.000123", 8, -1, " 1.2E-04"},
      {"9.96", 8, -1, " 1.0E+01"},
      {"-0.015625", 0, -1, "-1.6E-02"},
  };
  for (const FixedCase& c : cases) ExpectFormats(c);
  EXPECT_EQ(FormatFixed(kSmallest, 0, -1).view(), " 2.9E-39");
  EXPECT_EQ(FormatFixed(kLargest, 17, -1).view(), " 1.7014118346E+38");
}

// A width smaller than the text, or a negative one, adds no blanks.
TEST(DecimalFormat, PadsToWidthButNeverCuts) {
  const FixedCase cases[] = {
      {"123.45", 3, 2, "123.45"},
      {"5", -5, 2, "5.00"},
      {"-5", 6, 1, "  -5.0"},
      {"5", 1, 0, "5"},
  };
  for (const FixedCase& c : cases) ExpectFormats(c);
}

// A nonzero value that rounds to zero, such as -0.004, does keep its minus sign.
TEST(DecimalFormat, PrintsAnyZeroWithoutSign) {
  // Exponent byte 0 is zero whatever the sign bit and the fraction say.
  const Real6 dirty_negative_zero{{0x00, 0x12, 0x34, 0x56, 0x78, 0x80}};
  EXPECT_EQ(FormatFixed(dirty_negative_zero, 0, 2).view(), "0.00");
  EXPECT_EQ(FormatFixed(dirty_negative_zero, 0, -1).view(), " 0.0E+00");
}

TEST(DecimalFormat, FormatsEveryInteger) {
  struct IntegerCase {
    std::int32_t value;
    std::int16_t width;
    std::string text;
  };
  // The smallest 32-bit value is included because its magnitude, 2147483648, does not fit in the
  // same signed type.
  const IntegerCase cases[] = {
      {19200, 0, "19200"},
      {1, 0, "1"},
      {0, 0, "0"},
      {65535, 0, "65535"},
      {-5, 4, "  -5"},
      {42, 3, " 42"},
      {42, 2, "42"},
      {7, -3, "7"},
      {std::numeric_limits<std::int32_t>::min(), 0, "-2147483648"},
      {std::numeric_limits<std::int32_t>::max(), 12, "  2147483647"},
  };
  for (const IntegerCase& c : cases) {
    EXPECT_EQ(FormatInteger(c.value, c.width).view(), c.text) << c.value << " width " << c.width;
  }
}

}  // namespace
