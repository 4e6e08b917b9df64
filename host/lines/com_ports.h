#pragma once
// The stand-in PC's four serial ports as the environment chose them: for
// each port with a working line, a UART on the machine's bus and a bridge
// to the line. A port whose line cannot be opened gets no UART: its
// registers read FFh, as on an empty slot, and the driver finds no hardware.
//
//   host::SerialPorts ports(machine);
//   for (const host::Error& e : ports.Open(host::SerialConfigFromEnvironment(), options))
//     std::fprintf(stderr, "teplota: %s\n", e.message.c_str());   // before the screen starts
//   ports.JoinLoop(loop);   // before the program runs
//   ...                     // and on every way out: ports.Stop();

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/lines/serial_bridge.h"
#include "host/lines/serial_config.h"
#include "host/base/host_error.h"
#include "host/lines/sim/sim_device.h"
#include "host/lines/tty/tty_device.h"
#include "machine/machine.h"
#include "machine/uart8250.h"

namespace host {

// A bridge to the host device at path, opened now unless check refuses it;
// reopened at the same path if it vanishes, where the same device can come
// back (never a pty named directly, see MayReopen). device_number, when
// given, gets the terminal device opened.
Result<std::unique_ptr<SerialBridge>> BridgeToDevice(machine::Uart8250& uart, const std::string& path,
                                                           BridgeOptions options, const DeviceCheck& check = {},
                                                           dev_t* device_number = nullptr);
// A bridge to a device server at address (rfc2217:// or socket://),
// connected now; connected again if the connection is lost.
Result<std::unique_ptr<SerialBridge>> BridgeToNetwork(machine::Uart8250& uart, const std::string& address,
                                                            BridgeOptions options);
// A bridge to the simulated thermometer.
Result<std::unique_ptr<SerialBridge>> BridgeToSimulator(
    machine::Uart8250& uart, std::uint64_t seed, BridgeOptions options,
    std::chrono::milliseconds interval = SimulatedThermometer::kDefaultInterval);

struct SerialPortsOptions {
  BridgeOptions bridge;
  // The simulated thermometer's seed; a fresh one each run when unset.
  std::optional<std::uint64_t> sim_seed;
  std::chrono::milliseconds sim_interval = SimulatedThermometer::kDefaultInterval;
};

class SerialPorts {
 public:
  explicit SerialPorts(machine::Machine& machine) : machine_(machine) {}
  // Stops the bridges and takes the UARTs off the bus; only once the
  // program no longer runs.
  ~SerialPorts();
  SerialPorts(const SerialPorts&) = delete;
  SerialPorts& operator=(const SerialPorts&) = delete;

  // Opens each chosen port's line and attaches its UART, before the program
  // starts. Gives one message per port that gets no UART, in port order:
  // "serial port 1: cannot open /dev/ttyS0: No such file or directory".
  // The program's own terminal is refused as a device ("serial port 1:
  // cannot use /dev/tty: it is the terminal teplota runs in"), and so is a
  // device an earlier port already has.
  [[nodiscard]] std::vector<Error> Open(const SerialConfig& config, const SerialPortsOptions& options);
  // Puts the bridges into the host's loop.
  void JoinLoop(EventLoop& loop);
  // Takes the bridges out of the loop and puts the host devices back as
  // found; on every way out, quick and safe to call twice.
  void Stop() noexcept;

  // Port 1 to 4; null when the port has no UART.
  machine::Uart8250* uart(int port) const;
  SerialBridge* bridge(int port) const;
  // The ports' bridges in port order, those with a UART only.
  std::vector<SerialBridge*> bridges() const;

 private:
  struct Port {
    // Destroyed in reverse: the bridge first, then the bus entry, then the UART.
    std::unique_ptr<machine::Uart8250> uart;
    machine::PortBus::Registration registration;
    std::unique_ptr<SerialBridge> bridge;
  };

  machine::Machine& machine_;
  std::array<Port, kSerialPortCount> ports_;
};

}  // namespace host
