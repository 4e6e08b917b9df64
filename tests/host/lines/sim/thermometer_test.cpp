/*
 * Checks the simulated thermometer's four-character text, its parser for typed temperatures, and
 * the run of readings it gives. All values are whole tenths of a degree, so 235 stands for 23.5.
 * The drift tests call Next() thousands of times and hold the readings to limits, as no single
 * value is fixed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/lines/sim/thermometer.h"

namespace {

std::string Text(int tenths) {
  const auto text = host::FormatReading(tenths);
  return std::string(text.begin(), text.end());
}

TEST(ThermometerFormat, WritesFourCharacters) {
  // A minus sign uses one of the four places, so the range is lopsided: 9999 down to -999. Values
  // beyond it are clamped: 10000 gives "9999" and -1000 gives "-999".
  const std::vector<std::pair<int, std::string>> cases{
      {235, "0235"}, {0, "0000"},    {7, "0007"},    {9999, "9999"}, {-123, "-123"},
      {-5, "-005"},  {-999, "-999"}, {10000, "9999"}, {-1000, "-999"}, {123456, "9999"}};
  for (const auto& [tenths, text] : cases) EXPECT_EQ(Text(tenths), text) << tenths;
}

TEST(ThermometerParse, TakesTemperaturesInTenths) {
  // Out of range is refused here, not clamped: "1000" would be 10000 tenths. A digit must follow
  // the point, though none need precede it.
  const std::vector<std::pair<std::string, std::optional<int>>> cases{
      {"23.5", 235},      {"-12.3", -123},     {"7", 70},          {"+1.0", 10},        {"0.0", 0},
      {"999.9", 9999},    {"-99.9", -999},     {".5", 5},          {"1000", std::nullopt},
      {"-100", std::nullopt}, {"1.25", std::nullopt}, {"1.", std::nullopt}, {"", std::nullopt},
      {"-", std::nullopt}, {"abc", std::nullopt}, {"2 3", std::nullopt}};
  for (const auto& [text, tenths] : cases) EXPECT_EQ(host::ParseTenths(text), tenths) << '"' << text << '"';
}

TEST(ThermometerDrift, StaysNearItsStartAndMovesSlowly) {
  constexpr int kStart = 215;
  host::Thermometer thermometer(42, kStart);
  int previous = thermometer.Next();
  int lowest = previous;
  int highest = previous;
  for (int i = 0; i < 100'000; ++i) {
    const int now = thermometer.Next();
    ASSERT_LE(std::abs(now - kStart), host::Thermometer::kDriftLimitTenths + host::Thermometer::kNoiseTenths);
    // A tenth of drift and the noise's swing at most from one reading to the next.
    ASSERT_LE(std::abs(now - previous), 1 + 2 * host::Thermometer::kNoiseTenths);
    lowest = std::min(lowest, now);
    highest = std::max(highest, now);
    previous = now;
  }
  EXPECT_GT(highest - lowest, 20) << "it should wander, not stand still";
}

TEST(ThermometerDrift, StaysInsideWhatFourCharactersShow) {
  for (const int start : {-999, 9999}) {
    host::Thermometer thermometer(3, start);
    for (int i = 0; i < 10'000; ++i) {
      const int now = thermometer.Next();
      ASSERT_GE(now, host::kLowestTenths);
      ASSERT_LE(now, host::kHighestTenths);
    }
  }
}

TEST(ThermometerDrift, RepeatsItsReadingsForASeed) {
  host::Thermometer a(9);
  host::Thermometer b(9);
  host::Thermometer other(10);
  int differ = 0;
  for (int i = 0; i < 1000; ++i) {
    const int from_a = a.Next();
    ASSERT_EQ(from_a, b.Next());
    // The third thermometer steps in every round too, so readings of equal position are compared;
    // chance matches are allowed for.
    differ += from_a != other.Next();
  }
  EXPECT_GT(differ, 100);
}

}  // namespace
