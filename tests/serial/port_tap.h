#pragma once
// A probe in front of every device on the bus: it notes each port access in
// order, with whether the accessing thread held the interrupt flag, and
// answers it from a script, from a device it forwards to, or from a plain
// register file (the last value written; FFh before any write).

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "machine/machine.h"

namespace serialtest {

using machine::IoPort;

// Whether the interrupt flag was held at an access.
inline constexpr bool kMasked = true;
inline constexpr bool kOpen = false;

// Thrown when the code under test keeps touching ports without end (a
// handler that never sees its causes clear), so the test fails at once.
struct RunawayAccesses {};

struct PortAccess {
  bool write = false;
  IoPort port = 0;
  std::uint8_t value = 0;
  bool masked = false;
  friend bool operator==(const PortAccess&, const PortAccess&) = default;
};

inline PortAccess In(IoPort port, std::uint8_t value, bool masked) { return {false, port, value, masked}; }
inline PortAccess Out(IoPort port, std::uint8_t value, bool masked) { return {true, port, value, masked}; }

inline std::ostream& operator<<(std::ostream& out, const PortAccess& a) {
  const auto flags = out.flags();
  out << std::hex << std::uppercase << (a.write ? "out " : "in ") << a.port << "h "
      << static_cast<unsigned>(a.value) << "h " << (a.masked ? "masked" : "open");
  out.flags(flags);
  return out;
}

class PortTap final : public machine::PortDevice {
 public:
  static constexpr std::uint8_t kUnwritten = 0xFF;

  explicit PortTap(machine::Machine& board)
      : board_(board), registers_(kAddresses, kUnwritten), registration_(board.bus.Attach(0, kLastAddress, *this)) {}

  // Back in front of devices attached after the tap.
  void StepInFront() { registration_ = board_.bus.Attach(0, kLastAddress, *this); }

  // Accesses in first..last go on to device (or, for Float, to an empty slot).
  void Forward(IoPort first, IoPort last, machine::PortDevice& device) { routes_.push_back({first, last, &device}); }
  void Float(IoPort first, IoPort last) { routes_.push_back({first, last, nullptr}); }

  // The next reads of port give these values, in turn, instead of its device.
  void Script(IoPort port, std::initializer_list<std::uint8_t> answers) {
    scripts_[port].insert(scripts_[port].end(), answers);
  }
  void Set(IoPort port, std::uint8_t value) { registers_[port] = value; }
  std::uint8_t Register(IoPort port) const { return registers_[port]; }

  const std::vector<PortAccess>& log() const { return log_; }
  void ClearLog() { log_.clear(); }
  std::vector<PortAccess> WritesTo(IoPort port) const {
    std::vector<PortAccess> writes;
    for (const PortAccess& a : log_) {
      if (a.write && a.port == port) writes.push_back(a);
    }
    return writes;
  }

  std::uint8_t ReadPort(IoPort port) override {
    CheckRunaway();
    // Noted before answering, so that accesses a forwarded device causes come after it.
    const std::size_t entry = log_.size();
    log_.push_back(In(port, 0, board_.cpu.InterruptsDisabledHere()));
    std::uint8_t value = registers_[port];
    if (auto script = scripts_.find(port); script != scripts_.end() && !script->second.empty()) {
      value = script->second.front();
      script->second.pop_front();
    } else if (const Route* route = RouteOf(port)) {
      value = route->device != nullptr ? route->device->ReadPort(port) : machine::PortBus::kFloatingBus;
    }
    log_[entry].value = value;
    return value;
  }

  void WritePort(IoPort port, std::uint8_t value) override {
    CheckRunaway();
    log_.push_back(Out(port, value, board_.cpu.InterruptsDisabledHere()));
    if (const Route* route = RouteOf(port)) {
      if (route->device != nullptr) route->device->WritePort(port, value);
    } else {
      registers_[port] = value;
    }
  }

 private:
  static constexpr IoPort kLastAddress = 0xFFFF;
  static constexpr std::size_t kAddresses = std::size_t{kLastAddress} + 1;
  // Far above what any one test makes (130 received bytes are about 600).
  static constexpr std::size_t kRunawayLimit = 100'000;

  void CheckRunaway() const {
    if (log_.size() < kRunawayLimit) return;
    ADD_FAILURE() << "more than " << kRunawayLimit << " port accesses: a loop that never ends";
    throw RunawayAccesses{};
  }

  struct Route {
    IoPort first;
    IoPort last;
    machine::PortDevice* device;
  };
  const Route* RouteOf(IoPort port) const {
    for (const Route& r : routes_) {
      if (port >= r.first && port <= r.last) return &r;
    }
    return nullptr;
  }

  machine::Machine& board_;
  std::vector<std::uint8_t> registers_;
  std::map<IoPort, std::deque<std::uint8_t>> scripts_;
  std::vector<Route> routes_;
  std::vector<PortAccess> log_;
  machine::PortBus::Registration registration_;
};

}  // namespace serialtest
