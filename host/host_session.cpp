#include "host/host_session.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <variant>

#include "host/loop/diagnostic_log.h"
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
  Result<Terminal> opened = Terminal::Open(settings.terminal, settings.term_type, settings.charset);
  if (!opened) {
    // No terminal at all (a service, cron, setsid) is how it is meant to
    // run there: nothing to say. Only a terminal that is there and fails is.
    if (opened.error().error_number != ENXIO) {
      ReportDiagnostic(opened.error().message + "; the screen goes to standard output as plain lines");
    }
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
  settings.charset = TerminalCharset::ForUserLocale();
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
      loop_(pc_),
      signals_(pc_),
      ports_(pc_) {
  pc_.SetDos(&dos_);
  pc_.SetClock(&clock_);
  pc_.SetIdleWaiter(&loop_);
  machine::SetCurrent(&pc_);
  EventLoop& loop = loop_.loop();

  if (signals_.valid()) {
    loop.Add(signals_);
  } else {
    ReportDiagnostic(ErrorFromErrno("cannot create the signal descriptor for", "the break signals",
                                    signals_.error_number())
                         .message +
                     "; SIGINT, SIGTERM and SIGHUP end the program at once");
  }
  SerialPortsOptions options;
  options.bridge.pacing = settings.pacing;
  options.bridge.report = [](const std::string& event) { ReportEvent(event); };
  for (const Error& error : ports_.Open(settings.ports, options)) ReportDiagnostic(error.message);
  ports_.JoinLoop(loop);
  if (settings.mqtt) {
    mqtt_.emplace(MqttPublisherOptions{.settings = *settings.mqtt,
                                       .version = std::string(ProgramVersion()),
                                       .report = [](const std::string& line) { ReportEvent(line); }});
    pc_.SetReadingPublisher(&*mqtt_);
  }

  if (terminal_) {
    keys_.emplace(*terminal_, pc_);
    loop.Add(*keys_);
    renderer_.emplace(pc_.video, *terminal_);
    signals_.SetResizeListener([this] { renderer_->Resize(terminal_->CurrentSize()); });
  } else {
    // No terminal (a service, cron, setsid): the screen's lines for a journal.
    standard_output_.emplace(STDOUT_FILENO);
    renderer_.emplace(pc_.video, *standard_output_, std::make_unique<LineComposer>("\n", pc_.video, settings.charset));
  }
  // Drawn after everything else in a round has changed the screen.
  loop.Add(*renderer_);
  Diagnostics().JoinLoop(loop);
  // A screen drawn in place is drawn over by anything else written there;
  // plain lines are not.
  if (terminal_ && terminal_->capabilities().addresses_cursor) {
    Diagnostics().ScreenStarted(terminal_->fd(), [this](const std::string& line) { renderer_->ShowTitle(line); });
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
  // Called again from inside itself (a report that ends the program), it
  // returns; from another thread, it waits until the first call is done.
  if (tearing_down_.load() == std::this_thread::get_id()) return;
  MutexLock lock(teardown_);
  if (torn_down_) return;
  tearing_down_.store(std::this_thread::get_id());
  signals_.SetResizeListener(nullptr);
  EventLoop& loop = loop_.loop();
  if (keys_) loop.Remove(*keys_);
  if (renderer_) {
    loop.Remove(*renderer_);
    renderer_->Stop();
  }
  const bool drawn = renderer_ && renderer_->statistics().frames > 0;
  if (terminal_) terminal_->Close();
  ports_.Stop();
  // "offline", and the queue on the disk, within about a second; what it
  // reports meanwhile goes out with the rest.
  if (mqtt_) mqtt_->Stop();
  Diagnostics().LeaveLoop(Renderer::kStopLimit);
  // Below the last screen, what it drew over.
  Diagnostics().ScreenEnded(drawn);
  loop.Remove(signals_);
  torn_down_ = true;
  tearing_down_.store(std::thread::id{});
}

}  // namespace host
