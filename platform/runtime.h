#pragma once
// The program's runtime: the termination sequence and its hook chain, the
// pending input/output error and the checks that turn errors into a fatal
// stop with "Runtime error NNN at SSSS:OOOO.".

#include <cstdint>
#include <source_location>

// A termination hook: a procedure without arguments or result.
using ExitProcedure = void (*)();

// The single slot holding the current termination hook, empty at start.
extern ExitProcedure ExitHook;

// The number of the pending input/output error, 0 when none.
extern std::uint16_t PendingIoError;

// Where a fatal stop was detected, as the message prints it: a segment and
// an offset. Each check site has a fixed location: the segment is the
// number of the module that made the call, the offset its source line.
struct ErrorLocation {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
};
ErrorLocation LocationOf(const std::source_location& where);

// First statement of the program: saves the runtime's interrupt vectors and
// installs the divide-fault, break-signal and critical-error handlers.
void StartRuntime();

// Ends the program through the termination sequence, without a message.
[[noreturn]] void EndProgram(std::uint16_t exit_code);

// Ends the program through the termination sequence with the message
// "Runtime error NNN at SSSS:OOOO." and the error number as exit code.
[[noreturn]] void FatalStop(std::uint16_t error,
                            std::source_location where = std::source_location::current());
[[noreturn]] void FatalStopAt(std::uint16_t error, ErrorLocation location);

// FatalStop with PendingIoError when one is pending.
void CheckIo(std::source_location where = std::source_location::current());

// FatalStop with 201 when value lies outside low..high inclusive.
void CheckRange(std::int32_t value, std::int32_t low, std::int32_t high,
                std::source_location where = std::source_location::current());
