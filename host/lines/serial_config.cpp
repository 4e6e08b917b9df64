#include "host/lines/serial_config.h"

#include <cstdlib>

#include "host/lines/net/network_address.h"

namespace host {

namespace {
constexpr std::string_view kDefaultPort1 = "/dev/ttyS0";
}

std::string SerialVariableName(int port) { return "TEPLOTA_COM" + std::to_string(port); }

SerialPortChoice ParseSerialChoice(int port, std::optional<std::string_view> value) {
  // An empty value counts as unset: the default stays.
  if (!value || value->empty()) {
    if (port == 1) return {SerialLineKind::kDevice, std::string(kDefaultPort1)};
    return {SerialLineKind::kNone, {}};
  }
  if (*value == "none") return {SerialLineKind::kNone, {}};
  if (*value == "sim") return {SerialLineKind::kSimulator, {}};
  // Checked when the port is opened, so that a malformed one is explained.
  if (LooksLikeNetworkAddress(*value)) return {SerialLineKind::kNetwork, std::string(*value)};
  // Anything else is a path; a device that happens to be called "sim" in the
  // current directory is reached as ./sim.
  return {SerialLineKind::kDevice, std::string(*value)};
}

SerialConfig ParseSerialConfig(const EnvironmentLookup& lookup) {
  SerialConfig config;
  for (int port = 1; port <= kSerialPortCount; ++port) {
    const std::optional<std::string> value = lookup(SerialVariableName(port));
    config[port - 1] = ParseSerialChoice(port, value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  return config;
}

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

SerialConfig SerialConfigFromEnvironment() { return ParseSerialConfig(ProcessEnvironment); }

}  // namespace host
