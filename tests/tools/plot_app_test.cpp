// teplota-plot's command line and its answers to bad input: clear errors
// naming the file and what is wrong, exit code 1 for the logs and the
// picture, 2 for the arguments, and no picture left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/plot_run.h"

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
      {"CsvBrokenRow", "-", "-", header + "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\nbroken\r\n", {},
       "{}/log.csv: line 3: expected 4 fields (time,kind,text,celsius), found 1: \"broken\\r\\n\""},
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
