#pragma once
// The temperature logger: its module state and procedures.

#include <cstdint>

#include "platform/clock.h"
#include "platform/real6.h"
#include "platform/string255.h"
#include "platform/text_file.h"

// The program's fixed settings.
inline constexpr std::uint16_t kLoggerPort = 1;
inline constexpr std::uint16_t kLoggerSpeed = 19200;
inline constexpr std::uint8_t kLoggerFraming = 0;   // 8 data bits, no parity
inline constexpr std::uint8_t kLoggerStopBits = 1;
inline constexpr std::uint8_t kAltXScanCode = 45;
inline constexpr std::uint8_t kReadingEnd = 13;     // carriage return
inline constexpr std::int16_t kReadingsPerAverage = 5;
// A failed installation logged nothing: it must not report success.
inline constexpr std::uint16_t kInstallFailedExitCode = 1;
// The two logs, in the current directory.
inline constexpr const char* kTemperatureLogName = "teplota.txt";
inline constexpr const char* kAverageLogName = "prumtep.txt";

extern TextFile TemperatureLog;  // teplota.txt
extern TextFile AverageLog;      // prumtep.txt
extern std::uint16_t InstallStatus;
extern bool ExitRequested;
extern std::uint8_t FirstKeyCode;
extern std::uint8_t SecondKeyCode;
extern std::uint8_t ReceivedByte;

// Bytes received since the last carriage return.
extern String255 ReadingText;

// The CSV log beside the fixed logs: a row per reading and per average,
// appended across runs. Off while CsvLogName is empty.
extern TextFile CsvLog;
extern String255 CsvLogName;
// Where the CSV log's open found it to end.
extern AppendStart CsvLogStart;
// When the last reading's carriage return was taken.
extern DateTime ReadingTime;

extern Real6 ReadingValue;
extern std::int16_t ReadingCount;
extern Real6 ReadingSum;
extern Real6 ReadingAverage;
// An average was made by the last reading, and when: for the additions
// beside the fixed logs, which follow them.
extern bool AverageMade;
extern DateTime AverageTime;

// What the host hands the program at its start.
struct ProgramSettings {
  String255 csv_log_name;  // empty: no CSV log
};

// The program: module start-ups in their order, then the logger. Never returns.
[[noreturn]] void RunProgram(const ProgramSettings& settings = {});

// The logger's own statements: files, banner, installation, loop, shut-down.
[[noreturn]] void LoggerMain();

// The line that tells why the installation failed, for InstallStatus.
void ReportInstallFailure();

// One key: its code, and for an extended key its scan code, else 0.
void ReadKeyPair(std::uint8_t& first_code, std::uint8_t& second_code);

// A byte from the serial line, never 0: appended to the reading text, or at
// a carriage return the reading is shaped, shown, logged and averaged.
void HandleReceivedByte(std::uint8_t byte);

// The first three characters, ".", and the fourth character if there is one.
String255 ShapeReading(const String255& text);

// Converts and sums a shaped reading; every fifth shows and logs the average.
void AddReading(const String255& shaped_reading);

// The CSV log: whether it is wanted; its state as at the program's start;
// opening it for appending, which changes nothing yet and, like the fixed
// logs' opens, stops the program when it fails; starting this run's rows
// (the header when the file is empty, a line end when its last row was cut
// short); one row for a reading and for the average just made; its closing
// at the end. Once open it never stops the program: a write the disk
// refuses is told once, its rows wait and are tried again at the next row,
// and the fixed logs go on.
bool CsvLogWanted();
void ResetCsvLog();
void OpenCsvLog();
void StartCsvLog();
void WriteCsvReading(const DateTime& taken, const String255& shaped_reading);
void WriteCsvAverage(const DateTime& made);
void CloseCsvLog();
// A plain decimal shows no sign on a zero: -0.00 becomes 0.00.
String255 PlainDecimal(const String255& text);

// Readings and averages handed on beside the logs, where the host takes
// them (to a message broker), with the same fields as the CSV log's rows.
bool ReadingsPublished();
void PublishReading(const DateTime& taken, const String255& shaped_reading);
void PublishAverage(const DateTime& made);
