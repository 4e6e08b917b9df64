#pragma once
// What the system's own code sees of the PC: port input and output, the
// interrupt flag, the vector services of DOS, the BIOS video and keyboard
// services and the DOS file, console and process services. Each call goes to
// the current machine.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "machine/machine.h"

namespace pc {

using machine::Cell;
using machine::CursorPosition;
using machine::DosOpenResult;
using machine::DosResult;
using machine::InterruptHandler;
using machine::IoPort;
using machine::KeyPair;
using machine::LocalDateTime;
using machine::ReadingKind;

// Processor.
inline std::uint8_t InPort(IoPort port) { return machine::Current().In(port); }
inline void OutPort(IoPort port, std::uint8_t value) { machine::Current().Out(port, value); }
inline void OutPortWord(IoPort port, std::uint16_t value) { machine::Current().OutWord(port, value); }
inline void DisableInterrupts() { machine::Current().cpu.DisableInterrupts(); }
inline void EnableInterrupts() { machine::Current().EnableInterrupts(); }

// DOS get and set interrupt vector.
inline InterruptHandler GetInterruptVector(std::uint8_t vector) {
  return machine::Current().cpu.GetVector(vector);
}
inline void SetInterruptVector(std::uint8_t vector, InterruptHandler handler) {
  machine::Current().cpu.SetVector(vector, handler);
}

// BIOS video.
inline int ScreenColumns() { return machine::Current().video.columns(); }
inline int ScreenRows() { return machine::Current().video.rows(); }
inline Cell ReadCell(int column, int row) { return machine::Current().video.Read(column, row); }
inline void WriteCell(int column, int row, Cell cell) { machine::Current().video.Write(column, row, cell); }
inline void WriteCells(int column, int row, std::span<const std::uint8_t> characters, std::uint8_t attribute) {
  machine::Current().video.WriteRun(column, row, characters, attribute);
}
inline CursorPosition GetCursor() { return machine::Current().video.Cursor(); }
inline void SetCursor(CursorPosition position) { machine::Current().video.SetCursor(position); }
inline void ScrollWindowUp(int left, int top, int right, int bottom, std::uint8_t attribute) {
  machine::Current().video.ScrollUp(left, top, right, bottom, attribute);
}
inline void Beep() { machine::Current().video.Beep(); }

// BIOS keyboard.
inline std::optional<KeyPair> KeyStatus() { return machine::Current().KeyStatus(); }
inline KeyPair ReadKey() { return machine::Current().ReadKey(); }
inline void FlushKeyboard() { machine::Current().keyboard.Clear(); }
// What the program does while the keyboard service idles.
inline void SetIdleHandler(machine::IdleHandler handler) { machine::Current().SetIdleHandler(handler); }

// DOS date and time.
inline LocalDateTime GetDateTime() { return machine::Current().clock().Now(); }

// The host's reading publisher: whether there is one, and one reading or
// average handed to it (nothing without one).
inline bool ReadingPublisherPresent() { return machine::Current().reading_publisher() != nullptr; }
inline void PublishReading(const LocalDateTime& taken, ReadingKind kind, std::string_view text,
                           std::string_view celsius) {
  if (machine::ReadingPublisher* publisher = machine::Current().reading_publisher()) {
    publisher->Publish(taken, kind, text, celsius);
  }
}

// DOS files, console and process. Opening and closing a file, like the
// keyboard services, are where a pending break signal of the operating
// system is acted on; a write or commit is not, so that the break never
// ends the program inside a write statement, leaving a log's last line
// cut: it is acted on at the program's next keyboard poll.
inline DosOpenResult OpenFileForWriting(std::string_view name) {
  machine::Current().LookForEvents();
  machine::Current().CheckBreakSignal();
  return machine::Current().dos().OpenFileForWriting(name);
}
inline DosOpenResult OpenFileForAppend(std::string_view name) {
  machine::Current().LookForEvents();
  machine::Current().CheckBreakSignal();
  return machine::Current().dos().OpenFileForAppend(name);
}
inline DosResult WriteFile(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
  machine::Current().LookForEvents();
  return machine::Current().dos().WriteFile(handle, bytes);
}
inline std::uint16_t CommitFile(std::uint16_t handle) {
  machine::Current().LookForEvents();
  return machine::Current().dos().CommitFile(handle);
}
// Never waits for the disk; its outcome comes through CommitOutcome.
inline std::uint16_t StartCommit(std::uint16_t handle) { return machine::Current().dos().StartCommit(handle); }
inline std::optional<std::uint16_t> CommitOutcome(std::uint16_t handle) {
  return machine::Current().dos().CommitOutcome(handle);
}
inline std::uint16_t CloseFile(std::uint16_t handle) {
  machine::Current().LookForEvents();
  machine::Current().CheckBreakSignal();
  return machine::Current().dos().CloseFile(handle);
}
inline std::uint16_t DeleteFile(std::string_view name) {
  machine::Current().CheckBreakSignal();
  return machine::Current().dos().DeleteFile(name);
}
inline void TellSideFile(std::string_view name, machine::SideFileNews news, std::uint32_t rows_lost) {
  machine::Current().dos().TellSideFile(name, news, rows_lost);
}
inline void ConsoleOutput(std::uint8_t character) { machine::Current().dos().ConsoleOutput(character); }
[[noreturn]] inline void EndProcess(std::uint8_t exit_code) {
  machine::Current().dos().EndProcess(exit_code);
  std::abort();  // a host whose process end returns is broken
}

}  // namespace pc
