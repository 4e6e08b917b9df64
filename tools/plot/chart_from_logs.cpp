#include "tools/plot/chart_from_logs.h"

#include <algorithm>
#include <vector>

#include "tools/plot/log_files.h"
#include "tools/plot/plot_time.h"

namespace plot {

namespace {

using Failure = LogsFailure;

void Note(std::FILE* err, const std::vector<std::string>& notes) {
  for (const std::string& note : notes) std::fprintf(err, "teplota-plot: note: %s\n", note.c_str());
}

// A file the chart needs: its bytes, or why there are none.
std::variant<std::string, Failure> Bytes(const std::string& path) {
  FileBytes file = ReadWholeFile(path);
  if (!file.error.empty()) return Failure{file.error};
  return std::move(file.bytes);
}

std::string InFolder(const std::string& folder, const std::string& name) {
  return folder == "." ? name : folder + (folder.ends_with('/') ? "" : "/") + name;
}

// Over the reading number, from teplota.txt and prumtep.txt: the average
// of readings 5k-4 to 5k stands at 5k, where it was made.
ChartOrFailure FromFixedLogs(const PlotOptions& o, std::FILE* err) {
  const std::string temperature_path = InFolder(o.folder, "teplota.txt");
  const std::string average_path = InFolder(o.folder, "prumtep.txt");
  auto temperature_bytes = Bytes(temperature_path);
  if (auto* failure = std::get_if<Failure>(&temperature_bytes)) return *failure;
  auto average_bytes = Bytes(average_path);
  if (auto* failure = std::get_if<Failure>(&average_bytes)) return *failure;
  const auto readings = ParseTemperatureLog(std::get<std::string>(temperature_bytes), temperature_path);
  if (!readings.error.empty()) return Failure{readings.error};
  const auto averages = ParseAverageLog(std::get<std::string>(average_bytes), average_path);
  if (!averages.error.empty()) return Failure{averages.error};
  Note(err, readings.notes);
  Note(err, averages.notes);
  if (readings.items.empty()) return Failure{temperature_path + ": no readings in it"};
  if (averages.items.size() > readings.items.size() / 5) {
    return Failure{average_path + ": " + std::to_string(averages.items.size()) + " averages for " +
                   std::to_string(readings.items.size()) + " readings in " + temperature_path +
                   ": the two logs are not of one run"};
  }

  Chart chart;
  for (std::size_t i = 0; i < readings.items.size(); ++i) {
    if (readings.items[i].celsius) {
      chart.readings.push_back({static_cast<double>(i + 1), *readings.items[i].celsius});
    } else {
      ++chart.readings_without_number;
    }
  }
  for (std::size_t k = 0; k < averages.items.size(); ++k) {
    chart.averages.push_back({static_cast<double>(5 * (k + 1)), averages.items[k]});
  }
  chart.title = "teplota: readings 1 to " + std::to_string(readings.items.size()) + " (no times: give --csv)";
  chart.x_label = "reading number";
  return chart;
}

bool InRange(const PlotOptions& o, const CsvRow& row) {
  return (!o.from || row.time.utc_ms >= o.from->utc_ms) && (!o.to || row.time.utc_ms <= o.to->utc_ms);
}

// The median step from one reading to the next among the rows drawn, in
// milliseconds; steps back in time and over a broken row do not count.
// 0 when there is no step.
double MedianReadingStep(const PlotOptions& o, const std::vector<CsvRow>& rows) {
  std::vector<double> steps;
  const CsvRow* last = nullptr;
  for (const CsvRow& row : rows) {
    if (row.kind != RowKind::kReading || !InRange(o, row)) continue;
    if (last != nullptr && !row.after_broken_row && row.time.utc_ms >= last->time.utc_ms) {
      steps.push_back(static_cast<double>(row.time.utc_ms - last->time.utc_ms));
    }
    last = &row;
  }
  if (steps.empty()) return 0;
  const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), middle, steps.end());
  return *middle;
}

// Over the time, from the CSV log, within --from and --to. Both curves
// break where one run ends and another begins: after a long pause, where
// the time goes back (a clock set back), at a broken row (a run that was
// killed) and where rows outside the range lie between two that are in it.
ChartOrFailure FromCsvLog(const PlotOptions& o, std::FILE* err) {
  auto bytes = Bytes(*o.csv);
  if (auto* failure = std::get_if<Failure>(&bytes)) return *failure;
  const auto rows = ParseCsvLog(std::get<std::string>(bytes), *o.csv);
  if (!rows.error.empty()) return Failure{rows.error};
  Note(err, rows.notes);
  if (rows.items.empty()) {
    if (rows.broken > 0) {
      return Failure{*o.csv + ": no whole row below the header (" + std::to_string(rows.broken) +
                     " broken, left out)"};
    }
    return Failure{*o.csv + ": no rows below the header"};
  }

  Chart chart;
  chart.time_axis = true;
  chart.broken_rows = rows.broken;
  const double longest_joined = std::max(kShortestGapMs, kGapSteps * MedianReadingStep(o, rows.items));
  const CsvRow* first = nullptr;
  const CsvRow* last = nullptr;
  bool left_out_since_last = false;
  bool reading_gap = false;
  bool average_gap = false;
  for (const CsvRow& row : rows.items) {
    if (!InRange(o, row)) {
      left_out_since_last = true;
      continue;
    }
    if (last != nullptr) {
      const auto step = static_cast<double>(row.time.utc_ms - last->time.utc_ms);
      if (left_out_since_last || row.after_broken_row || step < 0 || step > longest_joined) {
        reading_gap = average_gap = true;
      }
    }
    left_out_since_last = false;
    if (first == nullptr) first = &row;
    last = &row;
    const double x = static_cast<double>(row.time.utc_ms);
    if (row.kind == RowKind::kAverage) {
      chart.averages.push_back({x, *row.celsius, average_gap});
      average_gap = false;
    } else if (row.celsius) {
      chart.readings.push_back({x, *row.celsius, reading_gap});
      reading_gap = false;
    } else {
      ++chart.readings_without_number;
    }
  }
  if (first == nullptr) {
    return Failure{*o.csv + ": no rows" + (o.from ? " from " + FormatLocal(*o.from) : "") +
                   (o.to ? " to " + FormatLocal(*o.to) : "") + " (it holds " + FormatLocal(rows.items.front().time) +
                   " to " + FormatLocal(rows.items.back().time) + ")"};
  }
  chart.utc_offset_minutes = last->time.offset_minutes;
  const Instant first_shown{first->time.utc_ms, last->time.offset_minutes};
  chart.title = "teplota: " + FormatLocal(first_shown) + " to " + FormatLocal(last->time);
  chart.x_label = "time (UTC" + FormatOffset(chart.utc_offset_minutes) + ")";
  return chart;
}

}  // namespace

ChartOrFailure ChartFromLogs(const PlotOptions& options, std::FILE* err) {
  return options.csv ? FromCsvLog(options, err) : FromFixedLogs(options, err);
}

}  // namespace plot
