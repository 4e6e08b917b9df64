#pragma once
// One run of the program on Linux: the stand-in PC wired to the user's
// terminal (screen and keys), to the host's serial lines as TEPLOTA_COM1..4
// choose them, to POSIX files and to the break signals. The session owns
// them all, and all of them are sources of one loop on the program's own
// thread (LoopIdleWaiter): there is no thread of the host's. On every way out
// (the program's end through the DOS process service, whatever ends it, or
// the session's own end) it puts the terminal and the serial devices back
// as they were found, once.
//
//   host::RunOnHost(program);   // the settings from the environment; never returns

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <variant>

#include "host/base/thread_annotations.h"
#include "host/dos/posix_dos.h"
#include "host/host_clock.h"
#include "host/lines/com_ports.h"
#include "host/loop/break_signals.h"
#include "host/loop/loop_idle_waiter.h"
#include "host/process_signals.h"
#include "host/session_settings.h"
#include "host/mqtt/mqtt_publisher.h"
#include "host/terminal/key_input.h"
#include "host/terminal/renderer.h"
#include "host/terminal/stream_output.h"
#include "host/terminal/terminal.h"
#include "machine/machine.h"

namespace host {

// The system's program: it gets what the environment asks of it.
using Program = void (*)(const ProgramEnvironment& environment);

class HostSession {
 public:
  // Opens the terminal and the serial lines and puts them into the loop;
  // what cannot be had is reported (a program without a screen, a port
  // without a UART) and the run goes on without it.
  explicit HostSession(const SessionSettings& settings);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Runs `program` on the stand-in PC. The program ends the process itself
  // (through the runtime's termination sequence); one that returns ends it
  // with exit code 0 the same way.
  [[noreturn]] void Run(Program program);

  // Draws the last screen (it stays, the cursor below it), puts the
  // terminal and the serial devices back as found and says the kept
  // diagnostics again below the screen. Quick; the first call does it, a
  // call from another thread meanwhile waits until it is done, and a call
  // from inside it returns at once.
  void Teardown() noexcept;

  machine::Machine& machine() { return pc_; }
  const SerialPorts& ports() const { return ports_; }
  LoopIdleWaiter& idle_waiter() { return idle_waiter_; }

 private:
  const ProgramEnvironment program_environment_;
  std::optional<Terminal> terminal_;
  machine::Machine pc_;
  PosixDos dos_;
  HostClock clock_;
  LoopIdleWaiter idle_waiter_;
  ProcessSignals process_signals_;
  // Before any thread starts, so that they all leave the break signals to the loop.
  BreakSignals signals_;
  SerialPorts ports_;
  std::optional<MqttPublisher> mqtt_;
  std::optional<StreamOutput> standard_output_;  // the screen's lines without a terminal
  std::optional<Renderer> renderer_;
  std::optional<KeyInput> keys_;
  Mutex teardown_;
  bool torn_down_ GUARDED_BY(teardown_) = false;
  std::atomic<std::thread::id> tearing_down_{};
};

// A session with the settings of the process's environment, running
// `program`. An environment it cannot take is explained on standard error
// and ends the process with kBadEnvironmentExitCode before anything is opened.
inline constexpr int kBadEnvironmentExitCode = 2;
[[noreturn]] void RunOnHost(Program program);

}  // namespace host
