#pragma once
// Runs the whole program on the deterministic machine. Whenever the
// program's loop goes idle, the next step of a script arrives: bytes on the
// serial line of port 1 (each through the UART and its interrupt) and keys.
// Once the script is done, Alt-X ends the program.

#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/uart8250.h"

namespace testsupport {

struct LineStep {
  std::string bytes;       // arrive on the line, one character at a time
  std::vector<machine::KeyPair> keys_before;  // typed before the bytes
  std::vector<machine::KeyPair> keys_after;   // typed after the bytes
};

inline constexpr machine::KeyPair kAltX{0, 45};

class ScriptedLine final : public machine::IdleWaiter {
 public:
  ScriptedLine(machine::Machine& machine, machine::Uart8250& uart, std::vector<LineStep> steps)
      : machine_(machine), uart_(uart), steps_(std::move(steps)) {}

  void WaitForEvent(std::uint64_t, std::uint32_t) override {
    if (next_ < steps_.size()) {
      const LineStep& step = steps_[next_++];
      for (const auto& key : step.keys_before) machine_.TypeKey(key);
      for (char c : step.bytes) uart_.Receive(static_cast<std::uint8_t>(c));
      for (const auto& key : step.keys_after) machine_.TypeKey(key);
    } else if (!ended_) {
      ended_ = true;
      machine_.TypeKey(kAltX);
    }
  }
  void EventHappened() override {}

 private:
  machine::Machine& machine_;
  machine::Uart8250& uart_;
  std::vector<LineStep> steps_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

}  // namespace testsupport
