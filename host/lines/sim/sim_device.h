#pragma once
// The built-in simulated thermometer as a host line: a reading and CR every
// interval, readable through a timer descriptor, so that the bridge paces
// and delivers it exactly as it does a real device's bytes. What the UART
// sends it, and its line settings, it ignores.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "host/base/unique_fd.h"
#include "host/lines/device/line_device.h"
#include "host/lines/sim/thermometer.h"

namespace host {

class SimulatedThermometer final : public LineDevice {
  struct StartKey {
    explicit StartKey() = default;
  };

 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{500};
  // Readings a listener that took nothing for a while gets at once; older
  // ones are gone, as from a device's own small buffer.
  static constexpr int kMostReadingsBehind = 16;

  static Result<std::unique_ptr<SimulatedThermometer>> Start(
      std::uint64_t seed, std::chrono::milliseconds interval = kDefaultInterval);
  SimulatedThermometer(StartKey, UniqueFd timer, std::uint64_t seed, std::chrono::milliseconds interval);

  int descriptor() const override { return timer_.get(); }
  DeviceTransfer Read(std::span<std::uint8_t> into) override;
  DeviceTransfer Write(std::span<const std::uint8_t> bytes) override { return {bytes.size(), false}; }
  Status ApplyLineSettings(const machine::LineSettings&) override { return {}; }
  Status SetModemOutputs(bool, bool) override { return {}; }
  Status SetBreak(bool) override { return {}; }

 private:
  using Clock = std::chrono::steady_clock;
  void Arm(Clock::time_point when);

  UniqueFd timer_;
  Thermometer thermometer_;
  std::chrono::nanoseconds interval_;
  Clock::time_point next_due_;
  std::deque<std::uint8_t> pending_;
};

}  // namespace host
