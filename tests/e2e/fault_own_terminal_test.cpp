// The program's own terminal is never its serial device: /dev/tty, the
// terminal's own path or standard input named as port 1 is refused as a
// path that cannot be opened, with that reason on standard error, and the
// program reports no hardware and ends by itself with the terminal as it
// was. A second port naming port 1's device is refused the same way, and
// port 1 works on.

#include "tests/e2e/fixture/logger_run.h"

namespace {

using e2e::LoggerRun;

class FaultOwnTerminalTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FaultOwnTerminalTest, IsRefusedAndTheProgramEndsByItself) {
  // Exported by the pane's shell, so that $(tty) is the pane's terminal.
  LoggerRun run({.setup = std::string("export TEPLOTA_COM1=") + GetParam(), .capture_errors = true});
  EXPECT_EQ(run.pane().WaitForExit(), 1) << run.pane().Describe();
  EXPECT_NE(run.StandardError().find(": it is the terminal teplota runs in"), std::string::npos)
      << run.StandardError();
  EXPECT_EQ(run.StandardError().rfind("teplota: serial port 1: cannot use /dev/", 0), 0u) << run.StandardError();
  const std::vector<std::string> rows = run.pane().Rows();
  EXPECT_EQ(rows[3], "Zadny hardware na portu 1");
  EXPECT_TRUE(run.pane().TerminalRestored());
}

INSTANTIATE_TEST_SUITE_P(Names, FaultOwnTerminalTest, testing::Values("/dev/tty", "$(tty)", "/dev/stdin"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "DevTty" : info.index == 1 ? "ItsPath" : "StandardInput");
                         });

TEST(FaultOwnTerminalTest, ASecondPortOnTheSameDeviceIsRefusedAndTheFirstWorks) {
  testsupport::PtyPair device;
  LoggerRun run({.device = device.slave_path(),
                .setup = "export TEPLOTA_COM2=" + device.slave_path(),
                .capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening(device.master()));
  EXPECT_EQ(run.StandardError(), "teplota: serial port 2: cannot use " + device.slave_path() +
                                     ": it is already the device of serial port 1\n");
  run.SendReadings(device, 7000, 5);
  ASSERT_TRUE(run.WaitForReadingShown(7004)) << run.pane().Describe();
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(7000, 5));
  EXPECT_TRUE(run.pane().TerminalRestored());
}

}  // namespace
