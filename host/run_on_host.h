#pragma once
// The stand-in PC wired to Linux: the user's terminal (screen and keys),
// the host's serial devices as TEPLOTA_COM1..4 choose them, POSIX files and
// the break signals; then `program` runs on it. On every way out the
// terminal and the serial devices are put back as they were found.

#include "host/program_environment.h"

namespace host {

// `program` ends the process itself (through the runtime's termination
// sequence); one that returns ends it with exit code 0 the same way. It gets
// what the environment asks of it; an environment it cannot take is
// explained on standard error and ends the process with kBadEnvironmentExitCode
// before anything is opened.
inline constexpr int kBadEnvironmentExitCode = 2;
[[noreturn]] void RunOnHost(void (*program)(const ProgramEnvironment& environment));

}  // namespace host
