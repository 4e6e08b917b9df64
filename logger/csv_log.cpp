#include <algorithm>
#include <array>

#include "logger/logger.h"
#include "platform/console.h"
#include "platform/decimal_format.h"
#include "platform/decimal_parse.h"
#include "platform/runtime.h"

TextFile CsvLog;
String255 CsvLogName;
AppendStart CsvLogStart = AppendStart::kEmptyFile;
DateTime ReadingTime;

namespace {

constexpr std::int16_t kReadingDecimals = 1;
constexpr std::int16_t kAverageDecimals = 2;
constexpr std::int16_t kAverageWidth = 2;

// value in exactly `digits` decimal digits, leading zeros kept.
void AppendDigits(String255& text, unsigned value, int digits) {
  char reversed[5] = {};
  for (int i = 0; i < digits; ++i) {
    reversed[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  for (int i = digits - 1; i >= 0; --i) AppendChar(text, reversed[i]);
}

// ISO 8601 local time with milliseconds and the offset from UTC:
// 2026-12-23T17:40:01.123+01:00.
String255 IsoTime(const DateTime& time) {
  String255 text;
  AppendDigits(text, static_cast<unsigned>(time.year), 4);
  AppendChar(text, '-');
  AppendDigits(text, time.month, 2);
  AppendChar(text, '-');
  AppendDigits(text, time.day, 2);
  AppendChar(text, 'T');
  AppendDigits(text, time.hour, 2);
  AppendChar(text, ':');
  AppendDigits(text, time.minute, 2);
  AppendChar(text, ':');
  AppendDigits(text, time.second, 2);
  AppendChar(text, '.');
  AppendDigits(text, time.millisecond, 3);
  const int offset = time.utc_offset_minutes;
  AppendChar(text, offset < 0 ? '-' : '+');
  const unsigned magnitude = static_cast<unsigned>(offset < 0 ? -offset : offset);
  AppendDigits(text, magnitude / 60, 2);
  AppendChar(text, ':');
  AppendDigits(text, magnitude % 60, 2);
  return text;
}

// The text as the fixed log holds it, bytes above 127 as the screen's
// glyphs in UTF-8, in quotes (inner quotes doubled) when it holds a comma,
// a quote or a line break.
String255 TextField(const String255& text) {
  bool quoted = false;
  String255 field;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte == ',' || byte == '"' || byte == '\r' || byte == '\n') quoted = true;
    if (byte == '"') AppendChar(field, '"');
    if (byte > 127) {
      AppendText(field, ScreenGlyphUtf8(byte));
    } else {
      AppendChar(field, static_cast<char>(byte));
    }
  }
  if (!quoted) return field;
  String255 result = "\"";
  AppendText(result, field.view());
  AppendChar(result, '"');
  return result;
}

}  // namespace

// A plain decimal shows no sign on a zero: -0.00 becomes 0.00.
String255 PlainDecimal(const String255& text) {
  if (text.empty() || text[0] != '-') return text;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '0' && text[i] != '.') return text;
  }
  return CopyChars(text, 2, text.size() - 1);
}

namespace {

// Rows the CSV log's file has not taken yet, oldest first: they wait while
// the disk refuses the file, so that a short spell of a full disk loses
// nothing. Only whole rows wait; a row that finds no room here is lost and
// counted.
constexpr std::size_t kCsvHeldSize = 32768;
std::array<char, kCsvHeldSize> CsvHeld{};
std::size_t CsvHeldLength = 0;
// The file refuses its writes: said once, until it takes them again.
bool CsvFailing = false;
std::uint32_t CsvRowsLost = 0;

// A failure of the CSV log is its own and never stops the program: the
// error it left pending is taken from the program, and told once.
bool TakeCsvError() {
  if (PendingIoError == 0) return false;
  PendingIoError = 0;
  if (!CsvFailing) {
    CsvFailing = true;
    TellSideFileNews(CsvLog, SideFileNews::kFailing);
  }
  return true;
}

// Hands the waiting rows to the file as far as it takes them. A file that
// failed is tried again first; it works again once it has taken what it
// refused and everything that waited.
void DrainCsvRows() {
  if (CsvFailing) {
    WriteOutTextFile(CsvLog);
    if (TakeCsvError()) return;
  }
  const std::size_t taken = WriteTaken(CsvLog, {CsvHeld.data(), CsvHeldLength});
  std::copy(CsvHeld.begin() + static_cast<std::ptrdiff_t>(taken),
            CsvHeld.begin() + static_cast<std::ptrdiff_t>(CsvHeldLength), CsvHeld.begin());
  CsvHeldLength -= taken;
  if (TakeCsvError() || !CsvFailing) return;
  CsvFailing = false;
  TellSideFileNews(CsvLog, SideFileNews::kWritingAgain, CsvRowsLost);
  CsvRowsLost = 0;
}

void WriteCsvText(const String255& text) {
  // A disk that takes the waiting rows again makes room for this one.
  if (CsvHeldLength + text.size() > CsvHeld.size()) DrainCsvRows();
  if (CsvHeldLength + text.size() > CsvHeld.size()) {
    ++CsvRowsLost;
  } else {
    std::copy(text.chars.begin(), text.chars.begin() + static_cast<std::ptrdiff_t>(text.size()),
              CsvHeld.begin() + static_cast<std::ptrdiff_t>(CsvHeldLength));
    CsvHeldLength += text.size();
  }
  DrainCsvRows();
}

// On a way out other than Alt-X: the rows that waited go to the file if the
// disk takes them now; what it does not take is told.
void FlushCsvRows() {
  if (CsvLog.mode != FileMode::kOutput) return;
  DrainCsvRows();
  if (CsvFailing || CsvHeldLength != 0) TellSideFileNews(CsvLog, SideFileNews::kEndsUnwritten, CsvRowsLost);
}

void WriteCsvRow(const DateTime& time, const String255& kind, const String255& text, const String255& celsius) {
  String255 row = IsoTime(time);
  AppendChar(row, ',');
  AppendText(row, kind.view());
  AppendChar(row, ',');
  AppendText(row, TextField(text).view());
  AppendChar(row, ',');
  AppendText(row, celsius.view());
  AppendText(row, "\r\n");
  WriteCsvText(row);
}

}  // namespace

bool CsvLogWanted() { return !CsvLogName.empty(); }

void ResetCsvLog() {
  CsvLog = TextFile{};
  CsvLogName = String255();
  CsvLogStart = AppendStart::kEmptyFile;
  ReadingTime = DateTime{};
  CsvHeldLength = 0;
  CsvFailing = false;
  CsvRowsLost = 0;
}

void OpenCsvLog() {
  CsvLogStart = AppendTextFile(CsvLog, CsvLogName);
  CheckIo();
  SetSideFileFlush(&FlushCsvRows);
}

void StartCsvLog() {
  if (CsvLogStart == AppendStart::kAfterLineEnd) return;
  // A row cut short by a run that was killed is ended, so that it stays one
  // broken row and the first row of this run is whole.
  WriteCsvText(CsvLogStart == AppendStart::kEmptyFile ? "time,kind,text,celsius\r\n" : "\r\n");
}

void WriteCsvReading(const DateTime& taken, const String255& shaped_reading) {
  const ParseResult parsed = ParseDecimal(shaped_reading);
  const String255 celsius = parsed.error_position == 0 ? FormatFixed(parsed.value, 0, kReadingDecimals) : "";
  WriteCsvRow(taken, "reading", shaped_reading, PlainDecimal(celsius));
}

void WriteCsvAverage(const DateTime& made) {
  WriteCsvRow(made, "average", FormatFixed(ReadingAverage, kAverageWidth, kAverageDecimals),
              PlainDecimal(FormatFixed(ReadingAverage, 0, kAverageDecimals)));
}

void CloseCsvLog() {
  SetSideFileFlush(nullptr);
  DrainCsvRows();
  const bool unwritten = CsvFailing || CsvHeldLength != 0;
  CloseTextFile(CsvLog);
  const bool close_failed = PendingIoError != 0;
  PendingIoError = 0;
  if (unwritten || close_failed) TellSideFileNews(CsvLog, SideFileNews::kEndsUnwritten, CsvRowsLost);
}
