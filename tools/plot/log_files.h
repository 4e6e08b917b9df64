#pragma once
// The logger's files as teplota-plot reads them: the temperature log
// (teplota.txt), the average log (prumtep.txt) and the CSV log with times.
// Each parser takes the file's bytes and its name for messages; a line that
// is not what the logger writes is an error naming the file and the line.
// A last line cut short (the logger writes whole 128-byte blocks, so a run
// killed outright can leave one) is left out with a note. The CSV log is
// appended to across runs and a run that was killed leaves its cut row in
// the middle of it, ended by the next run: a broken row there is left out
// with a note, and the rows after it are read on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/plot/plot_time.h"

namespace plot {

struct LogReading {
  std::string text;               // the shaped reading as logged
  std::optional<double> celsius;  // nullopt: the text is no number
};

enum class RowKind { kReading, kAverage };

struct CsvRow {
  Instant time;
  RowKind kind = RowKind::kReading;
  std::string text;
  std::optional<double> celsius;
  bool after_broken_row = false;  // a row left out as broken comes just before it
};

template <typename T>
struct Parsed {
  std::vector<T> items;
  std::string error;               // empty: fine
  std::vector<std::string> notes;  // what was left out, for standard error
  int broken = 0;                  // rows left out as broken (not counting a last one cut short)
};

// How many broken rows the notes name one by one; the rest are counted in
// one more note.
inline constexpr int kBrokenRowsNamed = 20;

Parsed<LogReading> ParseTemperatureLog(std::string_view bytes, const std::string& name);
Parsed<double> ParseAverageLog(std::string_view bytes, const std::string& name);
Parsed<CsvRow> ParseCsvLog(std::string_view bytes, const std::string& name);

// The value of a shaped reading as the logger converts it: blanks, a sign,
// digits with a point ("12.", ".5" and a lone "." are numbers); nothing else.
std::optional<double> ReadingValue(std::string_view text);

// The whole file, or the system's reason it cannot be read ("name: reason").
struct FileBytes {
  std::string bytes;
  std::string error;
};
FileBytes ReadWholeFile(const std::string& path);

}  // namespace plot
