// teplota-plot: teplota's logs as a line chart, PNG or SVG.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/plot/chart.h"
#include "tools/plot/plot_app.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int exit_code = plot::RunPlot(args, stdout, stderr);
  plot::ReleaseDrawingCaches();
  return exit_code;
}
