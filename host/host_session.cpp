#include "host/host_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <variant>

#include "host/loop/diagnostics.h"
#include "host/program_version.h"
#include "host/window_title.h"
#include "host/terminal/line_composer.h"

namespace host {

namespace {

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

HostSession::HostSession(const SessionSettings& settings)
    : program_environment_(settings.program),
      terminal_(OpenTerminal(settings)),
      pc_(SizeOf(terminal_).columns, SizeOf(terminal_).rows),
      dos_([this] { Teardown(); }),
      idle_waiter_(pc_),
      process_signals_(pc_),
      signals_(pc_),
      ports_(pc_) {
  pc_.SetDos(&dos_);
  pc_.SetClock(&clock_);
  pc_.SetIdleWaiter(&idle_waiter_);
  machine::SetCurrent(&pc_);
  EventLoop& loop = idle_waiter_.loop();
  // The loop goes on without its descriptors meanwhile, deadlines only.
  loop.SetPollErrorReport([](int error) {
    ReportDiagnostic(std::string("cannot wait for the terminal, the lines and the signals: ") + std::strerror(error));
  });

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
    renderer_->SetBaseTitle(WindowTitle(settings.ports[0]));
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

}  // namespace host
