// The program on Linux: the stand-in PC wired to the user's terminal, the
// host's serial devices, POSIX files and signals; then the system itself.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include "host/break_signals.h"
#include "host/idle_wait.h"
#include "host/key_input.h"
#include "host/posix_dos.h"
#include "host/renderer.h"
#include "host/serial_ports.h"
#include "host/terminal.h"
#include "logger/logger.h"
#include "machine/machine.h"

namespace {

// Bench-only: lifts the UART's line pacing to measure headroom.
bool LinePacingLifted() {
  const char* value = std::getenv("TEPLOTA_BENCH_UNPACED");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

int main() {
  std::optional<host::Terminal> terminal;
  auto opened = host::Terminal::Open();
  if (auto* open_terminal = std::get_if<host::Terminal>(&opened)) {
    terminal.emplace(std::move(*open_terminal));
  } else {
    std::fprintf(stderr, "teplota: %s; running without a screen\n",
                 std::get<host::TerminalError>(opened).Describe().c_str());
  }
  const host::TerminalSize size = terminal ? terminal->size() : host::TerminalSize{};

  machine::Machine pc(size.columns, size.rows);
  host::PosixDos dos;
  host::IdleWait idle(pc);
  pc.SetDos(&dos);
  pc.SetIdleWaiter(&idle);
  machine::SetCurrent(&pc);

  // Before any other thread starts, so that they all leave the break signals to it.
  host::BreakSignals signals(pc);

  host::SerialPorts ports(pc);
  host::SerialPortsOptions options;
  options.bridge.paced = !LinePacingLifted();
  for (const host::SerialError& error : ports.Open(host::SerialConfigFromEnvironment(), options)) {
    std::fprintf(stderr, "teplota: %s\n", error.message.c_str());
  }
  if (const host::SerialStatus started = ports.Start(); !started) {
    std::fprintf(stderr, "teplota: %s\n", started.error().message.c_str());
  }

  std::optional<host::Renderer> renderer;
  std::optional<host::KeyInput> keys;
  if (terminal) {
    renderer.emplace(pc.video, *terminal);
    keys.emplace(*terminal, pc);
  }

  // On every way out: the terminal and the serial devices as they were found.
  dos.SetBeforeExit([&] {
    if (keys) keys->Stop();
    if (renderer) renderer->Stop();
    if (terminal) terminal->Close();
    ports.Stop();
  });

  RunProgram();
}
