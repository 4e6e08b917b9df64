#include "tools/plot/chart.h"

#include <cairo-svg.h>
#include <fontconfig/fontconfig.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/plot/plot_time.h"

namespace plot {

namespace {

constexpr double kMsPerSecond = 1000;
constexpr double kMsPerDay = 86'400'000;
// Markers closer than this, in pixels, would hide the curve: the line alone then.
constexpr double kMinMarkerSpacing = 6;

// The averages' line, at 13-pixel text: wide enough to show on both sides
// of the readings' 1.5 pixels drawn over it.
constexpr double kAverageLineWidth = 4.5;

// The ticks from low to high at multiples of step.
int TicksWithin(Range range, double step) {
  const double first = std::ceil(range.low / step - 1e-9);
  const double last = std::floor(range.high / step + 1e-9);
  return last < first ? 0 : static_cast<int>(last - first) + 1;
}

// 1, 2 or 5 times a power of ten, the first at least span / count.
double StepNear(double span, int count) {
  const double rough = span / count;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (double factor : {1.0, 2.0, 5.0}) {
    if (factor * power >= rough) return factor * power;
  }
  return 10 * power;
}

// The step a person would pick for an axis: 1, 2 or 5 times a power of ten,
// the largest that still gives at least `fewest` ticks within the range.
double NiceStep(Range range, int fewest) {
  const double span = range.high - range.low;
  if (!(span > 0)) return 1;
  // Start a little above the span and come down through 5, 2, 1, 0.5, ...
  double power = std::pow(10.0, std::ceil(std::log10(span)));
  for (int i = 0; i < 40; ++i, power /= 10) {
    for (const double factor : {5.0, 2.0, 1.0}) {
      const double step = factor * power;
      if (step <= span && TicksWithin(range, step) >= fewest) return step;
    }
  }
  return power;
}

std::string Number(double value, double step) {
  // As many decimals as the step needs: 0.2 gives 1, 0.05 gives 2. The 1e-9 keeps a rounding error
  // in the logarithm of 0.01 from asking for a third.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  char text[32];
  // Adding up steps can leave a tiny remainder where zero is meant, which could print as "-0.0";
  // it is shown as plain zero.
  std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(value) < step / 1e6 ? 0.0 : value);
  return text;
}

Range ValueRange(const Chart& chart, bool x) {
  double low = INFINITY;
  double high = -INFINITY;
  for (const auto* series : {&chart.readings, &chart.averages}) {
    for (const Point& p : *series) {
      const double v = x ? p.x : p.celsius;
      low = std::min(low, v);
      high = std::max(high, v);
    }
  }
  // Without points low is still above high, and 0 to 1 stands in so that the axes can be drawn.
  if (!(low <= high)) return {0, 1};
  return {low, high};
}

Range YRange(const Chart& chart) {
  Range r = ValueRange(chart, false);
  // A flat curve gets a span of one degree around its middle, which also keeps YOf from dividing
  // by zero. Readings all at 21.5 give 21 to 22, and with the margin 20.95 to 22.05.
  if (r.high - r.low < 1) {
    const double middle = (r.low + r.high) / 2;
    r = {middle - 0.5, middle + 0.5};
  }
  const double margin = (r.high - r.low) * kValueMargin;
  return {r.low - margin, r.high + margin};
}

Range XRange(const Chart& chart) {
  Range r = ValueRange(chart, true);
  // The shortest axis is ten seconds or two readings. A lone reading number 1 spans 0 to 2, and
  // with the padding -0.04 to 2.04.
  const double minimum = chart.time_axis ? 10 * kMsPerSecond : 2;
  if (r.high - r.low < minimum) {
    const double middle = (r.low + r.high) / 2;
    r = {middle - minimum / 2, middle + minimum / 2};
  }
  const double pad = (r.high - r.low) * 0.02;
  return {r.low - pad, r.high + pad};
}

}  // namespace

std::vector<Tick> ValueTicks(Range y) {
  std::vector<Tick> ticks;
  const double step = NiceStep(y, kFewestValueTicks);
  // Each tick from its own multiple, so that no rounding piles up.
  const double first = std::ceil(y.low / step - 1e-9);
  const int count = TicksWithin(y, step);
  for (int i = 0; i < count; ++i) {
    const double v = (first + i) * step;
    ticks.push_back({v, Number(v, step)});
  }
  return ticks;
}

namespace {

std::vector<Tick> NumberTicks(Range x) {
  std::vector<Tick> ticks;
  const double step = std::max(1.0, StepNear(x.high - x.low, 8));
  for (double v = std::ceil(x.low / step) * step; v <= x.high; v += step) {
    if (v >= 1 || x.low > 0) ticks.push_back({v, Number(v, step)});
  }
  return ticks;
}

std::vector<Tick> TimeTicks(Range x, int offset_minutes) {
  static constexpr double kSteps[] = {1e3,   2e3,   5e3,    10e3,   15e3,   30e3,    60e3,    120e3,
                                      300e3, 600e3, 900e3,  1800e3, 3600e3, 7200e3,  10800e3, 21600e3,
                                      43200e3, kMsPerDay, 2 * kMsPerDay, 7 * kMsPerDay, 14 * kMsPerDay};
  // Used when even two-week steps give more than eight; otherwise the loop takes the smallest step
  // that does not. One hour takes ten minutes (6 steps), as five would make 12.
  double step = kSteps[std::size(kSteps) - 1];
  for (double s : kSteps) {
    if ((x.high - x.low) / s <= 8) {
      step = s;
      break;
    }
  }
  const double offset_ms = offset_minutes * 60 * kMsPerSecond;
  const bool days = x.high - x.low >= kMsPerDay;
  std::vector<Tick> ticks;
  // Counts in local time so that ticks fall on round local hours and midnights, and takes the
  // offset off again for the position. At an offset of 60 minutes a day's tick stands at 23:00
  // UTC.
  for (double local = std::ceil((x.low + offset_ms) / step) * step; local - offset_ms <= x.high; local += step) {
    const Instant at{static_cast<std::int64_t>(local - offset_ms), offset_minutes};
    const std::string full = FormatLocal(at);  // "2026-12-23 17:40:01"
    std::string label;
    // The labels are cut from fixed places in the full text: "12-23", "12-23 17:40", "17:40:01" or
    // "17:40". The date is included once the axis spans a day.
    if (step >= kMsPerDay) {
      label = full.substr(5, 5);
    } else if (days) {
      label = full.substr(5, 11);
    } else if (step < 60 * kMsPerSecond) {
      label = full.substr(11, 8);
    } else {
      label = full.substr(11, 5);
    }
    ticks.push_back({local - offset_ms, label});
  }
  return ticks;
}

// Markers closer than kMinMarkerSpacing would hide the curve.
bool MarkersShown(const Layout& layout, std::size_t points) {
  // The first test also avoids dividing by zero points. A plot area 896 pixels wide shows markers
  // for up to 149 points.
  return points <= 1 || (layout.right - layout.left) / static_cast<double>(points) >= kMinMarkerSpacing;
}

void SetColour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.red, c.green, c.blue); }

// Measures with the font and size set at the moment, so both must be set before any text is
// placed.
double TextWidth(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  return extents.x_advance;
}

// Text with its anchor: align 0 left, 0.5 centre, 1 right; baseline at y.
void Text(cairo_t* cr, const std::string& text, double x, double y, double align) {
  cairo_move_to(cr, x - TextWidth(cr, text) * align, y);
  cairo_show_text(cr, text.c_str());
}

// The points a line through all of them needs: where many fall into one
// pixel column, the first, the lowest, the highest and the last of them
// draw the same line, spikes included, at a fraction of the cost.
std::vector<Point> ForDrawing(const Layout& layout, const std::vector<Point>& points) {
  // Thinning keeps up to four points a pixel column, so it starts only above that number.
  if (static_cast<double>(points.size()) <= 4 * (layout.right - layout.left)) return points;
  std::vector<Point> kept;
  for (std::size_t i = 0; i < points.size();) {
    const double column = std::floor(layout.XOf(points[i].x));
    std::size_t low = i;
    std::size_t high = i;
    std::size_t j = i;
    // Groups neighbours in the list only; a point that jumps back to an earlier column starts a
    // new group, and the order of the curve is kept.
    for (; j < points.size() && std::floor(layout.XOf(points[j].x)) == column; ++j) {
      if (points[j].celsius < points[low].celsius) low = j;
      if (points[j].celsius > points[high].celsius) high = j;
    }
    // Sorting the indexes puts the four back in curve order, and equal ones are then dropped: 10,
    // 10, 12, 15 keeps three points.
    std::size_t chosen[] = {i, low, high, j - 1};
    std::sort(std::begin(chosen), std::end(chosen));
    for (std::size_t k = 0; k < 4; ++k) {
      if (k == 0 || chosen[k] != chosen[k - 1]) kept.push_back(points[chosen[k]]);
    }
    i = j;
  }
  return kept;
}

// A series as one line for each run of points between gaps. A point alone
// between two gaps makes no line: it always gets its marker, also where
// there are too many points for markers, so that it shows.
void Series(cairo_t* cr, const Layout& layout, const std::vector<Point>& all_points, Rgb colour, double width,
            double marker) {
  if (all_points.empty()) return;
  SetColour(cr, colour);
  cairo_set_line_width(cr, width);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // Decided from the whole series, not from each run, so that all its runs look alike and the
  // legend can make the same choice.
  const bool markers = MarkersShown(layout, all_points.size());
  std::vector<Point> marked;
  for (std::size_t start = 0, end; start < all_points.size(); start = end) {
    // The search begins one past start, so a run holds at least one point and points[0] below
    // exists.
    for (end = start + 1; end < all_points.size() && !all_points[end].after_gap;) ++end;
    const std::vector<Point> run(all_points.begin() + static_cast<std::ptrdiff_t>(start),
                                 all_points.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<Point> points = ForDrawing(layout, run);
    cairo_move_to(cr, layout.XOf(points[0].x), layout.YOf(points[0].celsius));
    for (std::size_t i = 1; i < points.size(); ++i) {
      cairo_line_to(cr, layout.XOf(points[i].x), layout.YOf(points[i].celsius));
    }
    if (markers) {
      // Markers need six pixels a point, and at that density ForDrawing thins nothing, so no point
      // misses its marker.
      marked.insert(marked.end(), points.begin(), points.end());
    } else if (points.size() == 1) {
      marked.push_back(points[0]);
    }
  }
  // Strokes all runs at once and clears the path. The markers wait until then, because an arc
  // added to an open path would be joined to the curve and filled with it.
  cairo_stroke(cr);
  for (const Point& p : marked) {
    cairo_arc(cr, layout.XOf(p.x), layout.YOf(p.celsius), marker, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

// "1 reading", "3 readings".
std::string Count(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// One row between the title and the plot area: a swatch and a text for
// each series, then what was left out.
void Legend(cairo_t* cr, const Chart& chart, const Layout& layout) {
  struct Entry {
    std::string text;
    const Rgb* colour;
    double line_width;
    double marker;
  };
  const auto marker = [&](std::size_t points, double radius) { return MarkersShown(layout, points) ? radius : 0; };
  const std::vector<std::string> texts = LegendTexts(chart);
  std::vector<Entry> entries = {
      {texts[0], &kReadingColour, 1.5, marker(chart.readings.size(), 2.5)},
      {texts[1], &kAverageColour, kAverageLineWidth, marker(chart.averages.size(), 3.5)},
  };
  for (std::size_t i = 2; i < texts.size(); ++i) entries.push_back({texts[i], nullptr, 0, 0});
  const double f = layout.font_size;
  const double scale = f / 13;
  const double swatch = 2.2 * f;
  const double gap = 2.0 * f;
  double width = 0;
  for (const Entry& e : entries) width += (e.colour ? swatch + 0.6 * f : 0) + TextWidth(cr, e.text) + gap;
  width -= gap;
  double x = (layout.left + layout.right - width) / 2;
  const double middle = layout.top - 1.4 * f;
  for (const Entry& e : entries) {
    if (e.colour != nullptr) {
      SetColour(cr, *e.colour);
      cairo_set_line_width(cr, e.line_width * scale);
      cairo_move_to(cr, x, middle);
      cairo_line_to(cr, x + swatch, middle);
      cairo_stroke(cr);
      if (e.marker > 0) {
        cairo_arc(cr, x + swatch / 2, middle, e.marker * scale, 0, 2 * M_PI);
        cairo_fill(cr);
      }
      x += swatch + 0.6 * f;
      cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    } else {
      cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
    }
    Text(cr, e.text, x, middle + 0.35 * f, 0);
    x += TextWidth(cr, e.text) + gap;
  }
}

}  // namespace

std::vector<std::string> LegendTexts(const Chart& chart) {
  // Legend relies on these two coming first and being there even when a series is empty.
  std::vector<std::string> texts = {
      "readings (" + std::to_string(chart.readings.size()) + ")",
      "5-reading averages (" + std::to_string(chart.averages.size()) + ")",
  };
  if (chart.readings_without_number > 0) {
    texts.push_back(Count(chart.readings_without_number, "reading", "readings") + " with no number, left out");
  }
  if (chart.broken_rows > 0) texts.push_back(Count(chart.broken_rows, "broken row", "broken rows") + ", left out");
  return texts;
}

Layout LayoutChart(const Chart& chart, int width, int height) {
  // The tighter side sets the scale, 1000 by 600 being scale 1 with font 13. At 500 by 300 the
  // font would be 6.5 and is raised to 8.
  const double scale = std::min(width / 1000.0, height / 600.0);
  const double font = std::max(8.0, 13 * scale);
  Layout layout{};
  layout.font_size = font;
  // Margins are counted in font sizes, leaving room for labels and titles. They take 8 across and
  // 9 down, so a picture must be larger than that for a plot area to remain.
  layout.left = 6.0 * font;
  layout.right = width - 2.0 * font;
  layout.top = 5.0 * font;
  layout.bottom = height - 4.0 * font;
  layout.x = XRange(chart);
  layout.y = YRange(chart);
  return layout;
}

void DrawChart(cairo_t* cr, const Chart& chart, int width, int height) {
  const Layout layout = LayoutChart(chart, width, height);
  const double f = layout.font_size;
  cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // Grid and tick labels.
  cairo_set_font_size(cr, f);
  cairo_set_line_width(cr, 1);
  for (const Tick& tick : ValueTicks(layout.y)) {
    const double y = std::round(layout.YOf(tick.value)) + 0.5;
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, layout.left, y);
    cairo_line_to(cr, layout.right, y);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Text(cr, tick.label, layout.left - 0.5 * f, y + 0.35 * f, 1);
  }
  const std::vector<Tick> x_ticks =
      chart.time_axis ? TimeTicks(layout.x, chart.utc_offset_minutes) : NumberTicks(layout.x);
  for (const Tick& tick : x_ticks) {
    const double x = std::round(layout.XOf(tick.value)) + 0.5;
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, x, layout.top);
    cairo_line_to(cr, x, layout.bottom);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Text(cr, tick.label, x, layout.bottom + 1.4 * f, 0.5);
  }
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  cairo_rectangle(cr, std::round(layout.left) + 0.5, std::round(layout.top) + 0.5,
                  std::round(layout.right - layout.left), std::round(layout.bottom - layout.top));
  cairo_stroke(cr);

  // The two series, inside the plot area.
  cairo_save(cr);
  cairo_rectangle(cr, layout.left, layout.top, layout.right - layout.left, layout.bottom - layout.top);
  cairo_clip(cr);
  const double scale = f / 13;
  // The readings go over the averages' wider line: where the two coincide
  // (a steady temperature) the readings' curve shows inside it, the
  // averages' colour on either side.
  Series(cr, layout, chart.averages, kAverageColour, kAverageLineWidth * scale, 3.5 * scale);
  Series(cr, layout, chart.readings, kReadingColour, 1.5 * scale, 2.5 * scale);
  cairo_restore(cr);

  Legend(cr, chart, layout);

  // Axis titles and the chart's title.
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  Text(cr, chart.x_label, (layout.left + layout.right) / 2, layout.bottom + 3.0 * f, 0.5);
  cairo_save(cr);
  cairo_move_to(cr, 1.6 * f, (layout.top + layout.bottom) / 2);
  cairo_rotate(cr, -M_PI / 2);
  const std::string y_label = "temperature (\u00B0C)";
  cairo_rel_move_to(cr, -TextWidth(cr, y_label) / 2, 0);
  cairo_show_text(cr, y_label.c_str());
  cairo_restore(cr);
  cairo_set_font_size(cr, 1.3 * f);
  Text(cr, chart.title, (layout.left + layout.right) / 2, 1.9 * f, 0.5);
}

std::string WriteChart(const Chart& chart, const std::string& path, int width, int height) {
  const auto dot = path.find_last_of('.');
  std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
  // The cast matters because tolower() is undefined for negative char values.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Written beside the file and moved into its place: never a half picture.
  // Made first here, so that a folder that takes no file is told with the
  // system's reason.
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return path + ": " + std::strerror(errno);
  ::close(fd);
  const bool svg = extension == "svg";
  cairo_surface_t* surface = svg ? cairo_svg_surface_create(temporary.c_str(), width, height)
                                 : cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> owned(surface, cairo_surface_destroy);
  // An SVG's size is given in points unless told otherwise, which a browser
  // shows a third larger than the pixels asked for.
  if (svg) cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PX);
  cairo_t* cr = cairo_create(surface);
  DrawChart(cr, chart, width, height);
  // A cairo context keeps its first error and ignores later drawing, so one check covers all of
  // DrawChart. It has to be read before the context is destroyed.
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS) {
    if (svg) {
      // Finishing writes out the rest of the SVG, so a write error may show only afterwards.
      cairo_surface_finish(surface);
      status = cairo_surface_status(surface);
    } else {
      status = cairo_surface_write_to_png(surface, temporary.c_str());
    }
  }
  // Lets go of the surface before the file is removed or renamed.
  owned.reset();
  if (status != CAIRO_STATUS_SUCCESS) {
    std::remove(temporary.c_str());
    return path + ": cannot write the picture: " + cairo_status_to_string(status);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Copied first, since remove() may change errno.
    const std::string reason = std::strerror(errno);
    std::remove(temporary.c_str());
    return path + ": " + reason;
  }
  return {};
}

void ReleaseDrawingCaches() {
  // Cairo goes first, because its cached fonts still hold fontconfig objects.
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace plot
