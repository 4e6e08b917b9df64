// The CSV log end to end: the built program with TEPLOTA_CSV on a pty
// device. Its rows come in order with times inside the run, appended across
// runs, and the fixed logs stay byte for byte what they are without it,
// also while its disk is full; then teplota-plot draws that folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::AverageFileLine;
using e2e::AverageText;
using e2e::LoggerRun;
using e2e::ReadingFileLine;
using e2e::ReadingScreenText;

// A fixed zone of one hour east of UTC, written out so it needs no zone files.
const std::string kZone = "TZ=XXX-1";

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct CsvRow {
  std::int64_t utc_ms = 0;
  std::string offset, kind, text, celsius;
};

// The rows after the header; a row that does not parse fails the test.
std::vector<CsvRow> ParseCsv(const std::string& csv) {
  std::vector<CsvRow> rows;
  const std::regex row(
      "(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3})([+-]\\d\\d:\\d\\d),"
      "(reading|average),([^,\"\r\n]*),([-0-9.]*)");
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "time,kind,text,celsius\r");
  while (std::getline(in, line)) {
    EXPECT_TRUE(line.ends_with('\r')) << line;
    line.pop_back();
    std::smatch m;
    if (!std::regex_match(line, m, row)) {
      ADD_FAILURE() << "row: " << line;
      continue;
    }
    tm as_utc{};
    as_utc.tm_year = std::stoi(m[1]) - 1900;
    as_utc.tm_mon = std::stoi(m[2]) - 1;
    as_utc.tm_mday = std::stoi(m[3]);
    as_utc.tm_hour = std::stoi(m[4]);
    as_utc.tm_min = std::stoi(m[5]);
    as_utc.tm_sec = std::stoi(m[6]);
    const std::string offset = m[8];
    const int offset_minutes = (offset[0] == '-' ? -1 : 1) * (std::stoi(offset.substr(1, 2)) * 60 + std::stoi(offset.substr(4)));
    const std::int64_t utc_s = static_cast<std::int64_t>(::timegm(&as_utc)) - offset_minutes * 60;
    rows.push_back({utc_s * 1000 + std::stoi(m[7]), offset, m[9], m[10], m[11]});
  }
  return rows;
}

// teplota-plot run in `folder` with `args`: its exit status, and the width
// and height of the PNG it wrote (0 x 0 when none).
struct PlotOutcome {
  int status = -1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string err;
};

PlotOutcome Plot(const LoggerRun& run, const std::string& args) {
  PlotOutcome outcome;
  const std::string command = "cd '" + run.WorkPath("") + "' && " TEPLOTA_PLOT_BINARY " " + args +
                              " -o chart.png 2> plot.err";
  const int status = std::system(command.c_str());
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.err = run.WorkFile("plot.err").value_or("");
  const std::string png = run.WorkFile("chart.png").value_or("");
  // The signature, then the IHDR chunk: width and height, big-endian.
  if (png.size() >= 24 && png.starts_with("\x89PNG\r\n\x1a\n") && png.substr(12, 4) == "IHDR") {
    const auto word = [&](std::size_t at) {
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
      return value;
    };
    outcome.width = word(16);
    outcome.height = word(20);
  }
  std::remove(run.WorkPath("chart.png").c_str());
  return outcome;
}

struct Expected {
  std::string kind, text, celsius;
};

// Runs the logger with the CSV log on; sends `sent` and ends with Alt-X.
// Gives the milliseconds of the start and of the end.
std::pair<std::int64_t, std::int64_t> RunWithCsv(LoggerRun& run, const std::string& sent,
                                                 const std::vector<std::string>& rows) {
  const std::int64_t start = NowMs();
  EXPECT_TRUE(run.WaitUntilListening());
  run.Send(sent);
  EXPECT_TRUE(run.WaitForRowsBelowBanner(rows)) << run.pane().Describe();
  EXPECT_EQ(run.EndWithAltX(), 0) << run.pane().Describe();
  return {start, NowMs()};
}

TEST(CsvLogE2eTest, RowsInOrderWithTimesInsideTheRunAppendedAcrossRunsFixedLogsExact) {
  const std::vector<std::string> shaped = {"023.5", "023.6", "023.7", "023.8", "023.9", "24\xF8.0"};
  const std::string sent = "0235\r0236\r0237\r0238\r0239\r24\xF8" "0\r";
  std::vector<std::string> rows;
  std::string temperature_log;
  for (const std::string& s : shaped) {
    rows.push_back(ReadingScreenText(s == shaped.back() ? "24\u00B0.0" : s));
    temperature_log += ReadingFileLine(s);
    if (rows.size() == 5) rows.push_back(AverageText("23.70"));
  }
  const std::vector<Expected> expected = {
      {"reading", "023.5", "23.5"}, {"reading", "023.6", "23.6"}, {"reading", "023.7", "23.7"},
      {"reading", "023.8", "23.8"}, {"reading", "023.9", "23.9"}, {"average", "23.70", "23.70"},
      {"reading", "24\u00B0.0", ""}};

  LoggerRun first({.environment = {"TEPLOTA_CSV=log.csv", kZone}});
  const auto [first_start, first_end] = RunWithCsv(first, sent, rows);
  EXPECT_EQ(first.WorkFile("teplota.txt"), temperature_log);
  EXPECT_EQ(first.WorkFile("prumtep.txt"), AverageFileLine("23.70"));
  EXPECT_TRUE(first.pane().TerminalRestored());
  EXPECT_TRUE(first.DeviceRestored());

  // A second run in another folder appends to the same file.
  const std::string csv_path = first.WorkPath("log.csv");
  LoggerRun second({.environment = {"TEPLOTA_CSV=" + csv_path, kZone}});
  const auto [second_start, second_end] = RunWithCsv(second, sent, rows);
  EXPECT_EQ(second.WorkFile("teplota.txt"), temperature_log);
  EXPECT_EQ(second.WorkFile("prumtep.txt"), AverageFileLine("23.70"));

  const std::vector<CsvRow> csv = ParseCsv(first.WorkFile("log.csv").value_or(""));
  ASSERT_EQ(csv.size(), 2 * expected.size());
  for (std::size_t i = 0; i < csv.size(); ++i) {
    SCOPED_TRACE(i);
    const Expected& e = expected[i % expected.size()];
    EXPECT_EQ(csv[i].kind, e.kind);
    EXPECT_EQ(csv[i].text, e.text);
    EXPECT_EQ(csv[i].celsius, e.celsius);
    EXPECT_EQ(csv[i].offset, "+01:00");
    const bool in_first = i < expected.size();
    EXPECT_GE(csv[i].utc_ms, in_first ? first_start : second_start);
    EXPECT_LE(csv[i].utc_ms, in_first ? first_end : second_end);
    if (i > 0) {
      EXPECT_GE(csv[i].utc_ms, csv[i - 1].utc_ms);
    }
  }

  // teplota-plot on that folder: its fixed logs, and its CSV log over the time.
  for (const std::string args : {"", "--csv log.csv --size 800x500"}) {
    SCOPED_TRACE(args);
    const PlotOutcome plotted = Plot(first, args);
    EXPECT_EQ(plotted.status, 0) << plotted.err;
    EXPECT_EQ(plotted.err, "");
    EXPECT_EQ(plotted.width, args.empty() ? 1000u : 800u);
    EXPECT_EQ(plotted.height, args.empty() ? 600u : 500u);
  }
}

// A CSV log the program cannot take stops it before it empties the fixed logs.
TEST(CsvLogE2eTest, UnusableNameLeavesTheFixedLogsAsTheyWere) {
  const struct {
    const char* name;
    std::string csv;
    int exit_code;
    std::string where;  // "stdout": the fatal-stop message; "stderr": the host's explanation
    std::string message;
  } cases[] = {
      {"Directory", "TEPLOTA_CSV=.", 5, "stdout", "Runtime error 005 at "},
      {"MissingFolder", "TEPLOTA_CSV=no-such/log.csv", 3, "stdout", "Runtime error 003 at "},
      {"TooLong", "TEPLOTA_CSV=" + std::string(80, 'a'), 2, "stderr", "longer than 79 characters"},
      // A log's own name is refused before anything is opened.
      {"OneOfTheLogs", "TEPLOTA_CSV=teplota.txt", 2, "stderr", "teplota: TEPLOTA_CSV names the log teplota.txt"},
      {"AFifo", "TEPLOTA_CSV=fifo.csv", 5, "stderr", "teplota: fifo.csv: a named pipe without a reader (the log would wait for one)"},
      {"ASymbolicLinkToNothing", "TEPLOTA_CSV=link.csv", 3, "stderr",
       "teplota: link.csv: No such file or directory (a symbolic link to nothing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerRun run({.setup = std::string(e2e::kOldLogs) + "; mkfifo fifo.csv; ln -s unmounted/nothere.csv link.csv",
                   .redirections = "> out.txt 2> err.txt",
                   .environment = {c.csv}});
    EXPECT_EQ(run.pane().WaitForExit(), c.exit_code) << run.pane().Describe();
    const std::string output = run.WorkFile(c.where == "stdout" ? "out.txt" : "err.txt").value_or("");
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(run.WorkFile("teplota.txt"), "old text\r\n");
    EXPECT_EQ(run.WorkFile("prumtep.txt"), "old text\r\n");
    EXPECT_TRUE(run.pane().TerminalRestored());
  }
}

// The first program's rows reach the disk while it idles; a second program
// with the same CSV log, in a folder of its own, is refused at the CSV log
// before it empties its own logs; the first one's rows are all there.
TEST(CsvLogE2eTest, SecondProgramWithTheSameCsvLogIsRefusedWith005) {
  testsupport::TempDir shared("teplota-shared-csv");
  const std::string csv = "TEPLOTA_CSV=" + (shared.path() / "log.csv").string();
  LoggerRun first({.environment = {csv}});
  ASSERT_TRUE(first.WaitUntilListening());
  first.Send("0235\r");
  ASSERT_TRUE(first.WaitForRowsBelowBanner({ReadingScreenText("023.5")})) << first.pane().Describe();
  // While the program idles, the row reaches the disk as the logs' lines do.
  const std::string csv_path = (shared.path() / "log.csv").string();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return e2e::ReadFileBytes(csv_path).value_or("").find(",reading,023.5,23.5\r\n") != std::string::npos; }));

  LoggerRun second({.redirections = "> out.txt 2> err.txt", .environment = {csv}});
  EXPECT_EQ(second.pane().WaitForExit(), 5) << second.pane().Describe();
  EXPECT_NE(second.WorkFile("err.txt").value_or("").find("log.csv: in use by another program"), std::string::npos)
      << second.WorkFile("err.txt").value_or("");
  EXPECT_EQ(second.WorkFile("teplota.txt"), "old text\r\n");
  EXPECT_EQ(second.WorkFile("prumtep.txt"), "old text\r\n");

  first.Send("0236\r");
  ASSERT_TRUE(first.WaitForRowsBelowBanner({ReadingScreenText("023.5"), ReadingScreenText("023.6")}))
      << first.pane().Describe();
  EXPECT_EQ(first.EndWithAltX(), 0);
  const std::vector<CsvRow> rows = ParseCsv(e2e::ReadFileBytes(csv_path).value_or(""));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "023.5");
  EXPECT_EQ(rows[1].text, "023.6");
}

}  // namespace

namespace {

// Fills the folder's filesystem with one file, up to its last byte.
bool FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(512, 'x');
  for (int i = 0; i < 1 << 16; ++i) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == ENOSPC) break;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The CSV log on a tiny filesystem that is full: the failure is told once,
// the fixed logs go on with every reading and average, and once there is
// room again the rows that waited follow in order, whole, and that is told.
TEST(CsvLogE2eTest, FullDiskIsToldOnceTheLogsGoOnAndTheRowsFollowOnceThereIsRoom) {
  testsupport::SmallTmpfs disk("8k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.reason();
  const std::string csv_path = disk.path() + "/teplota.csv";
  const std::string filler = disk.path() + "/filler";
  ASSERT_TRUE(FillUp(filler));
  LoggerRun run({.environment = {"TEPLOTA_CSV=" + csv_path}, .capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening());
  constexpr int kFirst = 1000;
  run.SendReadings(kFirst, 10);
  ASSERT_TRUE(run.WaitForReadingShown(kFirst + 9)) << run.pane().Describe();
  const std::string failing = "teplota.csv: No space left on device;";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return run.StandardError().find(failing) != std::string::npos; }))
      << run.StandardError();

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  run.SendReadings(kFirst + 10, 5);
  ASSERT_TRUE(run.WaitForReadingShown(kFirst + 14)) << run.pane().Describe();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return run.StandardError().find("teplota.csv: written again") != std::string::npos; }))
      << run.StandardError();
  EXPECT_EQ(run.EndWithAltX(), 0) << run.pane().Describe();

  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(kFirst, 15));
  EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(kFirst, 15));
  const std::string errors = run.StandardError();
  EXPECT_EQ(Count(errors, failing), 1u) << errors;
  EXPECT_EQ(Count(errors, "written again"), 1u) << errors;

  std::vector<Expected> expected;
  int sum_tenths = 0;
  for (int i = 0; i < 15; ++i) {
    const std::string shaped = e2e::Shaped(e2e::Reading(kFirst + i));
    expected.push_back({"reading", shaped, std::to_string((kFirst + i) / 10) + "." + std::to_string((kFirst + i) % 10)});
    sum_tenths += kFirst + i;
    if (i % 5 == 4) {
      expected.push_back({"average", e2e::AverageOfFive(sum_tenths), e2e::AverageOfFive(sum_tenths)});
      sum_tenths = 0;
    }
  }
  const std::vector<CsvRow> rows = ParseCsv(e2e::ReadFileBytes(csv_path).value_or(""));
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].kind, expected[i].kind);
    EXPECT_EQ(rows[i].text, expected[i].text);
    EXPECT_EQ(rows[i].celsius, expected[i].celsius);
    if (i > 0) {
      EXPECT_LE(rows[i - 1].utc_ms, rows[i].utc_ms);
    }
  }
}

}  // namespace
