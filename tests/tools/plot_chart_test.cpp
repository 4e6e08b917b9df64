// Charts from fixed logs and from a CSV log, checked by their pixels: the
// PNG read back through cairo, its size, and each series' colour where its
// values put it.

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/plot_run.h"
#include "tools/plot/chart.h"

namespace {

using plot::Chart;
using plot::Rgb;
using plottest::AverageLine;
using plottest::PlotFolder;
using plottest::ReadingLine;

class Picture {
 public:
  explicit Picture(const std::string& path)
      : surface_(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy) {}
  bool ok() const { return cairo_surface_status(surface_.get()) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_.get()); }
  int height() const { return cairo_image_surface_get_height(surface_.get()); }
  Rgb At(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface_.get());
    const int stride = cairo_image_surface_get_stride(surface_.get());
    std::uint32_t pixel;
    std::memcpy(&pixel, data + y * stride + x * 4, 4);
    return {((pixel >> 16) & 0xFF) / 255.0, ((pixel >> 8) & 0xFF) / 255.0, (pixel & 0xFF) / 255.0};
  }
  // A pixel of the colour within `radius` of (x, y).
  bool ColourNear(double x, double y, Rgb colour, int radius = 2) const {
    for (int dy = -radius; dy <= radius; ++dy) {
      for (int dx = -radius; dx <= radius; ++dx) {
        const int px = static_cast<int>(std::lround(x)) + dx;
        const int py = static_cast<int>(std::lround(y)) + dy;
        if (px < 0 || py < 0 || px >= width() || py >= height()) continue;
        if (Close(At(px, py), colour)) return true;
      }
    }
    return false;
  }
  // Pixels of the colour inside the rectangle.
  int CountColour(int left, int top, int right, int bottom, Rgb colour) const {
    int count = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) count += Close(At(x, y), colour);
    }
    return count;
  }
  // The colour, or at least 70 % of it over the white ground: a line of
  // 1.5 pixels that falls between two pixel columns covers neither whole.
  static bool Close(Rgb a, Rgb b) {
    const auto near = [](Rgb p, Rgb q, double tolerance) {
      return std::abs(p.red - q.red) < tolerance && std::abs(p.green - q.green) < tolerance &&
             std::abs(p.blue - q.blue) < tolerance;
    };
    if (near(a, b, 0.06)) return true;
    const double darkest = std::min({b.red, b.green, b.blue});
    if (darkest > 0.9) return false;
    const double share = (1 - std::min({a.red, a.green, a.blue})) / (1 - darkest);
    const auto over_white = [&](double channel) { return share * channel + (1 - share); };
    return share >= 0.7 && share <= 1.05 && near(a, {over_white(b.red), over_white(b.green), over_white(b.blue)}, 0.04);
  }
  // The rows of the plot area's frame at column x: its first and last row
  // of the frame's colour, from the top.
  std::pair<int, int> FrameRows(int x) const {
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < height(); ++y) {
      if (near_frame(At(x, y))) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
    return {top, bottom};
  }

 private:
  static bool near_frame(Rgb p) { return std::abs(p.red - 0.3) < 0.02 && p.red == p.green && p.green == p.blue; }
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
};

// A place the test knows a series must be drawn at, worked out by hand from
// the documented layout (below), not from the layout under test.
struct Known {
  const char* what;
  double x, y;
  Rgb colour;
};

void ExpectKnownPlaces(const Picture& picture, std::initializer_list<Known> places) {
  for (const Known& k : places) {
    EXPECT_TRUE(picture.ColourNear(k.x, k.y, k.colour)) << k.what << " at " << k.x << ", " << k.y;
  }
}

// Forty readings rising and falling between 18 and 24 degrees; reading 12
// is no number.
struct Fixture {
  std::string temperature_log;
  std::string average_log;
  Chart chart;  // what the logs must be drawn as
};

Fixture FortyReadings() {
  Fixture f;
  double sum = 0;
  for (int i = 1; i <= 40; ++i) {
    const int tenths = 180 + (i <= 20 ? i * 3 : (40 - i) * 3);
    char text[8];
    std::snprintf(text, sizeof text, "%03d.%d", tenths / 10, tenths % 10);
    if (i == 12) {
      f.temperature_log += ReadingLine("E2.1");
      ++f.chart.readings_without_number;
    } else {
      f.temperature_log += ReadingLine(text);
      f.chart.readings.push_back({static_cast<double>(i), tenths / 10.0});
      sum += tenths / 10.0;
    }
    if (i % 5 == 0) {
      char average[16];
      std::snprintf(average, sizeof average, "%.2f", sum / 5);
      f.average_log += AverageLine(average);
      f.chart.averages.push_back({static_cast<double>(i), std::stod(average)});
      sum = 0;
    }
  }
  return f;
}

void ExpectSeriesWhereTheValuesPutThem(const Picture& picture, const Chart& chart) {
  const plot::Layout layout = plot::LayoutChart(chart, picture.width(), picture.height());
  for (const plot::Point& p : chart.readings) {
    bool under_an_average = false;
    for (const plot::Point& a : chart.averages) under_an_average |= std::abs(layout.XOf(a.x) - layout.XOf(p.x)) < 6;
    if (under_an_average) continue;  // drawn over by the average's marker
    EXPECT_TRUE(picture.ColourNear(layout.XOf(p.x), layout.YOf(p.celsius), plot::kReadingColour))
        << "reading at " << p.x << ", " << p.celsius;
  }
  for (const plot::Point& p : chart.averages) {
    EXPECT_TRUE(picture.ColourNear(layout.XOf(p.x), layout.YOf(p.celsius), plot::kAverageColour))
        << "average at " << p.x << ", " << p.celsius;
  }
}

TEST(PlotChart, FixedLogsOverTheReadingNumberAtTheDefaultSize) {
  PlotFolder folder;
  const Fixture f = FortyReadings();
  folder.Write("teplota.txt", f.temperature_log);
  folder.Write("prumtep.txt", f.average_log);
  const auto result = folder.Run({"{}", "-o", folder.Path("chart.png")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const Picture picture(folder.Path("chart.png"));
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture.width(), 1000);
  EXPECT_EQ(picture.height(), 600);
  ExpectSeriesWhereTheValuesPutThem(picture, f.chart);

  // At 1000 x 600 the text is 13 pixels high and the plot area runs from
  // 6 of that from the left to 2 from the right (78 to 974) and from 5 from
  // the top to 4 from the bottom (65 to 548). The readings go from 1 to 40,
  // with 2 % of that on either side (0.22 to 40.78); the values from 17.58
  // (the average at 15, of four readings) to 24.0, with 5 % of that above
  // and below (17.259 to 24.321). So x is 78 + (n - 0.22) / 40.56 * 896 and
  // y is 548 - (t - 17.259) / 7.062 * 483.
  ExpectKnownPlaces(picture, {
                                 {"reading 1, 18.3", 95.23, 476.80, plot::kReadingColour},
                                 {"reading 20, 24.0, the highest", 514.95, 86.95, plot::kReadingColour},
                                 {"reading 39, 18.3", 934.68, 476.80, plot::kReadingColour},
                                 {"reading 40, 18.0", 956.77, 497.32, plot::kReadingColour},
                                 {"average at 15, 17.58, the lowest", 404.50, 526.05, plot::kAverageColour},
                                 {"average at 20, 23.40", 514.95, 127.99, plot::kAverageColour},
                                 {"average at 40, 18.60", 956.77, 456.28, plot::kAverageColour},
                                 // Reading 12 is no number: a straight line from 11 (21.3) to 13 (21.9).
                                 {"halfway from reading 11 to 13", 338.23, 251.10, plot::kReadingColour},
                             });

  // The frame stands where the layout says, and the extremes keep their
  // margin from it: nothing of either series on the frame or within a few
  // pixels inside it, nor in the corners of the picture.
  EXPECT_EQ(picture.FrameRows(240), (std::pair{65, 548}));
  for (const Rgb colour : {plot::kReadingColour, plot::kAverageColour}) {
    EXPECT_EQ(picture.CountColour(80, 65, 972, 86 - 6, colour), 0);
    EXPECT_EQ(picture.CountColour(80, 527 + 6, 972, 549, colour), 0);
  }
  EXPECT_TRUE(Picture::Close(picture.At(2, 2), {1, 1, 1}));
  EXPECT_TRUE(Picture::Close(picture.At(997, 597), {1, 1, 1}));
}

TEST(PlotChart, CsvLogOverTheTimeAtAGivenSize) {
  PlotFolder folder;
  std::string csv = "time,kind,text,celsius\r\n";
  Chart chart;
  chart.time_axis = true;
  const std::int64_t start = 1798044001123;  // 2026-12-23T17:40:01.123+01:00
  const double values[] = {21.5, 22.0, 23.5, 22.5, 21.0, 19.5, 20.0, 20.5, 21.5, 22.0};
  double sum = 0;
  for (int i = 0; i < 10; ++i) {
    // Unevenly spaced in time: the x axis must follow the time, not the count.
    const std::int64_t at = start + (i < 5 ? i * 30'000 : 150'000 + (i - 5) * 90'000);
    const std::time_t seconds = static_cast<std::time_t>((at + 3'600'000) / 1000);
    std::tm local{};
    gmtime_r(&seconds, &local);
    char row[96];
    std::snprintf(row, sizeof row, "2026-12-23T%02d:%02d:%02d.%03d+01:00,reading,0%.1f,%.1f\r\n", local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(at % 1000), values[i], values[i]);
    csv += row;
    chart.readings.push_back({static_cast<double>(at), values[i]});
    sum += values[i];
    if (i % 5 == 4) {
      std::snprintf(row, sizeof row, "2026-12-23T%02d:%02d:%02d.%03d+01:00,average,%.2f,%.2f\r\n", local.tm_hour,
                    local.tm_min, local.tm_sec, static_cast<int>(at % 1000), sum / 5, sum / 5);
      csv += row;
      chart.averages.push_back({static_cast<double>(at), std::round(sum / 5 * 100) / 100});
      sum = 0;
    }
  }
  folder.Write("log.csv", csv);
  const auto result = folder.Run({"--csv", folder.Path("log.csv"), "-o", folder.Path("chart.png"), "--size", "640x400"});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const Picture picture(folder.Path("chart.png"));
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture.width(), 640);
  EXPECT_EQ(picture.height(), 400);
  ExpectSeriesWhereTheValuesPutThem(picture, chart);
  // At 640 x 400 the text is 8.32 pixels high: the plot area runs from
  // 49.92 to 623.36 and from 41.6 to 366.72. The rows span 0 to 510 s with
  // 10.2 s on either side, the values 19.5 to 23.5 with 0.2 above and
  // below: x is 49.92 + (s + 10.2) / 530.4 * 573.44 and y is
  // 366.72 - (t - 19.3) / 4.4 * 325.12.
  ExpectKnownPlaces(picture, {
                                 {"60 s, 23.5, the highest", 125.82, 56.38, plot::kReadingColour},
                                 {"150 s, 19.5, the lowest", 223.12, 351.94, plot::kReadingColour},
                                 {"240 s, 20.0", 320.42, 315.00, plot::kReadingColour},
                                 {"average at 120 s, 22.10", 190.69, 159.83, plot::kAverageColour},
                                 {"average at 510 s, 20.70", 612.33, 263.27, plot::kAverageColour},
                             });

  // --from and --to keep the rows between them: the first five are gone.
  const auto later = folder.Run({"--csv", folder.Path("log.csv"), "-o", folder.Path("later.png"), "--from",
                                 "2026-12-23T16:42:30Z", "--to", "2026-12-23T17:50+01:00"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  Chart shown = chart;
  shown.readings.erase(shown.readings.begin(), shown.readings.begin() + 5);
  shown.averages.erase(shown.averages.begin());
  const Picture later_picture(folder.Path("later.png"));
  ASSERT_TRUE(later_picture.ok());
  ExpectSeriesWhereTheValuesPutThem(later_picture, shown);
}

// Far more readings than pixel columns: a single reading that stands out
// of the many sharing its column is still drawn at its value.
TEST(PlotChart, ManyReadingsKeepEverySpike) {
  PlotFolder folder;
  Chart chart;
  for (int i = 1; i <= 50'000; ++i) {
    const double celsius = i == 20'001 ? 30.0 : i == 35'002 ? 10.0 : 20.0 + (i % 7) * 0.1;
    chart.readings.push_back({static_cast<double>(i), celsius});
  }
  chart.averages.push_back({25'000, 20.3});
  ASSERT_EQ(plot::WriteChart(chart, folder.Path("many.png"), 1000, 600), "");
  const Picture picture(folder.Path("many.png"));
  ASSERT_TRUE(picture.ok());
  const plot::Layout layout = plot::LayoutChart(chart, 1000, 600);
  EXPECT_TRUE(picture.ColourNear(layout.XOf(20'001), layout.YOf(30.0), plot::kReadingColour));
  EXPECT_TRUE(picture.ColourNear(layout.XOf(35'002), layout.YOf(10.0), plot::kReadingColour));
  EXPECT_TRUE(picture.ColourNear(layout.XOf(10'000), layout.YOf(20.0), plot::kReadingColour));
  EXPECT_TRUE(picture.ColourNear(layout.XOf(10'000), layout.YOf(20.6), plot::kReadingColour));
}

// Where a curve breaks the next point starts a new line; a reading alone
// between two breaks keeps its marker, also where so many readings leave
// the markers out, since no line would show it.
TEST(PlotChart, CurvesBreakAtGapsAndALoneReadingStaysVisible) {
  PlotFolder folder;
  Chart chart;
  for (int i = 1; i <= 2000; ++i) chart.readings.push_back({static_cast<double>(i), 20.0 + (i % 2) * 0.01});
  chart.readings.push_back({3000, 25.0, true});
  for (int i = 4000; i <= 6000; ++i) chart.readings.push_back({static_cast<double>(i), 20.0, i == 4000});
  ASSERT_EQ(plot::WriteChart(chart, folder.Path("gaps.png"), 1000, 600), "");
  const Picture picture(folder.Path("gaps.png"));
  ASSERT_TRUE(picture.ok());
  // x runs from 1 to 6000 with 119.98 on either side, the values from 20.0
  // to 25.0 with 0.25 below and above: x is 78 + (n + 118.98) / 6238.96 * 896
  // and y is 548 - (t - 19.75) / 5.5 * 483.
  ExpectKnownPlaces(picture, {
                                 {"the lone reading at 3000, 25.0", 525.93, 86.95, plot::kReadingColour},
                                 {"reading 1000, 20.0", 238.70, 526.05, plot::kReadingColour},
                                 {"reading 5000, 20.0", 813.17, 526.05, plot::kReadingColour},
                             });
  // Nothing between the runs: neither at the height of the lone reading
  // (the lines that would join it) nor at that of the other readings.
  EXPECT_EQ(picture.CountColour(400, 65, 516, 548, plot::kReadingColour), 0);
  EXPECT_EQ(picture.CountColour(536, 65, 650, 548, plot::kReadingColour), 0);
}

// The value axis at steps a person would pick: 1, 2 or 5 times a power of
// ten, the largest that gives at least four labels, with the decimals the
// step needs and no sign on a zero.
TEST(PlotChart, ValueAxisLabelsAtOneTwoOrFiveTimesAPowerOfTen) {
  struct Case {
    plot::Range range;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      // 1.3 degrees, 22.0 to 23.3, with 5 % above and below.
      {{21.935, 23.365}, {"22.0", "22.2", "22.4", "22.6", "22.8", "23.0", "23.2"}},
      // A steady 23.5: the axis spans one degree and its margins.
      {{22.95, 24.05}, {"23.0", "23.2", "23.4", "23.6", "23.8", "24.0"}},
      {{17.259, 24.321}, {"18", "20", "22", "24"}},
      {{-12.5, 42.5}, {"-10", "0", "10", "20", "30", "40"}},
      {{-0.33, 0.33}, {"-0.3", "-0.2", "-0.1", "0.0", "0.1", "0.2", "0.3"}},
      {{180.0, 1020.0}, {"200", "400", "600", "800", "1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.range.low) + " to " + std::to_string(c.range.high));
    std::vector<std::string> labels;
    for (const plot::Tick& tick : plot::ValueTicks(c.range)) labels.push_back(tick.label);
    EXPECT_EQ(labels, c.labels);
  }
}

// Where readings and averages coincide (a steady temperature), the
// readings' curve stays visible: it is drawn over the averages' wider line.
TEST(PlotChart, ReadingsStayVisibleWhereTheyCoincideWithTheAverages) {
  PlotFolder folder;
  Chart chart;
  for (int i = 1; i <= 40; ++i) chart.readings.push_back({static_cast<double>(i), i <= 20 ? 23.5 : 24.5});
  for (int i = 5; i <= 40; i += 5) chart.averages.push_back({static_cast<double>(i), i <= 20 ? 23.5 : 24.5});
  ASSERT_EQ(plot::WriteChart(chart, folder.Path("steady.png"), 1000, 600), "");
  const Picture picture(folder.Path("steady.png"));
  ASSERT_TRUE(picture.ok());
  const plot::Layout layout = plot::LayoutChart(chart, 1000, 600);
  // Halfway between two readings, away from every marker, the readings'
  // line lies on the averages' line; blended at its edges, it is still
  // the readings' colour that shows there, with the averages' beside it.
  const auto distance = [](Rgb p, Rgb q) {
    return std::hypot(p.red - q.red, p.green - q.green, p.blue - q.blue);
  };
  for (const double x : {7.5, 12.5, 17.5, 27.5, 32.5, 37.5}) {
    const double celsius = x <= 20 ? 23.5 : 24.5;
    const int px = static_cast<int>(std::lround(layout.XOf(x)));
    const int py = static_cast<int>(std::lround(layout.YOf(celsius)));
    bool reading_shows = false;
    for (int dy = -1; dy <= 1; ++dy) {
      const Rgb p = picture.At(px, py + dy);
      const double to_reading = distance(p, plot::kReadingColour);
      reading_shows |= to_reading < distance(p, plot::kAverageColour) && to_reading < distance(p, {1, 1, 1});
    }
    EXPECT_TRUE(reading_shows) << "reading line at " << x;
    EXPECT_TRUE(picture.ColourNear(layout.XOf(x), layout.YOf(celsius), plot::kAverageColour, 3)) << "average at " << x;
  }
}

// The chart's text is set in the font it names, not in a stand-in.
TEST(PlotChart, ItsFontIsInstalled) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(plot::kFontFamily));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  ASSERT_NE(match, nullptr);
  FcChar8* family = nullptr;
  ASSERT_EQ(FcPatternGetString(match, FC_FAMILY, 0, &family), FcResultMatch);
  EXPECT_STREQ(reinterpret_cast<const char*>(family), plot::kFontFamily);
  FcPatternDestroy(match);
  FcPatternDestroy(pattern);
}

}  // namespace
