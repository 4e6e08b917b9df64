#pragma once
// teplota-plot's command line.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/plot/plot_time.h"

namespace plot {

struct PlotOptions {
  std::string folder = ".";
  std::optional<std::string> csv;
  std::string output = "teplota.png";
  std::optional<Instant> from;
  std::optional<Instant> to;
  int width = 1000;
  int height = 600;
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  PlotOptions options;
  std::string error;  // empty: fine
};

// The smallest and largest picture sides taken by --size.
inline constexpr int kMinSide = 200;
inline constexpr int kMaxSide = 10000;

// A name ending in .png or .svg (in any case).
bool PictureName(std::string_view name);

ParsedOptions ParsePlotOptions(std::span<const std::string> args);

extern const char* const kPlotHelp;

}  // namespace plot
