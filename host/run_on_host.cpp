#include "host/run_on_host.h"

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
#include "machine/machine.h"

namespace host {

namespace {

// Bench-only: lifts the UART's line pacing to measure headroom.
bool LinePacingLifted() {
  const char* value = std::getenv("TEPLOTA_BENCH_UNPACED");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

void RunOnHost(void (*program)()) {
  std::optional<Terminal> terminal;
  auto opened = Terminal::Open();
  if (auto* open_terminal = std::get_if<Terminal>(&opened)) {
    terminal.emplace(std::move(*open_terminal));
  } else {
    std::fprintf(stderr, "teplota: %s; running without a screen\n",
                 std::get<TerminalError>(opened).Describe().c_str());
  }
  const TerminalSize size = terminal ? terminal->size() : TerminalSize{};

  machine::Machine pc(size.columns, size.rows);
  PosixDos dos;
  IdleWait idle(pc);
  pc.SetDos(&dos);
  pc.SetIdleWaiter(&idle);
  machine::SetCurrent(&pc);

  // Before any other thread starts, so that they all leave the break signals to it.
  BreakSignals signals(pc);

  SerialPorts ports(pc);
  SerialPortsOptions options;
  options.bridge.paced = !LinePacingLifted();
  for (const SerialError& error : ports.Open(SerialConfigFromEnvironment(), options)) {
    std::fprintf(stderr, "teplota: %s\n", error.message.c_str());
  }
  if (const SerialStatus started = ports.Start(); !started) {
    std::fprintf(stderr, "teplota: %s\n", started.error().message.c_str());
  }

  std::optional<Renderer> renderer;
  std::optional<KeyInput> keys;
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

  program();
  dos.EndProcess(0);
}

}  // namespace host
