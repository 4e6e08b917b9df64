/*
 * Turns the choice for each serial port into a UART attached to the machine and a bridge that
 * joins it to a tty device or a simulated thermometer. Open builds the pairs and gathers the
 * failures, Start then sets the bridges going, and Stop, which the destructor also calls, halts
 * them. With pacing lifted, the processor's region ends are passed on to the bridges as the
 * program's progress.
 */
#include "host/serial_ports.h"

#include <random>

#include "machine/com_wiring.h"

namespace host {

namespace {

SerialResult<std::unique_ptr<LineDevice>> OpenTtyLine(const std::string& path) {
  SerialResult<std::unique_ptr<TtyDevice>> opened = TtyDevice::Open(path);
  if (!opened) return opened.error();
  return std::unique_ptr<LineDevice>(std::move(opened).value());
}

}  // namespace

SerialResult<std::unique_ptr<SerialBridge>> BridgeToDevice(machine::Uart8250& uart, const std::string& path,
                                                           BridgeOptions options) {
  SerialResult<std::unique_ptr<LineDevice>> device = OpenTtyLine(path);
  if (!device) return device.error();
  // The lambda holds its own copy of the path, as it can be called after this function has
  // returned.
  return SerialBridge::Create(uart, std::move(device).value(), [path] { return OpenTtyLine(path); }, options);
}

SerialResult<std::unique_ptr<SerialBridge>> BridgeToSimulator(machine::Uart8250& uart, std::uint64_t seed,
                                                              BridgeOptions options,
                                                              std::chrono::milliseconds interval) {
  SerialResult<std::unique_ptr<SimulatedThermometer>> sim = SimulatedThermometer::Start(seed, interval);
  if (!sim) return sim.error();
  // The simulator never vanishes, so it is never reopened.
  return SerialBridge::Create(uart, std::move(sim).value(), nullptr, options);
}

SerialPorts::~SerialPorts() {
  Stop();
  // The listener holds this object's address, so it must not outlast it; the machine has to
  // outlive the ports.
  if (following_program_) machine_.cpu.SetRegionEndListener(nullptr);
}

std::vector<SerialError> SerialPorts::Open(const SerialConfig& config, const SerialPortsOptions& options) {
  std::vector<SerialError> problems;
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    const SerialPortChoice& choice = config[i];
    // A port that is already open keeps its UART and bridge when Open is called again.
    if (choice.kind == SerialLineKind::kNone || ports_[i].uart) continue;
    auto uart = std::make_unique<machine::Uart8250>(machine::kComWiring[i].base);
    BridgeOptions bridge_options = options.bridge;
    bridge_options.name = "serial port " + std::to_string(i + 1) + ": " + choice.path;
    // A given seed is shared by every simulated port; without one, each port draws its own.
    SerialResult<std::unique_ptr<SerialBridge>> bridge =
        choice.kind == SerialLineKind::kSimulator
            ? BridgeToSimulator(*uart, options.sim_seed ? *options.sim_seed : std::random_device{}(), bridge_options,
                                options.sim_interval)
            : BridgeToDevice(*uart, choice.path, bridge_options);
    // One port's failure does not stop the others. Its UART is dropped here, before the machine
    // has been told of it.
    if (!bridge) {
      problems.push_back({"serial port " + std::to_string(i + 1) + ": " + bridge.error().message});
      continue;
    }
    Port& port = ports_[i];
    port.registration = machine_.AttachSerialPort(*uart, machine::kComWiring[i].irq);
    // Only the pointer moves: the UART stays at the address the machine and the bridge were given.
    port.uart = std::move(uart);
    port.bridge = std::move(bridge).value();
    if (!options.bridge.paced) {
      port.bridge->FollowConsumer([&cpu = machine_.cpu] { return cpu.regions_ended(); });
      following_program_ = true;
    }
  }
  if (following_program_) {
    machine_.cpu.SetRegionEndListener([this] {
      for (Port& port : ports_) {
        if (port.bridge) port.bridge->ConsumerProgressed();
      }
    });
  }
  return problems;
}

SerialStatus SerialPorts::Start() {
  for (Port& port : ports_) {
    if (!port.bridge) continue;
    // The first failure ends the loop: ports before it stay started until Stop, later ones are not
    // tried.
    if (SerialStatus started = port.bridge->Start(); !started) return started;
  }
  return {};
}

void SerialPorts::Stop() noexcept {
  for (Port& port : ports_) {
    if (port.bridge) port.bridge->Stop();
  }
}

machine::Uart8250* SerialPorts::uart(int port) const {
  // Ports count from 1, so port 1 is element 0. Null also means a port that was not opened.
  if (port < 1 || port > kSerialPortCount) return nullptr;
  return ports_[static_cast<std::size_t>(port - 1)].uart.get();
}

SerialBridge* SerialPorts::bridge(int port) const {
  if (port < 1 || port > kSerialPortCount) return nullptr;
  return ports_[static_cast<std::size_t>(port - 1)].bridge.get();
}

}  // namespace host
