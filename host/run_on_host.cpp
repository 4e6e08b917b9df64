#include "host/run_on_host.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <variant>

#include "host/break_signals.h"
#include "host/diagnostics.h"
#include "host/host_clock.h"
#include "host/idle_wait.h"
#include "host/terminal/key_input.h"
#include "host/terminal/line_composer.h"
#include "host/posix_dos.h"
#include "host/terminal/renderer.h"
#include "host/terminal/screen_output.h"
#include "host/serial/serial_ports.h"
#include "host/terminal/terminal.h"
#include "machine/machine.h"

namespace host {

namespace {

// Bench-only: lifts the UART's line pacing to measure headroom.
bool LinePacingLifted() {
  const char* value = std::getenv("TEPLOTA_BENCH_UNPACED");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

void RunOnHost(void (*program)(const ProgramEnvironment& environment)) {
  const ProgramEnvironmentResult read = ProgramEnvironmentFromProcess();
  if (const auto* error = std::get_if<ProgramEnvironmentError>(&read)) {
    std::fprintf(stderr, "teplota: %s\n", error->message.c_str());
    std::exit(kBadEnvironmentExitCode);
  }
  const ProgramEnvironment& environment = std::get<ProgramEnvironment>(read);

  std::optional<Terminal> terminal;
  auto opened = Terminal::Open();
  if (auto* open_terminal = std::get_if<Terminal>(&opened)) {
    terminal.emplace(std::move(*open_terminal));
  } else {
    ReportDiagnostic(std::get<TerminalError>(opened).Describe() + "; the screen goes to standard output as plain lines");
  }
  const TerminalSize size = terminal ? terminal->size() : TerminalSize{};

  machine::Machine pc(size.columns, size.rows);
  PosixDos dos;
  HostClock clock;
  IdleWait idle(pc);
  pc.SetDos(&dos);
  pc.SetClock(&clock);
  pc.SetIdleWaiter(&idle);
  machine::SetCurrent(&pc);

  // Before any other thread starts, so that they all leave the break signals to it.
  BreakSignals signals(pc);

  SerialPorts ports(pc);
  SerialPortsOptions options;
  options.bridge.paced = !LinePacingLifted();
  options.bridge.report = [](const std::string& event) { ReportEvent(event); };
  for (const SerialError& error : ports.Open(SerialConfigFromEnvironment(), options)) {
    ReportDiagnostic(error.message);
  }
  if (const SerialStatus started = ports.Start(); !started) ReportDiagnostic(started.error().message);

  std::optional<StreamOutput> standard_output;
  std::optional<Renderer> renderer;
  std::optional<KeyInput> keys;
  if (terminal) {
    renderer.emplace(pc.video, *terminal);
    // A screen drawn in place is drawn over by anything else written there;
    // plain lines are not.
    if (terminal->capabilities().addresses_cursor) {
      Diagnostics().ScreenStarted(terminal->fd(), [&renderer](const std::string& line) { renderer->ShowTitle(line); });
    }
    keys.emplace(*terminal, pc);
    signals.SetResizeListener([&] { renderer->Resize(terminal->CurrentSize()); });
  } else {
    // No terminal (a service, cron, setsid): the screen's lines for a journal.
    standard_output.emplace(STDOUT_FILENO);
    renderer.emplace(pc.video, *standard_output, std::make_unique<LineComposer>("\n", pc.video));
  }

  // On every way out: the terminal and the serial devices as they were found.
  dos.SetBeforeExit([&] {
    signals.SetResizeListener(nullptr);
    if (keys) keys->Stop();
    if (renderer) renderer->Stop();
    const bool drawn = renderer && renderer->statistics().frames > 0;
    if (terminal) terminal->Close();
    ports.Stop();
    // Below the last screen, what it drew over.
    Diagnostics().ScreenEnded(drawn);
  });

  program(environment);
  dos.EndProcess(0);
}

}  // namespace host
