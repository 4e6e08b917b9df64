/*
 * Runs the logger from start to exit: it resets the module state, starts the platform modules,
 * opens the logs, installs the serial driver, then polls the keyboard and the serial line in one
 * loop until the exit key. Bytes from the line go to HandleReceivedByte, which gathers them into
 * readings and logs them. The keys and the exit request pass through globals, which
 * ResetLoggerState must set before anything else runs.
 */
#include "logger/logger.h"
#include "platform/console.h"
#include "platform/decimal_format.h"
#include "platform/runtime.h"
#include "serial/com_driver.h"

TextFile TemperatureLog;
TextFile AverageLog;
std::uint16_t InstallStatus = 0;
bool ExitRequested = false;
std::uint8_t FirstKeyCode = 0;
std::uint8_t SecondKeyCode = 0;
std::uint8_t ReceivedByte = 0;

namespace {

// Assigns again what static initialisation sets only once per process. ReadingTime is left out, as
// it is set at each carriage return before it is used.
void ResetLoggerState() {
  TemperatureLog = TextFile{};
  AverageLog = TextFile{};
  InstallStatus = 0;
  ExitRequested = false;
  FirstKeyCode = 0;
  SecondKeyCode = 0;
  ReceivedByte = 0;
  ReadingText = String255();
  ResetCsvLog();
  ReadingValue = Real6{};
  ReadingCount = 0;
  ReadingSum = Real6{};
  ReadingAverage = Real6{};
  AverageMade = false;
  AverageTime = DateTime{};
}

void WriteBanner() {
  WriteText(ConsoleOutput, "Cteni ze serioveho portu");
  WriteLineEnd(ConsoleOutput);
  CheckIo();
  WriteText(ConsoleOutput, "Port: ");
  WriteText(ConsoleOutput, FormatInteger(kLoggerPort, 0));
  EndWrite(ConsoleOutput);
  CheckIo();
  WriteText(ConsoleOutput, " Nastavena rychlost: ");
  WriteText(ConsoleOutput, FormatInteger(kLoggerSpeed, 0));
  WriteLineEnd(ConsoleOutput);
  CheckIo();
  WriteText(ConsoleOutput, "Stiskem Alt-X ukoncite program");
  WriteLineEnd(ConsoleOutput);
  CheckIo();
}

}  // namespace

void ReportInstallFailure() {
  switch (InstallStatus) {
    case ComBadPort:
      WriteText(ConsoleOutput, "Chybne cislo portu: ");
      WriteText(ConsoleOutput, FormatInteger(kLoggerPort, 0));
      break;
    case ComNoHardware:
      WriteText(ConsoleOutput, "Zadny hardware na portu ");
      WriteText(ConsoleOutput, FormatInteger(kLoggerPort, 0));
      break;
    case ComAlreadyInstalled:
      WriteText(ConsoleOutput, "Driver je uz jednou instalovan");
      break;
    default:
      // Widened with zeros, so the status never prints negative.
      WriteText(ConsoleOutput, "Neocekavana chyba v ComInstall");
      WriteText(ConsoleOutput, FormatInteger(static_cast<std::int32_t>(InstallStatus), 0));
      break;
  }
  // Shared by all the cases, which write only their text and leave the line open.
  WriteLineEnd(ConsoleOutput);
  CheckIo();
}

void RunProgram(const ProgramSettings& settings) {
  ResetLoggerState();
  // Set after the reset, which covers the CSV log's state too, and before LoggerMain, whose first
  // step depends on it.
  CsvLogName = settings.csv_log_name;
  StartRuntime();
  StartConsole();
  ComStartModule();
  LoggerMain();
}

void LoggerMain() {
  // Every log is opened, checked and held before any of them changes, and
  // none changes before the driver is installed: a start that fails leaves
  // them all as it found them (a missing one stays missing).
  if (CsvLogWanted()) OpenCsvLog();
  CreateTextFile(TemperatureLog, kTemperatureLogName);
  CheckIo();
  CreateTextFile(AverageLog, kAverageLogName);
  CheckIo();
  ClearScreen();
  WriteBanner();

  ComInstall(kLoggerPort, InstallStatus);
  if (InstallStatus != ComOk) {
    ReportInstallFailure();
    EndProgram(kInstallFailedExitCode);
  }
  // The run begins: its logs start empty.
  EmptyTextFile(TemperatureLog);
  CheckIo();
  EmptyTextFile(AverageLog);
  CheckIo();
  if (CsvLogWanted()) StartCsvLog();
  ComRaiseDtr();
  ComSetSpeed(kLoggerSpeed);
  ComSetFraming(kLoggerFraming, kLoggerStopBits);

  ExitRequested = false;
  ReceivedByte = ComReadChar();  // taken and not used: the first turn overwrites it
  do {
    if (KeyWaiting()) {
      ReadKeyPair(FirstKeyCode, SecondKeyCode);
      // Only the second code is tested: a minus sign also has code 45, but arrives as 45 and 0,
      // while Alt-X arrives as 0 and 45.
      if (SecondKeyCode == kAltXScanCode) ExitRequested = true;
    }
    ReceivedByte = ComReadChar();
    // Zero stands for no byte here, so a zero sent on the line never enters the reading text.
    if (ReceivedByte != 0) HandleReceivedByte(ReceivedByte);
  } while (!ExitRequested);

  // Bytes gathered since the last carriage return are not logged at exit.
  CloseTextFile(TemperatureLog);
  CheckIo();
  CloseTextFile(AverageLog);
  CheckIo();
  if (CsvLogWanted()) CloseCsvLog();
  EndProgram(0);
}

void ReadKeyPair(std::uint8_t& first_code, std::uint8_t& second_code) {
  first_code = ReadKeyCode();
  // Read only after a 0: after an ordinary key, a second read would take the next key's code.
  second_code = first_code == 0 ? ReadKeyCode() : 0;
}
