#pragma once
// teplota-plot as a whole: the command line, the logs read, the chart drawn.

#include <cstdio>
#include <span>
#include <string>

namespace plot {

inline constexpr int kPlotOk = 0;
inline constexpr int kPlotFailed = 1;  // the logs or the picture: the reason on err
inline constexpr int kPlotUsage = 2;   // an argument it does not know

int RunPlot(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace plot
