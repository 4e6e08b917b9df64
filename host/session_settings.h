#pragma once
// What one run of the program takes from its environment.

#include <optional>
#include <string>

#include "host/base/host_error.h"
#include "host/lines/receive_pace.h"
#include "host/lines/serial_config.h"
#include "host/mqtt/mqtt_settings.h"
#include "host/program_environment.h"
#include "host/terminal/terminal_charset.h"

namespace host {

// Everything a run takes from outside; the one place where the bench's
// settings enter the program.
struct SessionSettings {
  // The terminal for the screen and the keys; empty: none (the screen's
  // lines go to standard output).
  std::string terminal = "/dev/tty";
  std::string term_type;
  // The charset of the user's locale, for the screen and the keys.
  TerminalCharset charset;
  SerialConfig ports;
  // TEPLOTA_BENCH_LINE_RATE_MULTIPLIER=N for the headroom bench: the UARTs
  // take bytes N times faster than their divisor says.
  PacerSettings pacing;
  // What the program itself is asked (TEPLOTA_CSV).
  ProgramEnvironment program;
  // The broker the readings are published to (TEPLOTA_MQTT and its
  // companions); nullopt: none.
  std::optional<MqttSettings> mqtt;

  // $TERM, the locale (LC_ALL, LC_CTYPE, LANG), TEPLOTA_COM1..4, TEPLOTA_CSV,
  // TEPLOTA_MQTT* and TEPLOTA_BENCH_LINE_RATE_MULTIPLIER; an environment the
  // program cannot take is an error naming the variable.
  static Result<SessionSettings> FromEnvironment();
};

}  // namespace host
