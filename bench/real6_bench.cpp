// The logger's work per reading: convert the shaped reading, add it to the
// running sum, divide the sum by 5.0 and print it with width 2 and 2
// decimals; on the six-byte real and, for comparison, on double with
// strtod and snprintf. The sum starts again every five readings.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/decimal_format.h"
#include "platform/decimal_parse.h"
#include "platform/real6.h"

namespace {

constexpr std::array<const char*, 10> kReadings = {"023.5", "-12.3", "000.4", "-00.1", "234.7",
                                                   "019.9", "-05.0", "100.0", "999.9", "-99.9"};
constexpr std::size_t kReadingsPerAverage = 5;

void Real6Reading(benchmark::State& state) {
  std::array<String255, kReadings.size()> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = String255(kReadings[i]);
  const Real6 five = ParseDecimal("5.0").value;
  Real6 sum{};
  std::size_t next = 0;
  for (auto _ : state) {
    sum = ParseDecimal(texts[next]).value + sum;
    String255 average = FormatFixed(sum / five, 2, 2);
    benchmark::DoNotOptimize(average);
    next = (next + 1) % texts.size();
    if (next % kReadingsPerAverage == 0) sum = Real6{};
  }
}
BENCHMARK(Real6Reading);

void DoubleReading(benchmark::State& state) {
  double sum = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    sum = std::strtod(kReadings[next], nullptr) + sum;
    char average[64];
    std::snprintf(average, sizeof average, "%2.2f", sum / 5.0);
    benchmark::DoNotOptimize(average);
    next = (next + 1) % kReadings.size();
    if (next % kReadingsPerAverage == 0) sum = 0;
  }
}
BENCHMARK(DoubleReading);

// The steps one by one, to see where the time of the six-byte path goes.
void Real6Parse(benchmark::State& state) {
  const String255 text("-12.3");
  for (auto _ : state) {
    ParseResult result = ParseDecimal(text);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(Real6Parse);

void Real6AddDivide(benchmark::State& state) {
  const Real6 reading = ParseDecimal("023.5").value;
  const Real6 five = ParseDecimal("5.0").value;
  Real6 sum = ParseDecimal("100.3").value;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sum);
    Real6 average = (reading + sum) / five;
    benchmark::DoNotOptimize(average);
  }
}
BENCHMARK(Real6AddDivide);

void Real6Format(benchmark::State& state) {
  const Real6 average = ParseDecimal("46.94").value;
  for (auto _ : state) {
    String255 text = FormatFixed(average, 2, 2);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(Real6Format);

}  // namespace
