// Readings reach the disk while the program idles: after a few readings and
// a quiet spell every reading and average is in the files, though neither
// has filled a 128-byte block, and a SIGKILL (which no program can answer)
// loses none of them. Readings after the spell follow on byte for byte.

#include <signal.h>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;

TEST(FaultWriteBehindTest, ReadingsShownAreOnDiskAfterAQuietSpellAndSurviveSigkill) {
  LoggerRun run;
  ASSERT_TRUE(run.WaitUntilListening());
  const pid_t pid = run.Pid();
  ASSERT_GT(pid, 0);
  const auto on_disk = [&](int count) {
    return run.WorkFile("teplota.txt") == e2e::ReadingFileLines(200, count) &&
           run.WorkFile("prumtep.txt") == e2e::AverageFileLines(200, count);
  };

  // Seven readings: 266 bytes, two blocks and 10 bytes; one average, 52 bytes.
  run.SendReadings(200, 7);
  ASSERT_TRUE(run.WaitForReadingShown(206)) << run.pane().Describe();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return on_disk(7); }))
      << "on disk: " << run.WorkFile("teplota.txt").value_or("(none)") << run.WorkFile("prumtep.txt").value_or("(none)");

  // The next ones after the quiet spell continue the files.
  run.SendReadings(207, 4);
  ASSERT_TRUE(run.WaitForReadingShown(210)) << run.pane().Describe();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return on_disk(11); }))
      << "on disk: " << run.WorkFile("teplota.txt").value_or("(none)");

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(run.pane().WaitForExit().has_value());
  EXPECT_TRUE(on_disk(11)) << "on disk: " << run.WorkFile("teplota.txt").value_or("(none)");
}

}  // namespace
