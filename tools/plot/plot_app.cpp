#include "tools/plot/plot_app.h"

#include <variant>

#include "host/program_version.h"
#include "tools/plot/chart.h"
#include "tools/plot/log_files.h"
#include "tools/plot/plot_options.h"

namespace plot {

namespace {

struct Failure {
  std::string message;
};

using Built = std::variant<Chart, Failure>;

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
Built FromFixedLogs(const PlotOptions& o, std::FILE* err) {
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

// Over the time, from the CSV log, within --from and --to.
Built FromCsvLog(const PlotOptions& o, std::FILE* err) {
  auto bytes = Bytes(*o.csv);
  if (auto* failure = std::get_if<Failure>(&bytes)) return *failure;
  const auto rows = ParseCsvLog(std::get<std::string>(bytes), *o.csv);
  if (!rows.error.empty()) return Failure{rows.error};
  Note(err, rows.notes);
  if (rows.items.empty()) return Failure{*o.csv + ": no rows below the header"};

  Chart chart;
  chart.time_axis = true;
  const CsvRow* first = nullptr;
  const CsvRow* last = nullptr;
  for (const CsvRow& row : rows.items) {
    if (o.from && row.time.utc_ms < o.from->utc_ms) continue;
    if (o.to && row.time.utc_ms > o.to->utc_ms) continue;
    if (first == nullptr) first = &row;
    last = &row;
    const double x = static_cast<double>(row.time.utc_ms);
    if (row.kind == RowKind::kAverage) {
      chart.averages.push_back({x, *row.celsius});
    } else if (row.celsius) {
      chart.readings.push_back({x, *row.celsius});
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

int RunPlot(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  const ParsedOptions parsed = ParsePlotOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(err, "teplota-plot: %s\nTry 'teplota-plot --help' for what it takes.\n", parsed.error.c_str());
    return kPlotUsage;
  }
  const PlotOptions& o = parsed.options;
  if (o.help) {
    std::fputs(kPlotHelp, out);
    return std::fflush(out) == 0 ? kPlotOk : kPlotFailed;
  }
  if (o.version) {
    std::fprintf(out, "teplota-plot %.*s\n", static_cast<int>(host::ProgramVersion().size()),
                 host::ProgramVersion().data());
    return std::fflush(out) == 0 ? kPlotOk : kPlotFailed;
  }

  const Built built = o.csv ? FromCsvLog(o, err) : FromFixedLogs(o, err);
  if (const auto* failure = std::get_if<Failure>(&built)) {
    std::fprintf(err, "teplota-plot: %s\n", failure->message.c_str());
    return kPlotFailed;
  }
  const Chart& chart = std::get<Chart>(built);
  if (chart.readings.empty() && chart.averages.empty()) {
    std::fprintf(err, "teplota-plot: no reading with a number to draw (%d with no number)\n",
                 chart.readings_without_number);
    return kPlotFailed;
  }
  if (const std::string error = WriteChart(chart, o.output, o.width, o.height); !error.empty()) {
    std::fprintf(err, "teplota-plot: %s\n", error.c_str());
    return kPlotFailed;
  }
  return kPlotOk;
}

}  // namespace plot
