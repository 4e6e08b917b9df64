// teplota-plot's command line and its answers to bad input: clear errors
// naming the file and what is wrong, exit code 1 for the logs and the
// picture, 2 for the arguments, and no picture left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "tests/tools/plot_run.h"
#include "tools/plot/chart.h"
#include "tools/plot/chart_from_logs.h"
#include "tools/plot/plot_options.h"

namespace {

using plottest::AverageLine;
using plottest::PlotFolder;
using plottest::ReadingLine;

TEST(PlotApp, HelpAndVersionAnswerWithZero) {
  PlotFolder folder;
  const auto help = folder.Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: teplota-plot [FOLDER] [--csv FILE] [-o FILE]")) << help.out;
  for (const char* word : {"--from", "--to", "--size", "teplota.txt", "prumtep.txt", "TEPLOTA_CSV"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(folder.Run({"-h"}).out, help.out);
  const auto version = folder.Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "teplota-plot " TEPLOTA_PROJECT_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

TEST(PlotApp, ArgumentsItDoesNotTakeExitWith2AndAHint) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--colour"}, "unknown argument '--colour'"},
      {{"-o"}, "-o needs a value"},
      {{"a", "b"}, "more than one folder: b"},
      {{"--size", "1000"}, "--size takes WIDTHxHEIGHT, each 200 to 10000 pixels: 1000"},
      {{"--size", "100x600"}, "--size takes WIDTHxHEIGHT, each 200 to 10000 pixels: 100x600"},
      {{"--from", "2026-12-23T17:40"}, "--from and --to need --csv: the two fixed logs carry no time"},
      {{"--csv", "x.csv", "--from", "noon"}, "--from takes a time like 2026-12-23T17:40: noon"},
      {{"--csv", "x.csv", "--from", "2026-12-24", "--to", "2026-12-23"}, "--from is after --to"},
      {{"-o", "chart.jpg"}, "-o: chart.jpg: the name must end in .png or .svg"},
  };
  PlotFolder folder;
  for (const auto& c : cases) {
    const auto result = folder.Run(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.error;
    EXPECT_EQ(result.err, "teplota-plot: " + c.error + "\nTry 'teplota-plot --help' for what it takes.\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(PlotApp, BadLogsAreClearErrorsWithExit1AndNoPicture) {
  const std::string good = ReadingLine("023.5");
  const std::string header = "time,kind,text,celsius\r\n";
  const struct {
    const char* name;
    std::string temperature_log;  // "-": none
    std::string average_log;      // "-": none, "/": a folder in its place
    std::string csv;              // empty: not given
    std::vector<std::string> more_args;
    std::string error;            // {} stands for the folder
  } cases[] = {
      {"NoLogs", "-", "-", "", {}, "{}/teplota.txt: No such file or directory"},
      {"NoAverageLog", good, "-", "", {}, "{}/prumtep.txt: No such file or directory"},
      {"UnreadableAverageLog", good, "/", "", {}, "{}/prumtep.txt: Is a directory"},
      {"EmptyTemperatureLog", "", "", "", {}, "{}/teplota.txt: no readings in it"},
      {"BrokenLine", good + "Namerena teplota\r\n", "", "", {}, "{}/teplota.txt: line 2: not a reading line: \"Namerena teplota\""},
      {"AveragesOfAnotherRun", good, AverageLine("23.50"), "", {},
       "{}/prumtep.txt: 1 averages for 1 readings in {}/teplota.txt: the two logs are not of one run"},
      {"NoNumberAtAll", ReadingLine("ab.c") + ReadingLine("\n23.5"), "", "", {},
       "no reading with a number to draw (2 with no number)"},
      {"CsvMissing", "-", "-", "-", {}, "{}/log.csv: No such file or directory"},
      {"CsvHeaderOnly", "-", "-", header, {}, "{}/log.csv: no rows below the header"},
      {"CsvOnlyBrokenRows", "-", "-", header + "broken\r\n", {},
       "note: {}/log.csv: line 2: expected 4 fields (time,kind,text,celsius), found 1: \"broken\\r\\n\", left out\n"
       "teplota-plot: {}/log.csv: no whole row below the header (1 broken, left out)"},
      {"TemperatureLogWithLfLineEnds", "Namerena teplota je :023.5 st.Celsia\n", "", "", {},
       "{}/teplota.txt: its lines end in LF, not in CR LF as teplota writes them"},
      {"AverageLogWithLfLineEnds", good + good + good + good + good, "Prumerna teplota po 5 merenich je:23.50 st.Celsia\n",
       "", {}, "{}/prumtep.txt: its lines end in LF, not in CR LF as teplota writes them"},
      {"CsvNothingInRange", "-", "-", header + "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n",
       {"--from", "2026-12-24T00:00+01:00"},
       "{}/log.csv: no rows from 2026-12-24 00:00:00 (it holds 2026-12-23 17:40:01 to 2026-12-23 17:40:01)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlotFolder folder;
    if (c.temperature_log != "-") folder.Write("teplota.txt", c.temperature_log);
    if (c.average_log == "/") {
      std::filesystem::create_directory(folder.Path("prumtep.txt"));
    } else if (c.average_log != "-") {
      folder.Write("prumtep.txt", c.average_log);
    }
    std::vector<std::string> args = {"{}", "-o", folder.Path("chart.png")};
    if (!c.csv.empty()) {
      if (c.csv != "-") folder.Write("log.csv", c.csv);
      args.insert(args.end(), {"--csv", folder.Path("log.csv")});
    }
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
    const auto result = folder.Run(args);
    EXPECT_EQ(result.exit_code, 1);
    std::string error = c.error;
    for (std::size_t at; (at = error.find("{}")) != std::string::npos;) error.replace(at, 2, folder.Path(""));
    for (std::size_t at; (at = error.find("//")) != std::string::npos;) error.replace(at, 2, "/");
    EXPECT_EQ(result.err, "teplota-plot: " + error + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder.Path("chart.png")));
  }
}

TEST(PlotApp, LastLineCutShortIsANoteAndTheRestIsDrawn) {
  PlotFolder folder;
  folder.Write("teplota.txt", ReadingLine("023.5") + ReadingLine("023.6") + "Namerena tep");
  folder.Write("prumtep.txt", "");
  const auto result = folder.Run({"{}", "-o", folder.Path("chart.svg")});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "teplota-plot: note: " + folder.Path("teplota.txt") +
                            ": line 3 is cut short (\"Namerena tep\"), left out\n");
  EXPECT_TRUE(std::filesystem::exists(folder.Path("chart.svg")));
}

// A CSV row of `kind` at `seconds` after 2026-12-23T17:40:00+01:00.
std::string CsvRow(double seconds, const char* kind, double celsius) {
  const auto ms = static_cast<std::int64_t>(std::llround(seconds * 1000));
  const std::time_t local = 1798044000 + 3600 + ms / 1000;  // 17:40:00 local is 16:40:00Z
  std::tm t{};
  gmtime_r(&local, &t);
  char row[96];
  std::snprintf(row, sizeof row, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+01:00,%s,%.2f,%.2f\r\n", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000), kind, celsius,
                celsius);
  return row;
}

// A run of the logger: `count` readings `step` seconds apart from `start`,
// each fifth followed by the average of its five.
std::string CsvRun(double start, int count, double step) {
  std::string rows;
  for (int i = 0; i < count; ++i) {
    rows += CsvRow(start + i * step, "reading", 20.0 + (i % 5) * 0.1);
    if (i % 5 == 4) rows += CsvRow(start + i * step, "average", 20.2);
  }
  return rows;
}

// The chart teplota-plot draws of a CSV log, with these options.
plot::Chart CsvChart(const PlotFolder& folder, const std::string& csv, std::vector<std::string> args = {}) {
  folder.Write("log.csv", "time,kind,text,celsius\r\n" + csv);
  args.insert(args.begin(), {"--csv", folder.Path("log.csv")});
  const plot::ParsedOptions parsed = plot::ParsePlotOptions(args);
  EXPECT_EQ(parsed.error, "");
  std::FILE* err = std::tmpfile();
  plot::ChartOrFailure built = plot::ChartFromLogs(parsed.options, err);
  std::fclose(err);
  if (const auto* failure = std::get_if<plot::LogsFailure>(&built)) {
    ADD_FAILURE() << failure->message;
    return {};
  }
  return std::get<plot::Chart>(std::move(built));
}

// The points of a series at which its curve starts again.
std::vector<std::size_t> CurveStarts(const std::vector<plot::Point>& points) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].after_gap) starts.push_back(i);
  }
  return starts;
}

// The logger appends to the CSV log across runs, and a run that was killed
// leaves its last row cut short, which the next run ends: the rows around
// it are drawn, the broken ones named on standard error and counted in the
// legend.
TEST(PlotApp, BrokenCsvRowsAreLeftOutNamedAndCounted) {
  PlotFolder folder;
  const std::string csv = CsvRun(0, 10, 10) + "2026-12-23T17:41:40.000+01:00,rea\r\n" + CsvRun(3600, 10, 10) +
                          "2026-12-23T18:42:40.000+01:00,reading,\"02\r\n" + CsvRun(7200, 5, 10);
  folder.Write("log.csv", "time,kind,text,celsius\r\n" + csv);
  const auto result = folder.Run({"--csv", folder.Path("log.csv"), "-o", folder.Path("chart.png")});
  EXPECT_EQ(result.exit_code, 0);
  const std::string name = folder.Path("log.csv");
  EXPECT_EQ(result.err, "teplota-plot: note: " + name +
                            ": line 14: expected 4 fields (time,kind,text,celsius), found 2: "
                            "\"2026-12-23T17:41:40.000+01:00,rea\\r\\n\", left out\n"
                            "teplota-plot: note: " +
                            name + ": line 27: a quoted field does not end on its line, left out\n");
  EXPECT_TRUE(std::filesystem::exists(folder.Path("chart.png")));

  const plot::Chart chart = CsvChart(folder, csv);
  EXPECT_EQ(chart.readings.size(), 25u);
  EXPECT_EQ(chart.averages.size(), 5u);
  EXPECT_EQ(chart.broken_rows, 2);
  EXPECT_EQ(plot::LegendTexts(chart),
            (std::vector<std::string>{"readings (25)", "5-reading averages (5)", "2 broken rows, left out"}));
}

// Over the time the curves break where one run of the logger ends and
// another begins, instead of a line across the hours between them or a
// zigzag back where the clock was set back.
TEST(PlotApp, CurvesBreakBetweenRunsOfTheLogger) {
  const struct {
    const char* name;
    std::string csv;
    std::vector<std::string> args;
    std::vector<std::size_t> reading_starts;
    std::vector<std::size_t> average_starts;
  } cases[] = {
      {"SteadyRows", CsvRun(0, 20, 10), {}, {}, {}},
      {"AnHourApart", CsvRun(0, 10, 10) + CsvRun(3600, 10, 10), {}, {10}, {2}},
      {"ThreeRuns", CsvRun(0, 10, 10) + CsvRun(3600, 10, 10) + CsvRun(7200, 7, 10), {}, {10, 20}, {2, 4}},
      {"ClockSetBack", CsvRun(0, 10, 10) + CsvRun(-1800, 10, 10), {}, {10}, {2}},
      {"ClockSetBackALittle", CsvRun(0, 10, 10) + CsvRun(85, 10, 10), {}, {10}, {2}},
      // A pause is measured in the usual step: 8 times it is no break, 12
      // times it is; and no pause under a second breaks the curves.
      {"EightStepsApart", CsvRun(0, 10, 0.5) + CsvRun(8.5, 10, 0.5), {}, {}, {}},
      {"TwelveStepsApart", CsvRun(0, 10, 0.5) + CsvRun(10.5, 10, 0.5), {}, {10}, {2}},
      {"BackToBackReadings", CsvRun(0, 10, 0.02) + CsvRun(0.8, 10, 0.02), {}, {}, {}},
      {"AKilledRunRestartedAtOnce", CsvRun(0, 10, 10) + "2026-12-23T17:41:4\r\n" + CsvRun(100, 10, 10), {}, {10}, {2}},
      // Rows outside --from and --to between two inside: the clock was set
      // back within the range.
      {"LeftOutBetweenTwoShown", CsvRun(0, 10, 10) + CsvRun(42, 3, 1), {"--to", "2026-12-23T17:40:45+01:00"}, {5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlotFolder folder;
    const plot::Chart chart = CsvChart(folder, c.csv, c.args);
    EXPECT_EQ(CurveStarts(chart.readings), c.reading_starts);
    EXPECT_EQ(CurveStarts(chart.averages), c.average_starts);
  }
}

TEST(PlotApp, PictureThatCannotBeWrittenSaysWhyAndLeavesNothing) {
  PlotFolder folder;
  folder.Write("teplota.txt", ReadingLine("023.5"));
  folder.Write("prumtep.txt", "");
  const auto missing = folder.Run({"{}", "-o", folder.Path("no-such/chart.png")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "teplota-plot: " + folder.Path("no-such/chart.png") + ": No such file or directory\n");

  // An old picture is replaced whole, and no temporary file stays.
  folder.Write("chart.png", "old");
  EXPECT_EQ(folder.Run({"{}", "-o", folder.Path("chart.png")}).exit_code, 0);
  EXPECT_GT(std::filesystem::file_size(folder.Path("chart.png")), 1000u);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path(""))) ++files;
  EXPECT_EQ(files, 3);
}

}  // namespace
