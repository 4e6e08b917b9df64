#pragma once
// The chart that teplota-plot draws, built from the logs its options name:
// the two fixed logs over the reading number, or the CSV log over the time.

#include <cstdio>
#include <string>
#include <variant>

#include "tools/plot/chart.h"
#include "tools/plot/plot_options.h"

namespace plot {

// Why there is no chart: the message names the file.
struct LogsFailure {
  std::string message;
};

using ChartOrFailure = std::variant<Chart, LogsFailure>;

// Reads the logs; what was left out of them goes to err as notes.
ChartOrFailure ChartFromLogs(const PlotOptions& options, std::FILE* err);

// Over the time, the curves break where two rows lie further apart than
// this many times the usual step between readings (the median step), and
// never for a step under kShortestGapMs: a run that was stopped and one
// started later are not joined by a line across the hours between them.
inline constexpr double kGapSteps = 10;
inline constexpr double kShortestGapMs = 1000;

}  // namespace plot
