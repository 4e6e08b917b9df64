#include "host/host_session.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <variant>

#include "host/diagnostics.h"
#include "host/program_version.h"
#include "host/terminal/line_composer.h"

namespace host {

namespace {

// A whole number from 1 up; 1 for anything else.
int Multiplier(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return 1;
  return value;
}

std::optional<Terminal> OpenTerminal(const SessionSettings& settings) {
  if (settings.terminal.empty()) return std::nullopt;
  Result<Terminal> opened = Terminal::Open(settings.terminal, settings.term_type);
  if (!opened) {
    ReportDiagnostic(opened.error().message + "; the screen goes to standard output as plain lines");
    return std::nullopt;
  }
  return std::move(opened).value();
}

TerminalSize SizeOf(const std::optional<Terminal>& terminal) { return terminal ? terminal->size() : TerminalSize{}; }

}  // namespace

Result<SessionSettings> SessionSettings::FromEnvironment() {
  Result<ProgramEnvironment> program = ProgramEnvironmentFromProcess();
  if (!program) return program.error();
  SessionSettings settings;
  settings.program = std::move(program).value();
  settings.term_type = ProcessEnvironment("TERM").value_or("");
  settings.ports = SerialConfigFromEnvironment();
  settings.pacing.line_rate_multiplier =
      Multiplier(ProcessEnvironment("TEPLOTA_BENCH_LINE_RATE_MULTIPLIER").value_or(""));
  Result<std::optional<MqttSettings>> mqtt = ParseMqttSettings(ProcessEnvironment);
  if (!mqtt) return mqtt.error();
  settings.mqtt = std::move(mqtt).value();
  return settings;
}

HostSession::HostSession(const SessionSettings& settings)
    : program_environment_(settings.program),
      terminal_(OpenTerminal(settings)),
      pc_(SizeOf(terminal_).columns, SizeOf(terminal_).rows),
      dos_([this] { Teardown(); }),
      idle_(pc_),
      signals_(pc_),
      ports_(pc_) {
  pc_.SetDos(&dos_);
  pc_.SetClock(&clock_);
  pc_.SetIdleWaiter(&idle_);
  machine::SetCurrent(&pc_);

  SerialPortsOptions options;
  options.bridge.pacing = settings.pacing;
  options.bridge.report = [](const std::string& event) { ReportEvent(event); };
  for (const Error& error : ports_.Open(settings.ports, options)) ReportDiagnostic(error.message);
  if (!idle_.valid()) {
    ReportDiagnostic(ErrorFromErrno("cannot create the wake-up descriptor for", "the idle wait", idle_.error_number())
                         .message + "; the program looks for events every 10 ms");
  }
  idle_.WaitOnLines(ports_.bridges());
  if (settings.mqtt) {
    mqtt_.emplace(MqttPublisherOptions{.settings = *settings.mqtt,
                                       .version = std::string(ProgramVersion()),
                                       .report = [](const std::string& line) { ReportEvent(line); }});
    pc_.SetReadingPublisher(&*mqtt_);
  }
  if (const Status started = ports_.Start(); !started) ReportDiagnostic(started.error().message);

  if (terminal_) {
    renderer_.emplace(pc_.video, *terminal_);
    // A screen drawn in place is drawn over by anything else written there;
    // plain lines are not.
    if (terminal_->capabilities().addresses_cursor) {
      Diagnostics().ScreenStarted(terminal_->fd(), [this](const std::string& line) { renderer_->ShowTitle(line); });
    }
    keys_.emplace(*terminal_, pc_);
    signals_.SetResizeListener([this] { renderer_->Resize(terminal_->CurrentSize()); });
  } else {
    // No terminal (a service, cron, setsid): the screen's lines for a journal.
    standard_output_.emplace(STDOUT_FILENO);
    renderer_.emplace(pc_.video, *standard_output_, std::make_unique<LineComposer>("\n", pc_.video));
  }
}

HostSession::~HostSession() {
  Teardown();
  machine::SetCurrent(nullptr);
}

void HostSession::Run(Program program) {
  program(program_environment_);
  dos_.EndProcess(0);
}

void RunOnHost(Program program) {
  const Result<SessionSettings> settings = SessionSettings::FromEnvironment();
  if (!settings) {
    std::fprintf(stderr, "teplota: %s\n", settings.error().message.c_str());
    std::exit(kBadEnvironmentExitCode);
  }
  HostSession session(settings.value());
  session.Run(program);
}

void HostSession::Teardown() noexcept {
  if (torn_down_.exchange(true)) return;
  signals_.SetResizeListener(nullptr);
  if (keys_) keys_->Stop();
  if (renderer_) renderer_->Stop();
  const bool drawn = renderer_ && renderer_->statistics().frames > 0;
  if (terminal_) terminal_->Close();
  ports_.Stop();
  // "offline", and the queue on the disk, within about a second.
  if (mqtt_) mqtt_->Stop();
  // Below the last screen, what it drew over.
  Diagnostics().ScreenEnded(drawn);
}

}  // namespace host
