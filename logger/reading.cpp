#include "logger/logger.h"
#include "platform/console.h"
#include "platform/runtime.h"

String255 ReadingText;

// Positions count from 1: "0235" becomes "023.5", and so does "02357", since characters after the
// fourth are dropped; "12" becomes "12.".
String255 ShapeReading(const String255& text) {
  String255 shaped = CopyChars(text, 1, 3);
  AppendChar(shaped, '.');
  AppendText(shaped, CopyChars(text, 4, 1).view());
  return shaped;
}

void HandleReceivedByte(std::uint8_t byte) {
  if (byte != kReadingEnd) {
    AppendChar(ReadingText, static_cast<char>(byte));  // a full text stays as it is
    return;
  }
  if (CsvLogWanted() || ReadingsPublished()) ReadingTime = GetDateTime();
  ReadingText = ShapeReading(ReadingText);
  // The screen's label has its blank after the colon, the file's before it.
  WriteText(ConsoleOutput, "Namerena teplota je: ");
  WriteText(ConsoleOutput, ReadingText);
  WriteText(ConsoleOutput, " st.Celsia");
  WriteLineEnd(ConsoleOutput);
  CheckIo();
  WriteText(TemperatureLog, "Namerena teplota je :");
  WriteText(TemperatureLog, ReadingText);
  WriteText(TemperatureLog, " st.Celsia");
  WriteLineEnd(TemperatureLog);
  CheckIo();
  AddReading(ReadingText);
  // The additions beside the fixed logs come after them: nothing they do
  // can keep a reading or its average from the fixed logs.
  if (CsvLogWanted()) WriteCsvReading(ReadingTime, ReadingText);
  if (ReadingsPublished()) PublishReading(ReadingTime, ReadingText);
  if (AverageMade) {
    AverageMade = false;
    if (CsvLogWanted()) WriteCsvAverage(AverageTime);
    if (ReadingsPublished()) PublishAverage(AverageTime);
  }
  ReadingText = String255();
}
