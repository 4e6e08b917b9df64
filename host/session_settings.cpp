/*
 * Gathers a run's settings from the process environment, group by group; the first group refused
 * ends it with that group's error.
 */
#include "host/session_settings.h"

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/lines/port_setting_check.h"

namespace host {

namespace {

// A whole number from 1 up; 1 for anything else.
int Multiplier(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "4x" gives 4 without an error; the end check makes
  // it 1.
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return 1;
  return value;
}

}  // namespace

Result<SessionSettings> SessionSettings::FromEnvironment() {
  Result<ProgramEnvironment> program = ProgramEnvironmentFromProcess();
  if (!program) return program.error();
  SessionSettings settings;
  settings.program = std::move(program).value();
  settings.term_type = ProcessEnvironment("TERM").value_or("");
  settings.charset = TerminalCharset::ForUserLocale();
  settings.ports = SerialConfigFromEnvironment();
  if (Status ports = CheckSerialConfig(settings.ports); !ports) return ports.error();
  // Unlike a refused port setting, a malformed multiplier does not stop the run.
  settings.pacing.line_rate_multiplier =
      Multiplier(ProcessEnvironment("TEPLOTA_BENCH_LINE_RATE_MULTIPLIER").value_or(""));
  Result<std::optional<MqttSettings>> mqtt = ParseMqttSettings(ProcessEnvironment);
  // Tests the result, not the optional inside it: no broker is a success.
  if (!mqtt) return mqtt.error();
  settings.mqtt = std::move(mqtt).value();
  return settings;
}

}  // namespace host
