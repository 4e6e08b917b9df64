// Log names as users have them, with the built program: teplota.txt a
// named pipe that another program reads, prumtep.txt a link to /dev/null
// (no averages kept), the CSV log a link to a file on a disk folder that
// the run makes. The run goes as with plain files and ends with Alt-X and
// exit code 0; the reader gets every line, the link leads to the rows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/fixture/log_text.h"
#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(LogNamesTest, APipeWithAReaderDevNullAndALinkToAFileNotYetMadeTakeTheLogs) {
  testsupport::TempDir folder("teplota-log-names");
  const fs::path pipe = folder.path() / "teplota.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  // The reader is there before the program starts, as a program fed by it is.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fs::create_symlink("/dev/null", folder.path() / "prumtep.txt");
  fs::create_directory(folder.path() / "disk");
  fs::create_symlink("disk/log.csv", folder.path() / "log.csv");

  e2e::LoggerRun run({.setup = "", .work_directory = folder.path().string(), .environment = {"TEPLOTA_CSV=log.csv"}});
  ASSERT_TRUE(run.WaitUntilListening());
  constexpr int kFirst = 1000;
  run.SendReadings(kFirst, 5);
  ASSERT_TRUE(run.WaitForReadingShown(kFirst + 4)) << run.pane().Describe();
  EXPECT_EQ(run.EndWithAltX(), 0) << run.pane().Describe();

  std::string fed(4096, '\0');
  const ssize_t n = ::read(reader, fed.data(), fed.size());
  ::close(reader);
  fed.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(fed, e2e::ReadingFileLines(kFirst, 5));
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(fs::is_symlink(folder.path() / "prumtep.txt"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_symlink(folder.path() / "log.csv"));
  const std::string csv = e2e::ReadFileBytes((folder.path() / "disk/log.csv").string()).value_or("");
  EXPECT_TRUE(csv.starts_with("time,kind,text,celsius\r\n")) << csv;
  EXPECT_NE(csv.find(",average,100.20,100.20\r\n"), std::string::npos) << csv;
}

}  // namespace
