// The logger run whole on the deterministic machine: banner, installation,
// readings, averages, the ways out, and every byte of both log files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/logger.h"
#include "machine/uart8250.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "tests/logger/logger_fixture.h"

namespace {

using testsupport::AverageLine;
using testsupport::FileLine;
using testsupport::kAltX;
using testsupport::LineStep;
using testsupport::LoggerTest;
using testsupport::ScreenLine;

TEST_F(LoggerTest, ShowsBannerAndSetsUpTheLine) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(ScreenRow(0), "Cteni ze serioveho portu");
  EXPECT_EQ(ScreenRow(1), "Port: 1 Nastavena rychlost: 19200");
  EXPECT_EQ(ScreenRow(2), "Stiskem Alt-X ukoncite program");
  EXPECT_EQ(ScreenRow(3), "");
  EXPECT_EQ(line_.settings.bit_rate(), 19200u);
  EXPECT_EQ(line_.settings.data_bits, 8);
  EXPECT_EQ(line_.settings.parity, machine::Parity::kNone);
  EXPECT_EQ(line_.settings.stop_bits, 1);
  // DTR and RTS on while installed, as found (off) after the driver's removal.
  ASSERT_FALSE(line_.modem.empty());
  EXPECT_EQ(line_.modem.front(), (std::pair{false, true}));
  EXPECT_TRUE(std::find(line_.modem.begin(), line_.modem.end(), std::pair{true, true}) != line_.modem.end());
  EXPECT_EQ(line_.modem.back(), (std::pair{false, false}));
  EXPECT_EQ(uart_.modem_control(), 0x00);
  EXPECT_EQ(line_.transmitted, 0);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Averages(), "");
}

TEST_F(LoggerTest, ShapesEachReadingForScreenAndFile) {
  struct Case {
    std::string sent;
    std::string shaped;
  };
  const Case cases[] = {
      {"2345\r", "234.5"},
      {"0225\r", "022.5"},
      {"-123\r", "-12.3"},
      {"2345678\r", "234.5"},
      {"234\r", "234."},
      {"23\r", "23."},
      {"2\r", "2."},
      {"\r", "."},
      {std::string(300, '7') + "\r", "777.7"},
      {"1.23\r", "1.2.3"},
      {std::string("2\x00" "34\r", 5), "234."},  // a 0 byte never reaches the reading
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sent));
    EXPECT_EQ(Run({{c.sent}}), 0);
    EXPECT_EQ(Log(), FileLine(c.shaped));
    EXPECT_EQ(ScreenRow(3), ScreenLine(c.shaped));
  }
}

TEST_F(LoggerTest, TwoCarriageReturnsInARowGiveAPointForTheSecond) {
  Run({{"2345\r\r"}});
  EXPECT_EQ(Log(), FileLine("234.5") + FileLine("."));
}

TEST_F(LoggerTest, LineFeedOfACrLfDeviceStartsTheNextReading) {
  Run({{"2345\r\n2350\r\n"}});
  EXPECT_EQ(Log(), FileLine("234.5") + FileLine("\n23.5"));
  // On the screen the line feed acts: the label goes down a row.
  EXPECT_EQ(ScreenRow(3), ScreenLine("234.5"));
  EXPECT_EQ(ScreenRow(4), "Namerena teplota je:");
  EXPECT_EQ(ScreenRow(5), std::string(21, ' ') + "23.5 st.Celsia");
}

TEST_F(LoggerTest, AveragesEveryFiveReadingsAndDropsAPartialFive) {
  std::vector<LineStep> steps;
  for (const char* r : {"0235", "0236", "0237", "0238", "0239", "0100", "0200", "0300", "0400", "0500", "0999"}) {
    steps.push_back({std::string(r) + "\r"});
  }
  EXPECT_EQ(Run(steps), 0);
  EXPECT_EQ(Averages(), AverageLine("23.70") + AverageLine("30.00"));
  EXPECT_EQ(ScreenRow(3 + 5), "Prumerna teplota po 5 merenich je:23.70 st.Celsia");
  EXPECT_EQ(ScreenRow(3 + 11), "Prumerna teplota po 5 merenich je:30.00 st.Celsia");
  EXPECT_EQ(Log().size(), 11u * 38u);
}

TEST_F(LoggerTest, AveragePrintsLikeTheNumbersItAverages) {
  struct Case {
    std::vector<std::string> readings;
    std::string average;
  };
  const Case cases[] = {
      {{"0004", "0002", "-001", "-003", "-002"}, "-0.00"},  // a residue of the sum below zero
      {{"0001", "0002", "-003", "0000", "0000"}, "0.00"},   // an exact zero
      {{"", "", "", "", ""}, "0.00"},                        // "." converts to 0
      {{"-123", "-123", "-123", "-123", "-123"}, "-12.30"},
      {{"0050", "0050", "0050", "0050", "0050"}, "5.00"},
      {{"2345", "2346", "2347", "2348", "2349"}, "234.70"},
      {{"0500", "1.23", "0500", "0500", "0500"}, "40.00"},  // "1.2.3" does not convert: 0
      {{"0023", "023", "0023", "0023", "0023"}, "6.44"},    // "023." converts to 23
  };
  for (const Case& c : cases) {
    std::vector<LineStep> steps;
    for (const auto& r : c.readings) steps.push_back({r + "\r"});
    Run(steps);
    EXPECT_EQ(Averages(), AverageLine(c.average)) << c.average;
  }
}

TEST_F(LoggerTest, FirstByteQueuedBeforeTheLoopIsDropped) {
  uart_.Receive('9');  // waiting in the UART when the driver installs
  Run({{"2345\r"}});
  EXPECT_EQ(Log(), FileLine("234.5"));
}

TEST_F(LoggerTest, UnfinishedReadingAtAltXIsNeitherShownNorLogged) {
  Run({{"2345\r"}, {"2346"}});
  EXPECT_EQ(Log(), FileLine("234.5"));
  EXPECT_EQ(ScreenRow(4), "");
}

TEST_F(LoggerTest, AltXTurnStillHandlesOneWaitingByte) {
  // Alt-X and "\r0236\r" arrive together: the turn that takes Alt-X also
  // takes the carriage return, which completes the first reading.
  Run({{"0235"}, {"\r0236\r", {}, {kAltX}}});
  EXPECT_EQ(Log(), FileLine("023.5"));
}

TEST_F(LoggerTest, OtherKeysAreTakenAndIgnored) {
  const std::vector<machine::KeyPair> keys = {{'a', 0x1E}, {0, 0x3B}, {0x0D, 0x1C}, {0, 0x2C}, {'x', 0x2D}};
  Run({{"0235\r", keys}, {"0236\r", keys}});
  EXPECT_EQ(Log(), FileLine("023.5") + FileLine("023.6"));
  EXPECT_FALSE(machine_.keyboard.Peek().has_value());
}

// A failed installation logged nothing, and leaves the logs as it found
// them: a log that was there keeps its bytes, a missing one stays missing.
TEST_F(LoggerTest, NoHardwareReportsItAndEndsWithOneLeavingTheLogsAsFound) {
  EXPECT_EQ(Run({{"2345\r"}}, /*with_uart=*/false), 1);
  EXPECT_EQ(ScreenRow(3), "Zadny hardware na portu 1");
  EXPECT_FALSE(dos_.disk.contains("teplota.txt"));
  EXPECT_FALSE(dos_.disk.contains("prumtep.txt"));

  dos_.disk["teplota.txt"] = "last week";
  EXPECT_EQ(Run({{"2345\r"}}, /*with_uart=*/false), 1);
  EXPECT_EQ(Log(), "last week");
  EXPECT_FALSE(dos_.disk.contains("prumtep.txt"));
}

TEST_F(LoggerTest, EachInstallStatusHasItsLine) {
  struct Case {
    std::uint16_t status;
    std::string line;
  };
  const Case cases[] = {
      {1, "Chybne cislo portu: 1"},
      {2, "Zadny hardware na portu 1"},
      {3, "Driver je uz jednou instalovan"},
      {7, "Neocekavana chyba v ComInstall7"},
      {65535, "Neocekavana chyba v ComInstall65535"},
  };
  StartRuntime();
  StartConsole();
  for (const Case& c : cases) {
    ClearScreen();
    InstallStatus = c.status;
    ReportInstallFailure();
    EXPECT_EQ(ScreenRow(0), c.line);
  }
}

// Emptied once the driver is installed, also when nothing is logged then,
// whichever way the run ends.
TEST_F(LoggerTest, LogFilesAreEmptiedAtEveryStartThatInstallsTheDriver) {
  for (const bool ctrl_break : {false, true}) {
    dos_.disk["teplota.txt"] = "old";
    dos_.disk["prumtep.txt"] = "old";
    EXPECT_EQ(Run({{.ctrl_break = ctrl_break}}), ctrl_break ? 255 : 0);
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(Averages(), "");
  }
}

// The second log refused: the first, opened already, is left as found.
TEST_F(LoggerTest, UncreatableLogStopsWithTheErrorBeforeAnythingIsShownOrChanged) {
  dos_.create_errors["prumtep.txt"] = 5;
  EXPECT_EQ(Run({}), 5);
  EXPECT_EQ(dos_.standard_output.rfind("Runtime error 005 at ", 0), 0u);
  EXPECT_EQ(ScreenRow(0), "");
  EXPECT_FALSE(dos_.disk.contains("teplota.txt"));
  EXPECT_EQ(uart_.modem_control(), 0x00);

  dos_.disk["teplota.txt"] = "last week";
  dos_.standard_output.clear();
  EXPECT_EQ(Run({}), 5);
  EXPECT_EQ(Log(), "last week");
}

TEST_F(LoggerTest, FullDiskStopsWith101KeepingWhatTheDiskTookAndRemovesTheDriver) {
  dos_.disk_space = 150;  // one block and a little more
  std::vector<LineStep> steps;
  for (int i = 0; i < 8; ++i) steps.push_back({"0235\r"});
  EXPECT_EQ(Run(steps), 101);
  EXPECT_EQ(dos_.standard_output.rfind("Runtime error 101 at ", 0), 0u);
  std::string all;
  for (int i = 0; i < 8; ++i) all += FileLine("023.5");
  EXPECT_EQ(Log(), all.substr(0, 150));
  EXPECT_EQ(uart_.modem_control(), 0x00);
}

TEST_F(LoggerTest, CtrlBreakEndsWith255AndKeepsEveryShownReading) {
  EXPECT_EQ(Run({{"0235\r0236\r"}, {.ctrl_break = true}}), 255);
  EXPECT_EQ(Log(), FileLine("023.5") + FileLine("023.6"));
  EXPECT_EQ(ScreenRow(5), "^C");
  EXPECT_EQ(uart_.modem_control(), 0x00);
}

// While the machine idles, a reading shown is on the disk, durable, within
// a second of the idle machine's clock, though no block is full.
TEST_F(LoggerTest, ReadingsShownAreDurableWithinASecondOfIdling) {
  std::string log_at_one_second;
  std::string averages_at_one_second;
  Run({{"0235\r0236\r0237\r0238\r0239\r0240\r"},
       {.quiet_ms = 999, .at_arrival = [&] {
          log_at_one_second = dos_.durable["teplota.txt"];
          averages_at_one_second = dos_.durable["prumtep.txt"];
        }}});
  std::string readings;
  for (const char* r : {"023.5", "023.6", "023.7", "023.8", "023.9", "024.0"}) readings += FileLine(r);
  EXPECT_EQ(log_at_one_second, readings);
  EXPECT_EQ(averages_at_one_second, AverageLine("23.70"));
}

// A write-behind that fails while the machine idles belongs to its file:
// the next reading is still shown, and the program stops at that reading's
// log line with the file's error, not at its screen line.
TEST_F(LoggerTest, AWriteBehindThatFailedIsReportedAtTheLogLineAfterTheReadingIsShown) {
  dos_.disk_space = 50;
  EXPECT_EQ(Run({{"0235\r0236\r0237\r"}, {"0238\r", {}, {}, false, 1500}}), 101);
  EXPECT_EQ(dos_.standard_output.rfind("Runtime error 101 at ", 0), 0u);
  EXPECT_EQ(ScreenRow(6), ScreenLine("023.8"));
  EXPECT_EQ(Log(), (FileLine("023.5") + FileLine("023.6")).substr(0, 50));
  EXPECT_EQ(uart_.modem_control(), 0x00);
}

}  // namespace
