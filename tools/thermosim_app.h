#pragma once
// thermosim, the simulated thermometer for any tty, as a function the tool's
// main() and the tests call: it streams readings into a device, or into a
// pty pair it creates itself, until the count is reached or stop is set.

#include <atomic>
#include <cstdio>
#include <span>
#include <string>

namespace thermosim {

// Exit codes.
inline constexpr int kThermosimOk = 0;
inline constexpr int kThermosimFailed = 1;  // the device could not be opened or written
inline constexpr int kThermosimUsage = 2;   // the command line was wrong

// args are the arguments after the program's name. out gets the slave's
// path in --pty mode, usage text on --help, its version on --version; err
// the messages.
int RunThermosim(std::span<const std::string> args, std::FILE* out, std::FILE* err, const std::atomic<bool>& stop);

}  // namespace thermosim
