/*
 * Turns the configured choice for each serial port into an emulated UART joined by a bridge to a
 * real device, a network server or a simulated thermometer. Open builds a chip and its bridge for
 * one port at a time and attaches the chip to the machine once the line is there; a port that
 * fails adds an error to the returned list and the rest go on. JoinLoop hands the bridges that
 * exist to the event loop, so it comes after Open. Stop halts the bridges but keeps them and their
 * chips in place until the object is destroyed.
 */
#include "host/lines/com_ports.h"

#include <algorithm>
#include <random>
#include <utility>

#include "host/base/message_text.h"
#include "host/lines/net/network_address.h"
#include "host/lines/net/network_device.h"
#include "machine/com_wiring.h"

namespace host {

namespace {

// The refusals of SerialPorts::Open: the program's own terminals, and the
// devices ports before this one already have.
DeviceCheck RefuseTaken(std::vector<dev_t> own_terminals, std::vector<std::pair<int, dev_t>> taken) {
  // The check owns copies of both lists because BridgeToDevice keeps it in the reopener, which is
  // still called after Open and its local lists are gone.
  return [own_terminals = std::move(own_terminals), taken = std::move(taken)](dev_t device) -> std::optional<std::string> {
    if (std::find(own_terminals.begin(), own_terminals.end(), device) != own_terminals.end()) {
      return "it is the terminal teplota runs in";
    }
    // Devices are compared by number, not by path: if port 1 has a device and port 2 names the
    // same one through another path, port 2 is refused with "serial port 1" in the reason.
    for (const auto& [port, port_device] : taken) {
      if (port_device == device) return "it is already the device of serial port " + std::to_string(port);
    }
    return std::nullopt;
  };
}

}  // namespace

Result<std::unique_ptr<SerialBridge>> BridgeToDevice(machine::Uart8250& uart, const std::string& path,
                                                           BridgeOptions options, const DeviceCheck& check,
                                                           dev_t* device_number) {
  Result<std::unique_ptr<TtyDevice>> opened = TtyDevice::Open(path, check);
  if (!opened) return opened.error();
  std::unique_ptr<TtyDevice> device = std::move(opened).value();
  // Written only once the device is open, so after a failure the caller's value is unchanged.
  if (device_number != nullptr) *device_number = device->device();
  // A pty named directly is gone for good once it vanishes.
  DeviceOpener reopen;
  // A pty reached through a link does get an opener, since the link may lead to a new pty later;
  // for one without a link the opener stays empty.
  if (!device->name().pty || device->name().link) {
    // The name of the device last opened goes with the opener.
    reopen = [path, check, name = device->name()]() mutable -> Result<std::unique_ptr<LineDevice>> {
      if (!MayReopen(path, name)) {
        return Error{ErrorKind::kNotFound, "cannot open " + NameForMessage(path) + " again: its pty is gone"};
      }
      Result<std::unique_ptr<TtyDevice>> again = TtyDevice::Open(path, check);
      if (!again) return again.error();
      // Updated only after a successful open, so a failed attempt leaves the next MayReopen to
      // judge by the device that last worked.
      name = again.value()->name();
      return std::unique_ptr<LineDevice>(std::move(again).value());
    };
  }
  return std::make_unique<SerialBridge>(uart, std::move(device), std::move(reopen), options);
}

Result<std::unique_ptr<SerialBridge>> BridgeToNetwork(machine::Uart8250& uart, const std::string& address,
                                                            BridgeOptions options) {
  Result<NetworkAddress> parsed = ParseNetworkAddress(address);
  if (!parsed) return parsed.error();
  Result<std::shared_ptr<NetworkLine>> line = NetworkLine::Resolve(parsed.value());
  if (!line) return line.error();
  // Shared with the opener below, which keeps the resolved server alive for as long as the bridge
  // may reconnect.
  std::shared_ptr<NetworkLine> server = std::move(line).value();
  Result<std::unique_ptr<LineDevice>> device = server->ConnectNow();
  if (!device) return device.error();
  return std::make_unique<SerialBridge>(uart, std::move(device).value(),
                                        [server] { return server->TryReconnect(); }, options);
}

Result<std::unique_ptr<SerialBridge>> BridgeToSimulator(machine::Uart8250& uart, std::uint64_t seed,
                                                              BridgeOptions options,
                                                              std::chrono::milliseconds interval) {
  Result<std::unique_ptr<SimulatedThermometer>> sim = SimulatedThermometer::Start(seed, interval);
  if (!sim) return sim.error();
  // The simulator never vanishes, so it is never reopened.
  return std::make_unique<SerialBridge>(uart, std::move(sim).value(), nullptr, options);
}

SerialPorts::~SerialPorts() { Stop(); }

std::vector<Error> SerialPorts::Open(const SerialConfig& config, const SerialPortsOptions& options) {
  std::vector<Error> problems;
  const std::vector<dev_t> own_terminals = OwnTerminals();
  std::vector<std::pair<int, dev_t>> taken;
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    const SerialPortChoice& choice = config[i];
    // A port that already has a chip is left alone, so a repeated Open tries only the ports still
    // empty, including those that failed before.
    if (choice.kind == SerialLineKind::kNone || ports_[i].uart) continue;
    auto uart = std::make_unique<machine::Uart8250>(machine::kComWiring[i].base);
    BridgeOptions bridge_options = options.bridge;
    // The name the vanished and back reports give; it may hold any byte.
    bridge_options.name = "serial port " + std::to_string(i + 1) + ": " + NameForMessage(choice.path);
    // Stays 0 for a simulator or a network line, which therefore never enter the taken list.
    dev_t device = 0;
    Result<std::unique_ptr<SerialBridge>> bridge =
        choice.kind == SerialLineKind::kSimulator
            ? BridgeToSimulator(*uart, options.sim_seed ? *options.sim_seed : std::random_device{}(), bridge_options,
                                options.sim_interval)
        : choice.kind == SerialLineKind::kNetwork
            ? BridgeToNetwork(*uart, choice.path, bridge_options)
            : BridgeToDevice(*uart, choice.path, bridge_options, RefuseTaken(own_terminals, taken), &device);
    // Nothing is attached to the machine yet, so leaving here just destroys the chip and the port
    // stays empty.
    if (!bridge) {
      Error problem = bridge.error();
      problem.message = "serial port " + std::to_string(i + 1) + ": " + problem.message;
      problems.push_back(std::move(problem));
      continue;
    }
    if (device != 0) taken.emplace_back(static_cast<int>(i + 1), device);
    // The reference is to the chip on the heap, not to the local pointer, so it stays valid when
    // ownership moves into the port below.
    bridge.value()->WatchReceivePath([&machine = machine_, &chip = *uart, irq = machine::kComWiring[i].irq] {
      return machine.ReceivedDataReachesProcessor(chip, irq);
    });
    Port& port = ports_[i];
    // Must come before the move on the next statement, which leaves the local pointer null.
    port.registration = machine_.AttachSerialPort(*uart, machine::kComWiring[i].irq);
    port.uart = std::move(uart);
    port.bridge = std::move(bridge).value();
  }
  return problems;
}

void SerialPorts::JoinLoop(EventLoop& loop) {
  for (Port& port : ports_) {
    if (port.bridge) port.bridge->JoinLoop(loop);
  }
}

void SerialPorts::Stop() noexcept {
  for (Port& port : ports_) {
    // The destructor comes through here too, so a bridge's Stop has to accept being called again
    // after an explicit Stop.
    if (port.bridge) port.bridge->Stop();
  }
}

machine::Uart8250* SerialPorts::uart(int port) const {
  // Ports count from 1: port 1 is index 0, while 0 or a number past the last gives null, as does a
  // port that was not opened.
  if (port < 1 || port > kSerialPortCount) return nullptr;
  return ports_[static_cast<std::size_t>(port - 1)].uart.get();
}

SerialBridge* SerialPorts::bridge(int port) const {
  if (port < 1 || port > kSerialPortCount) return nullptr;
  return ports_[static_cast<std::size_t>(port - 1)].bridge.get();
}

std::vector<SerialBridge*> SerialPorts::bridges() const {
  std::vector<SerialBridge*> all;
  for (const Port& port : ports_) {
    // Empty ports are left out, so an index here is not a port number: with only ports 1 and 3
    // open, index 1 is port 3. The pointers stay owned by the ports.
    if (port.bridge) all.push_back(port.bridge.get());
  }
  return all;
}

}  // namespace host
