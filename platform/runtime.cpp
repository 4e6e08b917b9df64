#include "platform/runtime.h"

#include <array>
#include <string_view>

#include "machine/pc.h"
#include "platform/console.h"
#include "platform/text_file.h"

ExitProcedure ExitHook = nullptr;
std::uint16_t PendingIoError = 0;

namespace {

constexpr std::uint16_t kDivideByZero = 200;
constexpr std::uint16_t kRangeError = 201;
constexpr std::uint16_t kBreakExitCode = 255;

// The vectors the runtime saves at start and puts back at the end.
constexpr std::array<std::uint8_t, 19> kSavedVectorNumbers = {
    0x00, 0x02, 0x1B, 0x21, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};

std::array<machine::InterruptHandler, kSavedVectorNumbers.size()> SavedVectors{};
std::uint16_t ExitCode = 0;
bool ErrorLocationSet = false;
ErrorLocation ErrorAt;
bool Terminating = false;

void DivideFaultHandler() { FatalStop(kDivideByZero); }

// The operating system's break signal ends the program; one that comes
// while the program is already ending is ignored.
void BreakSignalHandler() {
  if (!Terminating) EndProgram(kBreakExitCode);
}

// The host reports device errors to the failing service itself, so the
// critical-error call has nothing left to decide.
void CriticalErrorHandler() {}

void Print(std::string_view text) {
  for (char c : text) pc::ConsoleOutput(static_cast<std::uint8_t>(c));
}

void PrintHex4(std::uint16_t value) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) {
    pc::ConsoleOutput(static_cast<std::uint8_t>(kDigits[(value >> shift) & 0xF]));
  }
}

void PrintFatalMessage() {
  const unsigned number = ExitCode & 0xFF;
  const char digits[] = {static_cast<char>('0' + number / 100), static_cast<char>('0' + number / 10 % 10),
                         static_cast<char>('0' + number % 10), '\0'};
  Print("Runtime error ");
  Print(digits);
  Print(" at ");
  PrintHex4(ErrorAt.segment);
  Print(":");
  PrintHex4(ErrorAt.offset);
  Print(".\r\n");
}

// The termination sequence. A fatal stop inside a hook enters it again with
// its own number and location; the hooks still in the slot then run.
[[noreturn]] void Terminate(std::uint16_t exit_code, const ErrorLocation* location) {
  Terminating = true;
  ExitCode = exit_code;
  ErrorLocationSet = location != nullptr;
  if (location != nullptr) ErrorAt = *location;
  pc::EnableInterrupts();
  while (ExitHook != nullptr) {
    const ExitProcedure hook = ExitHook;
    ExitHook = nullptr;
    PendingIoError = 0;
    hook();
  }
  CloseConsoleChannels();
  FlushOpenTextFiles();
  for (std::size_t i = 0; i < kSavedVectorNumbers.size(); ++i) {
    pc::SetInterruptVector(kSavedVectorNumbers[i], SavedVectors[i]);
  }
  if (ErrorLocationSet) PrintFatalMessage();
  pc::EndProcess(static_cast<std::uint8_t>(ExitCode & 0xFF));
}

// FNV-1a of the file's own name, so that a module keeps its number wherever
// the source tree lies.
std::uint16_t ModuleNumber(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  std::uint32_t hash = 2166136261u;
  for (char c : path) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFF));
}

}  // namespace

ErrorLocation LocationOf(const std::source_location& where) {
  return {ModuleNumber(where.file_name()), static_cast<std::uint16_t>(where.line())};
}

void StartRuntime() {
  ExitHook = nullptr;
  PendingIoError = 0;
  ExitCode = 0;
  ErrorLocationSet = false;
  ErrorAt = {};
  Terminating = false;
  ForgetOpenTextFiles();
  for (std::size_t i = 0; i < kSavedVectorNumbers.size(); ++i) {
    SavedVectors[i] = pc::GetInterruptVector(kSavedVectorNumbers[i]);
  }
  pc::SetInterruptVector(machine::kDivideFaultVector, DivideFaultHandler);
  pc::SetInterruptVector(machine::kDosBreakVector, BreakSignalHandler);
  pc::SetInterruptVector(machine::kCriticalErrorVector, CriticalErrorHandler);
}

void EndProgram(std::uint16_t exit_code) { Terminate(exit_code, nullptr); }

void FatalStop(std::uint16_t error, std::source_location where) {
  FatalStopAt(error, LocationOf(where));
}

void FatalStopAt(std::uint16_t error, ErrorLocation location) { Terminate(error, &location); }

void CheckIo(std::source_location where) {
  if (PendingIoError != 0) {
    const std::uint16_t error = PendingIoError;
    PendingIoError = 0;
    FatalStop(error, where);
  }
}

void CheckRange(std::int32_t value, std::int32_t low, std::int32_t high, std::source_location where) {
  if (value < low || value > high) FatalStop(kRangeError, where);
}
