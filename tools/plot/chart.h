#pragma once
// The chart: readings and five-reading averages as two line series over
// the reading number or the time, with a title, axes, a grid and a legend.
// One drawing routine serves every surface; the layout it uses is exposed
// so that a test can tell where a value lands.

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plot {

struct Point {
  double x;  // the reading number, or milliseconds since the epoch (UTC)
  double celsius;
  bool after_gap = false;  // the curve breaks before this point instead of joining it to the last
};

struct Chart {
  std::vector<Point> readings;
  std::vector<Point> averages;
  int readings_without_number = 0;  // left out of the curve, counted in the legend
  int broken_rows = 0;              // CSV rows left out as broken, counted in the legend
  bool time_axis = false;
  int utc_offset_minutes = 0;  // in which the time axis is labelled
  std::string title;
  std::string x_label;
};

struct Rgb {
  double red, green, blue;  // 0 to 1
};
inline constexpr Rgb kReadingColour{0.122, 0.467, 0.706};
inline constexpr Rgb kAverageColour{0.839, 0.153, 0.157};

struct Range {
  double low = 0;
  double high = 1;
};

// Where the plot area lies in a picture of width x height and what its
// edges stand for.
struct Layout {
  double left, top, right, bottom;  // the plot area, in pixels
  Range x, y;                       // the values at its edges
  double font_size;

  double XOf(double x_value) const { return left + (x_value - x.low) / (x.high - x.low) * (right - left); }
  double YOf(double celsius) const { return bottom - (celsius - y.low) / (y.high - y.low) * (bottom - top); }
};

Layout LayoutChart(const Chart& chart, int width, int height);

// A labelled place on an axis.
struct Tick {
  double value;
  std::string label;
};

// The value axis's labels, at the steps a person would pick: 1, 2 or 5
// times a power of ten, the largest that gives at least kFewestValueTicks
// labels on the axis's range, each written with as many decimals as the
// step needs.
inline constexpr int kFewestValueTicks = 4;
std::vector<Tick> ValueTicks(Range y);

// The margin between the lowest and highest value and the plot area's
// lower and upper edge, as a share of the values' span, so that no
// extreme is drawn on the frame.
inline constexpr double kValueMargin = 0.05;

// The legend's texts in their order: each series with its count, then what
// was left out.
std::vector<std::string> LegendTexts(const Chart& chart);

// Draws the whole chart on a surface of width x height.
void DrawChart(cairo_t* cr, const Chart& chart, int width, int height);

// Writes an SVG for a name ending in .svg (in any case), a PNG otherwise;
// either is width x height pixels. Empty: done; otherwise why not, naming
// the file.
std::string WriteChart(const Chart& chart, const std::string& path, int width, int height);

// Frees what cairo and fontconfig keep for the whole process (fonts, glyph
// caches), so that a leak checker sees only what is ours; after the last
// drawing, with no cairo object left.
void ReleaseDrawingCaches();

// The font the chart's text is set in.
inline constexpr const char* kFontFamily = "DejaVu Sans";

}  // namespace plot
