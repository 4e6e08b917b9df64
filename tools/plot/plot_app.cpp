/*
 * Takes one plot from the arguments to an exit code: the options are parsed, help or version is
 * answered, the chart is built from the logs and then written to the output file. The first step
 * that fails prints its reason to err and ends the run, so nothing is drawn from a chart that has
 * neither readings nor averages.
 */
#include "tools/plot/plot_app.h"

#include <variant>

#include "host/program_version.h"
#include "tools/plot/chart.h"
#include "tools/plot/chart_from_logs.h"
#include "tools/plot/plot_options.h"

namespace plot {

int RunPlot(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  const ParsedOptions parsed = ParsePlotOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(err, "teplota-plot: %s\nTry 'teplota-plot --help' for what it takes.\n", parsed.error.c_str());
    return kPlotUsage;
  }
  const PlotOptions& o = parsed.options;
  if (o.help) {
    std::fputs(kPlotHelp, out);
    // The stream is buffered, so a failed write may show only at the flush; the exit code has to
    // report it.
    return std::fflush(out) == 0 ? kPlotOk : kPlotFailed;
  }
  if (o.version) {
    std::fprintf(out, "teplota-plot %.*s\n", static_cast<int>(host::ProgramVersion().size()),
                 host::ProgramVersion().data());
    return std::fflush(out) == 0 ? kPlotOk : kPlotFailed;
  }

  const ChartOrFailure built = ChartFromLogs(o, err);
  if (const auto* failure = std::get_if<LogsFailure>(&built)) {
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
