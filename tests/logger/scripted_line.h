#pragma once
// Runs the whole program on the deterministic machine. Whenever the
// program's loop goes idle, the next step of a script arrives: bytes on the
// serial line of port 1 (each through the UART and its interrupt) and keys.
// A step's bytes come at most kBytesPerWait at a time, so that the program
// takes them before its 128-byte queue fills, as at the line's pace. Once
// the script is done, Alt-X ends the program.
//
// The machine's clock moves only while it idles, by what each wait may
// last: a step can come after a quiet spell of so many milliseconds of it,
// and look at what the program has done by then.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/uart8250.h"

namespace testsupport {

struct LineStep {
  std::string bytes = {};  // arrive on the line, one character at a time
  std::vector<machine::KeyPair> keys_before = {};  // typed before the bytes
  std::vector<machine::KeyPair> keys_after = {};   // typed after the bytes
  bool ctrl_break = false;                         // Ctrl-Break after the keys
  std::uint32_t quiet_ms = 0;                      // the idle machine's time before the step
  std::function<void()> at_arrival = {};           // run when the quiet spell is over
};

inline constexpr machine::KeyPair kAltX{0, 45};

class ScriptedLine final : public machine::IdleWaiter {
 public:
  ScriptedLine(machine::Machine& machine, machine::Uart8250& uart, std::vector<LineStep> steps)
      : machine_(machine), uart_(uart), steps_(std::move(steps)) {}

  static constexpr std::size_t kBytesPerWait = 64;

  void WaitForEvent(std::uint64_t, std::uint32_t limit_ms) override {
    if (next_ < steps_.size()) {
      const LineStep& step = steps_[next_];
      if (sent_ == 0 && quiet_ms_ < step.quiet_ms) {
        // Nothing comes: the wait lasts its whole limit, or to the step's time.
        const std::uint32_t waited = std::min(limit_ms, step.quiet_ms - quiet_ms_);
        quiet_ms_ += waited;
        now_ms_ += waited;
        return;
      }
      if (sent_ == 0 && step.at_arrival && !arrived_) {
        arrived_ = true;
        step.at_arrival();
      }
      if (sent_ == 0) {
        for (const auto& key : step.keys_before) machine_.TypeKey(key);
      }
      const std::size_t end = std::min(step.bytes.size(), sent_ + kBytesPerWait);
      for (; sent_ < end; ++sent_) uart_.Receive(static_cast<std::uint8_t>(step.bytes[sent_]));
      if (sent_ == step.bytes.size()) {
        for (const auto& key : step.keys_after) machine_.TypeKey(key);
        if (step.ctrl_break) machine_.TypeCtrlBreak();
        ++next_;
        sent_ = 0;
        quiet_ms_ = 0;
        arrived_ = false;
      }
    } else if (!ended_) {
      ended_ = true;
      machine_.TypeKey(kAltX);
    }
  }
  void EventHappened() override {}
  // Time stands still in a scripted run but for the quiet spells.
  std::uint64_t NowMs() const override { return now_ms_; }

 private:
  machine::Machine& machine_;
  machine::Uart8250& uart_;
  std::vector<LineStep> steps_;
  std::size_t next_ = 0;
  std::size_t sent_ = 0;  // bytes of the present step already sent
  bool ended_ = false;
  std::uint32_t quiet_ms_ = 0;  // of the present step's quiet spell, passed
  bool arrived_ = false;
  std::uint64_t now_ms_ = 0;
};

}  // namespace testsupport
