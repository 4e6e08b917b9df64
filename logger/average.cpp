/*
 * Gathers readings into consecutive groups and reports the mean of each. AddReading keeps a
 * running sum and count in globals; the reading that fills a group sends one line to the console,
 * then to the average log, and starts the next group from zero.
 */
#include "logger/logger.h"
#include "platform/console.h"
#include "platform/decimal_format.h"
#include "platform/decimal_parse.h"
#include "platform/runtime.h"

Real6 ReadingValue;
std::int16_t ReadingCount = 0;
Real6 ReadingSum;
Real6 ReadingAverage;
bool AverageMade = false;
DateTime AverageTime;

namespace {

// The divisor is fixed, as is the 5 in the printed text, so both must change together with
// kReadingsPerAverage.
constexpr Real6 kFive{{0x83, 0x00, 0x00, 0x00, 0x00, 0x20}};  // 5.0
constexpr std::int16_t kAverageWidth = 2;
constexpr std::int16_t kAverageDecimals = 2;

void WriteAverageLine(TextFile& channel) {
  WriteText(channel, "Prumerna teplota po 5 merenich je:");
  WriteText(channel, FormatFixed(ReadingAverage, kAverageWidth, kAverageDecimals));
  WriteText(channel, " st.Celsia");
  WriteLineEnd(channel);
  CheckIo();
}

}  // namespace

void AddReading(const String255& shaped_reading) {
  // A text that does not convert counts as 0; its error position is not looked at.
  ReadingValue = ParseDecimal(shaped_reading).value;
  ++ReadingCount;
  ReadingSum = ReadingValue + ReadingSum;
  if (ReadingCount == kReadingsPerAverage) {
    ReadingAverage = ReadingSum / kFive;
    WriteAverageLine(ConsoleOutput);
    WriteAverageLine(AverageLog);
    if (CsvLogWanted() || ReadingsPublished()) {
      AverageMade = true;
      AverageTime = GetDateTime();
    }
    // Only count and sum restart; ReadingAverage stays, because WriteCsvAverage formats it later.
    ReadingCount = 0;
    ReadingSum = Real6{};
  }
}
