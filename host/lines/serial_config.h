#pragma once
// Which host line each of the four serial ports is bridged to, chosen by
// the environment variables TEPLOTA_COM1 to TEPLOTA_COM4: a device path, a
// device server's address (rfc2217://HOST:PORT, socket://HOST:PORT), "sim"
// (the built-in simulated thermometer) or "none". Unset or empty, port 1 is
// /dev/ttyS0 and the others none.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "machine/com_wiring.h"

namespace host {

inline constexpr int kSerialPortCount = machine::kComPortCount;

enum class SerialLineKind : std::uint8_t { kNone, kDevice, kSimulator, kNetwork };

struct SerialPortChoice {
  SerialLineKind kind = SerialLineKind::kNone;
  std::string path;  // the device, for kDevice; the address as given, for kNetwork
  friend bool operator==(const SerialPortChoice&, const SerialPortChoice&) = default;
};

// Index 0 is port 1.
using SerialConfig = std::array<SerialPortChoice, kSerialPortCount>;

// The variable's name for port n (1-4): "TEPLOTA_COMn".
std::string SerialVariableName(int port);

// The choice one variable's value makes for port n; nullopt when unset.
SerialPortChoice ParseSerialChoice(int port, std::optional<std::string_view> value);

// The four choices from an environment lookup (a name in, the value or
// nullopt out).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
SerialConfig ParseSerialConfig(const EnvironmentLookup& lookup);

// The process's environment as an EnvironmentLookup.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// ParseSerialConfig over the process's environment.
SerialConfig SerialConfigFromEnvironment();

}  // namespace host
