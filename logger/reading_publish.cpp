/*
 * Passes readings and averages to the publisher, each as the text the logs show and as a plain
 * decimal.
 */
#include "logger/logger.h"
#include "platform/decimal_format.h"
#include "platform/decimal_parse.h"
#include "platform/publisher.h"

namespace {

constexpr std::int16_t kReadingDecimals = 1;
constexpr std::int16_t kAverageDecimals = 2;
constexpr std::int16_t kAverageWidth = 2;

}  // namespace

bool ReadingsPublished() { return PublisherPresent(); }

void PublishReading(const DateTime& taken, const String255& shaped_reading) {
  const ParseResult parsed = ParseDecimal(shaped_reading);
  // A text that does not convert is still published, with an empty decimal, though AddReading
  // counts it as 0.
  const String255 celsius = parsed.error_position == 0 ? FormatFixed(parsed.value, 0, kReadingDecimals) : "";
  PublishTaken(taken, ReadingKind::kReading, shaped_reading, PlainDecimal(celsius));
}

void PublishAverage(const DateTime& made) {
  // Takes its value from the global ReadingAverage, which AddReading sets before calling here.
  PublishTaken(made, ReadingKind::kAverage, FormatFixed(ReadingAverage, kAverageWidth, kAverageDecimals),
               PlainDecimal(FormatFixed(ReadingAverage, 0, kAverageDecimals)));
}
