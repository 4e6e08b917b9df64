// A test program for the end-to-end runtime tests: the program's own host
// wiring with a small program in place of the logger, chosen by the
// argument:
//
//   runtime_probe screen   clears the screen, writes three lines, then one
//                          line per key code read; Alt-X ends with 0
//   runtime_probe wait     writes its process id to "probe.pid" in the
//                          current directory, one line, then reads keys
//                          until Alt-X, so that a test can break in
//   runtime_probe fatal    writes two lines, then a range check fails (201)
//   runtime_probe divide   writes a line, then divides by a zero (200)

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "host/host_session.h"
#include "platform/console.h"
#include "platform/decimal_format.h"
#include "platform/runtime.h"
#include "platform/text_file.h"

namespace {

constexpr std::uint8_t kAltXScanCode = 45;

std::string_view Mode;

void WriteLine(const String255& text) {
  WriteText(ConsoleOutput, text);
  WriteLineEnd(ConsoleOutput);
  CheckIo();
}

// Reads key codes until the pair of Alt-X, showing each one when asked.
[[noreturn]] void ReadKeysUntilAltX(bool show) {
  bool extended = false;
  for (;;) {
    const std::uint8_t code = ReadKeyCode();
    if (show) WriteLine(FormatInteger(code, 0));
    if (extended && code == kAltXScanCode) EndProgram(0);
    extended = !extended && code == 0;
  }
}

void Screen() {
  ClearScreen();
  WriteLine("probe line one");
  WriteLine("probe line two");
  WriteLine("probe line three");
  ReadKeysUntilAltX(true);
}

void Wait() {
  std::ofstream("probe.pid") << getpid() << '\n';
  WriteLine("probe waiting");
  ReadKeysUntilAltX(false);
}

void Fatal() {
  WriteLine("probe before the stop");
  WriteLine("probe range check next");
  CheckRange(300, 0, 255);
  WriteLine("probe after the stop");  // never reached
  EndProgram(0);
}

void Divide() {
  WriteLine("probe dividing");
  // Both volatile, so that the compiler emits the division itself (it
  // turns 1 / x into comparisons).
  volatile int dividend = 1000;
  volatile int zero = 0;
  volatile int quotient = dividend / zero;
  static_cast<void>(quotient);
  WriteLine("probe after the division");  // never reached
  EndProgram(0);
}

// The module start-ups as the program has them, then the chosen mode.
void Probe(const host::ProgramEnvironment&) {
  StartRuntime();
  StartConsole();
  if (Mode == "screen") Screen();
  if (Mode == "wait") Wait();
  if (Mode == "fatal") Fatal();
  if (Mode == "divide") Divide();
  EndProgram(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: runtime_probe screen|wait|fatal|divide\n", stderr);
    return 2;
  }
  Mode = argv[1];
  if (Mode != "screen" && Mode != "wait" && Mode != "fatal" && Mode != "divide") {
    std::fprintf(stderr, "runtime_probe: unknown mode %s\n", argv[1]);
    return 2;
  }
  host::RunOnHost(Probe);
}
